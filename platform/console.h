#pragma once

#include <windows.h>

// Writes a message to standard output: as characters to a console, as UTF-8 bytes to a file or a pipe,
// with line breaks as single LFs. Returns false when not every byte could be written.
bool WriteStandardOutput(LPCWSTR text);
