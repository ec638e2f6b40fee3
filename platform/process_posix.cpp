/*
 * Keeps one last-error code per thread and builds the command line from the kernel's NUL-separated
 * argument list.
 */
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>

#include "profile/encoding.h"

namespace {

// A profile call that fully succeeds leaves the old code here, so clear it beforehand.
thread_local DWORD lastError = ERROR_SUCCESS;

// Quotes an argument that holds blanks or quotes, so the joined line splits back into the same arguments.
std::u16string QuoteArgument(const std::u16string& argument) {
  // An empty argument becomes "", or it would vanish from the joined line.
  if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string::npos) return argument;
  std::u16string quoted = u"\"";
  for (char16_t unit : argument) {
    if (unit == u'"') quoted += u'\\';
    quoted += unit;
  }
  return quoted + u"\"";
}

// Bytes a NUL NUL b NUL give: a "" b. An unreadable file gives an empty line.
std::u16string ReadCommandLine() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::u16string line;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    if (!line.empty()) line += u' ';
    line += QuoteArgument(profile::DecodeUtf8(std::string_view(bytes).substr(start, end - start)));
    start = end + 1;
  }
  return line;
}

}  // namespace

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD error) { lastError = error; }

// Built at the first call; later calls return the same buffer, so a caller's edits persist.
LPWSTR GetCommandLineW() {
  static std::u16string commandLine = ReadCommandLine();
  return commandLine.data();
}
