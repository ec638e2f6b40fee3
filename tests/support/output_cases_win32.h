// What the Windows build writes to a file or a pipe, by code page: the program's messages and texts
// that tell the code pages apart. A console gets the same texts as characters.
#pragma once

#include <windows.h>

#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/messages.h"
#include "platform/console.h"

namespace outputcases {

// A text and, for the program's messages, the English form written where the code page cannot carry it.
struct Text {
  std::wstring text;
  std::wstring fallback;
};

inline const std::map<std::string, Text> kTexts = {
    {"ModuleHandleFailed", {kModuleHandleFailed.text, kModuleHandleFailed.english}},
    {"FrameworkFailed", {kFrameworkFailed.text, kFrameworkFailed.english}},
    {"RegistryWriteFailed", {kRegistryWriteFailed.text, kRegistryWriteFailed.english}},
    {"RegistryReadFailed", {kRegistryReadFailed.text, kRegistryReadFailed.english}},
    {"Empty", {L"", L""}},
    {"LineBreaks", {L"a\nb\r\n\n", L""}},
    {"Green", {L"Gr\u00fcn\n", L""}},
    {"OutsideTheBasicPlane", {L"\U0001F600\u00e4", L""}},
    // A letter the Western code pages lack but would write as a look-alike ("a") if best fit were allowed.
    {"LookAlike", {L"\u0101\n", L"no look-alike\n"}},
};

// Writes a text of the table as the program writes its messages.
inline bool WriteText(const Text& text) {
  return WriteStandardOutput(text.text.c_str(), text.fallback.empty() ? nullptr : text.fallback.c_str());
}

// The texts whose bytes the table holds in every code page it knows.
inline const std::vector<std::string> kEveryCodePage = {
    "ModuleHandleFailed", "FrameworkFailed", "RegistryWriteFailed", "RegistryReadFailed", "Empty", "LineBreaks",
    "Green", "LookAlike"};

struct Row {
  UINT codePage;
  std::string text;  // a name in kTexts
  std::string bytes;
};

inline void PrintTo(const Row& row, std::ostream* out) { *out << row.codePage << " " << row.text; }

// 1252 and 437 are the ANSI and OEM code pages of a Western locale, 936 both of a Simplified Chinese one,
// 65001 a console switched to UTF-8. Line breaks become CRLF in every one. The two Western code pages lack
// the messages' Chinese, and get their English form.
inline const std::vector<Row> kRows = {
    {1252, "ModuleHandleFailed", "error: obtaining the module handle failed\r\n"},
    {1252, "FrameworkFailed", "error: framework initialisation failed\r\n"},
    {1252, "RegistryWriteFailed", "error: writing TOOLS.INI failed\r\n"},
    {1252, "RegistryReadFailed", "error: reading TOOLS.INI failed\r\n"},
    {1252, "Empty", ""},
    {1252, "LineBreaks", "a\r\nb\r\n\r\n"},
    {1252, "Green", "Gr\xfcn\r\n"},
    {1252, "LookAlike", "no look-alike\r\n"},
    {437, "ModuleHandleFailed", "error: obtaining the module handle failed\r\n"},
    {437, "FrameworkFailed", "error: framework initialisation failed\r\n"},
    {437, "RegistryWriteFailed", "error: writing TOOLS.INI failed\r\n"},
    {437, "RegistryReadFailed", "error: reading TOOLS.INI failed\r\n"},
    {437, "Empty", ""},
    {437, "LineBreaks", "a\r\nb\r\n\r\n"},
    {437, "Green", "Gr\x81n\r\n"},
    {437, "LookAlike", "no look-alike\r\n"},
    {936, "ModuleHandleFailed", "\xb4\xed\xce\xf3: GetModuleHandle \xca\xa7\xb0\xdc\r\n"},
    {936, "FrameworkFailed", "\xb4\xed\xce\xf3: MFC \xb3\xf5\xca\xbc\xbb\xaf\xca\xa7\xb0\xdc\r\n"},
    {936, "RegistryWriteFailed", "\xb4\xed\xce\xf3: \xd0\xb4\xc8\xeb TOOLS.INI \xca\xa7\xb0\xdc\r\n"},
    {936, "RegistryReadFailed", "\xb4\xed\xce\xf3: \xb6\xc1\xc8\xa1 TOOLS.INI \xca\xa7\xb0\xdc\r\n"},
    {936, "Empty", ""},
    {936, "LineBreaks", "a\r\nb\r\n\r\n"},
    {936, "Green", "Gr\xa8\xb9n\r\n"},
    {936, "LookAlike", "\xa8\xa1\r\n"},
    {65001, "ModuleHandleFailed", "\xe9\x94\x99\xe8\xaf\xaf: GetModuleHandle \xe5\xa4\xb1\xe8\xb4\xa5\r\n"},
    {65001, "FrameworkFailed",
     "\xe9\x94\x99\xe8\xaf\xaf: MFC \xe5\x88\x9d\xe5\xa7\x8b\xe5\x8c\x96\xe5\xa4\xb1\xe8\xb4\xa5\r\n"},
    {65001, "RegistryWriteFailed",
     "\xe9\x94\x99\xe8\xaf\xaf: \xe5\x86\x99\xe5\x85\xa5 TOOLS.INI \xe5\xa4\xb1\xe8\xb4\xa5\r\n"},
    {65001, "RegistryReadFailed",
     "\xe9\x94\x99\xe8\xaf\xaf: \xe8\xaf\xbb\xe5\x8f\x96 TOOLS.INI \xe5\xa4\xb1\xe8\xb4\xa5\r\n"},
    {65001, "Empty", ""},
    {65001, "LineBreaks", "a\r\nb\r\n\r\n"},
    {65001, "Green", "Gr\xc3\xbcn\r\n"},
    {65001, "LookAlike", "\xc4\x81\r\n"},
    {65001, "OutsideTheBasicPlane", "\xf0\x9f\x98\x80\xc3\xa4"},
};

// The bytes of one text in one code page; throws std::out_of_range when the table lacks them.
inline std::string BytesOf(UINT codePage, const std::string& text) {
  for (const Row& row : kRows) {
    if (row.codePage == codePage && row.text == text) return row.bytes;
  }
  throw std::out_of_range("no bytes for " + text + " in code page " + std::to_string(codePage));
}

}  // namespace outputcases
