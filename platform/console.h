#pragma once

#include <windows.h>

// Writes a message to standard output the way the platform's console programs do. A console gets it as
// characters. A file or a pipe gets bytes: on Windows in the console's output code page when the process
// has a console, else in the ANSI code page, every line break as CRLF (so that `type`, `more` and
// installers that capture output read it in the code page they assume; characters that code page lacks
// become '?'); elsewhere in UTF-8 with line breaks as they are. Returns false when the text is not valid
// UTF-16 (nothing is written then) or when not every byte could be written.
// `fallback`, when given, is written in place of `text` where the code page cannot carry every character of
// `text`; a console, UTF-8 and the other platforms carry them all.
bool WriteStandardOutput(LPCWSTR text, LPCWSTR fallback = nullptr);
