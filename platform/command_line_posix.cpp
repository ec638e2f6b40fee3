// GetCommandLineW: the command line that the process entry made from its arguments, with Windows' quoting.
#include <windows.h>

#include <string>
#include <utility>

#include "platform/command_line_posix.h"

namespace {

std::u16string& CommandLine() {
  static std::u16string line;
  return line;
}

bool NeedsQuotes(const std::u16string& argument) {
  return argument.empty() || argument.find_first_of(u" \t\n\v\"") != std::u16string::npos;
}

void AppendQuoted(const std::u16string& argument, std::u16string& line) {
  if (!NeedsQuotes(argument)) {
    line += argument;
    return;
  }
  line += u'"';
  std::size_t backslashes = 0;
  for (char16_t unit : argument) {
    if (unit == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only right before a quote: there each stands for two.
    line.append(unit == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
    line += unit;
    backslashes = 0;
  }
  line.append(2 * backslashes, u'\\');
  line += u'"';
}

}  // namespace

std::u16string QuoteCommandLine(const std::vector<std::u16string>& arguments) {
  std::u16string line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line += u' ';
    AppendQuoted(arguments[i], line);
  }
  return line;
}

void SetCommandLine(std::u16string line) { CommandLine() = std::move(line); }

LPWSTR GetCommandLineW() { return CommandLine().data(); }
