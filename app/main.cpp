// The process's way in and out: framework start-up, one adjustment run, the exit status.
#include <windows.h>

#include "app/messages.h"
#include "platform/console.h"
#include "platform/framework.h"
#include "toolreg/toolreg.h"

// The registry path is constant-initialised and never destroyed, so it is there for all of this object's
// life, its constructor and destructor included.
CWinApp theApp;

int wmain(int, WCHAR*[], WCHAR*[]) {
  HMODULE module = GetModuleHandleW(nullptr);
  if (module == nullptr) {
    WriteStandardOutput(kModuleHandleFailed);
    return 1;
  }
  if (!AfxWinInit(module, nullptr, GetCommandLineW(), 0)) {
    WriteStandardOutput(kFrameworkFailed);
    return 1;
  }
  switch (AdjustToolRegistry()) {
    case RegistryResult::Adjusted:
      return 0;
    case RegistryResult::ReadFailed:
      WriteStandardOutput(kRegistryReadFailed);
      return 1;
    case RegistryResult::WriteFailed:
      WriteStandardOutput(kRegistryWriteFailed);
      return 1;
  }
  return 1;
}
