// Test helper: writes one text of the output table through WriteStandardOutput, as the program writes its
// messages, after switching the console to an output code page when one is given:
//   write_output_win32 TEXT-NAME [CODE-PAGE]
// Exit status 0 when written, 1 when WriteStandardOutput reported failure, 2 when the code page could not
// be set (no console) or the name is unknown.
#include <windows.h>

#include <string>

#include "support/output_cases_win32.h"
#include "platform/console.h"

int wmain(int argc, WCHAR* argv[]) {
  if (argc < 2) return 2;
  const std::wstring wideName = argv[1];
  const auto text = outputcases::kTexts.find(std::string(wideName.begin(), wideName.end()));
  if (text == outputcases::kTexts.end()) return 2;
  if (argc > 2 && !SetConsoleOutputCP(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10)))) return 2;
  return outputcases::WriteText(text->second) ? 0 : 1;
}
