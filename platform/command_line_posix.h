// The process's command line for GetCommandLineW, made by the process entry from the arguments it has.
#pragma once

#include <string>
#include <vector>

// Joins `arguments` with blanks, quoting where Windows' rules for splitting a command line need it: an
// argument that is empty or holds a blank, a tab, a line break or a quote is put in quotes, a quote in it
// gets a backslash, and backslashes before a quote or before the closing quote are doubled. Split by those
// rules, the line gives the arguments back (the first one too, unless it holds a quote, as no program path
// on Windows does).
std::u16string QuoteCommandLine(const std::vector<std::u16string>& arguments);

// Makes `line` the text that GetCommandLineW returns (empty until then).
void SetCommandLine(std::u16string line);
