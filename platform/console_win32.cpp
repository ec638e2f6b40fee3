// A console takes characters; anything else gets UTF-8 bytes, so a file or a pipe holds the same bytes
// whatever the code pages and the C runtime's locale.
#include "platform/console.h"

#include <cwchar>
#include <string>

namespace {

bool WriteToConsole(HANDLE console, LPCWSTR text) {
  std::size_t left = std::wcslen(text);
  while (left > 0) {
    DWORD chunk = left < 0x4000 ? static_cast<DWORD>(left) : 0x4000;
    DWORD written = 0;
    if (!WriteConsoleW(console, text, chunk, &written, nullptr) || written == 0) return false;
    text += written;
    left -= written;
  }
  return true;
}

bool WriteUtf8(HANDLE file, LPCWSTR text) {
  int units = static_cast<int>(std::wcslen(text));
  if (units == 0) return true;
  int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return false;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, bytes.data(), size, nullptr, nullptr);
  const char* rest = bytes.data();
  DWORD left = static_cast<DWORD>(bytes.size());
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(file, rest, left, &written, nullptr) || written == 0) return false;
    rest += written;
    left -= written;
  }
  return true;
}

}  // namespace

bool WriteStandardOutput(LPCWSTR text) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return GetConsoleMode(output, &mode) ? WriteToConsole(output, text) : WriteUtf8(output, text);
}
