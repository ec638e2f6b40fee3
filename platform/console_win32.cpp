// A console takes characters; a file or a pipe takes bytes in the code page a Windows reader of the
// output assumes: the console's when there is one, else the ANSI code page.
#include "platform/console.h"

#include <string>
#include <string_view>

#include "profile/write_all.h"

namespace {

// WriteConsoleW takes its buffer from a 64 KiB heap the process shares, and fails with
// ERROR_NOT_ENOUGH_MEMORY beyond what is free there: 16,384 units (32 KiB) at a time stay within it.
constexpr std::size_t kConsoleChunk = 0x4000;

bool WriteToConsole(HANDLE console, LPCWSTR text) {
  return profile::WriteAll(std::wstring_view(text), [console](const WCHAR* units, std::size_t count) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(count < kConsoleChunk ? count : kConsoleChunk);
    return WriteConsoleW(console, units, chunk, &written, nullptr) ? static_cast<long>(written) : -1L;
  });
}

// A stray surrogate would silently become '?' in most code pages; the caller hears of it instead.
bool IsValidUtf16(const std::wstring& text) {
  return text.empty() || WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                             nullptr, 0, nullptr, nullptr) > 0;
}

// Every LF that does not already follow a CR becomes CRLF, as text mode writes it.
std::wstring WithCrlf(LPCWSTR text) {
  std::wstring lines;
  for (const WCHAR* unit = text; *unit != L'\0'; ++unit) {
    if (*unit == L'\n' && (unit == text || unit[-1] != L'\r')) lines += L'\r';
    lines += *unit;
  }
  return lines;
}

// GetConsoleOutputCP fails, returning 0, in a process without a console.
UINT OutputCodePage() {
  UINT console = GetConsoleOutputCP();
  return console != 0 ? console : GetACP();
}

// The bytes of `lines` in `codePage`; false when the code page lacks one of its characters (UTF-8 and UTF-7
// lack none, and take no question).
bool Encode(UINT codePage, const std::wstring& lines, std::string& bytes) {
  const bool anyCharacter = codePage == CP_UTF8 || codePage == CP_UTF7;
  const DWORD flags = anyCharacter ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL lacked = FALSE;
  const int units = static_cast<int>(lines.size());
  const int size = WideCharToMultiByte(codePage, flags, lines.data(), units, nullptr, 0, nullptr,
                                       anyCharacter ? nullptr : &lacked);
  if (size <= 0) return false;
  bytes.assign(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(codePage, flags, lines.data(), units, bytes.data(), size, nullptr, nullptr);
  return !lacked;
}

bool WriteEncoded(HANDLE file, LPCWSTR text, LPCWSTR fallback) {
  std::wstring lines = WithCrlf(text);
  if (!IsValidUtf16(lines)) return false;
  if (lines.empty()) return true;
  const UINT codePage = OutputCodePage();
  std::string bytes;
  if (!Encode(codePage, lines, bytes) && fallback != nullptr) {
    lines = WithCrlf(fallback);
    Encode(codePage, lines, bytes);
  }
  if (bytes.empty()) return false;
  return profile::WriteAll(std::string_view(bytes), [file](const char* piece, std::size_t count) {
    DWORD written = 0;
    return WriteFile(file, piece, static_cast<DWORD>(count), &written, nullptr) ? static_cast<long>(written) : -1L;
  });
}

}  // namespace

bool WriteStandardOutput(LPCWSTR text, LPCWSTR fallback) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return GetConsoleMode(output, &mode) ? WriteToConsole(output, text) : WriteEncoded(output, text, fallback);
}
