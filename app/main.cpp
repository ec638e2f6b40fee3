// The process's way in and out: framework start-up, the run's turn at the file and its journal, one
// adjustment run, the exit status.
#include <windows.h>

#include "app/messages.h"
#include "platform/console.h"
#include "platform/framework.h"
#include "platform/run_journal.h"
#include "platform/run_turn.h"
#include "toolreg/toolreg.h"

// The registry path is constant-initialised and never destroyed, so it is there for all of this object's
// life, its constructor and destructor included.
CWinApp theApp;

namespace {

int Report(const Message& message) {
  WriteStandardOutput(message.text, message.english);
  return 1;
}

}  // namespace

int wmain(int, WCHAR*[], WCHAR*[]) {
  HMODULE module = GetModuleHandleW(nullptr);
  if (module == nullptr) return Report(kModuleHandleFailed);
  if (!AfxWinInit(module, nullptr, GetCommandLineW(), 0)) return Report(kFrameworkFailed);
  const RunTurn turn(kRegistryPath);
  if (turn.State() == Turn::Unreachable) return Report(kRegistryReadFailed);
  if (turn.State() == Turn::Busy) return Report(kRegistryWriteFailed);
  const RunJournal journal(kRegistryPath);
  if (!journal.Ready()) return Report(kRegistryWriteFailed);
  beforeEachWrite = RunJournal::BeforeWrite;
  switch (AdjustToolRegistry()) {
    case RegistryResult::Adjusted:
      return 0;
    case RegistryResult::ReadFailed:
      return Report(kRegistryReadFailed);
    case RegistryResult::WriteFailed:
      return Report(kRegistryWriteFailed);
  }
  return 1;
}
