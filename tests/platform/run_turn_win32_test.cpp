// Our runs on one TOOLS.INI take turns, the same folder under any of its names; a run that ended without
// letting go passes its turn on; a file whose full path the profile calls cannot take, or whose folder
// cannot be opened, gets none.
#include <windows.h>

#include <atomic>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/run_turn.h"
#include "support/scratch_win32.h"

namespace {

using winsupport::ScratchFolder;

TEST(RunTurnTest, WaitsForAnotherRunInTheSameFolderUnderAnyNameAndThenGivesUp) {
  ScratchFolder folder;
  const std::wstring file = folder / L"TOOLS.INI";
  std::wstring otherSpelling = folder / L"tools.ini";
  for (WCHAR& unit : otherSpelling) unit = static_cast<WCHAR>(std::towlower(unit));
  // (A second drive letter and a folder link, which a process of Wine's makes only through a Unix program
  // and then loses its threads' mutexes, are tried by the runs themselves: ConcurrentRunTest.)
  const std::vector<std::wstring> names = {otherSpelling, winsupport::UnixRootPath(folder.Path()) + L"\\TOOLS.INI"};
  std::atomic<bool> held = false;
  std::atomic<bool> release = false;
  std::thread other([&] {
    const RunTurn turn(file.c_str());
    held = turn.State() == Turn::Taken;
    while (!release) Sleep(1);
  });
  while (!held) Sleep(1);
  EXPECT_EQ(RunTurn(file.c_str(), 100).State(), Turn::Busy);
  for (const std::wstring& name : names) EXPECT_EQ(RunTurn(name.c_str(), 100).State(), Turn::Busy) << std::string(name.begin(), name.end());
  ScratchFolder another;
  EXPECT_EQ(RunTurn((another / L"TOOLS.INI").c_str(), 100).State(), Turn::Taken);
  release = true;
  other.join();
  EXPECT_EQ(RunTurn(file.c_str(), 100).State(), Turn::Taken);
}

TEST(RunTurnTest, TurnOfARunThatEndedWithoutLettingGoPassesOn) {
  ScratchFolder folder;
  const std::wstring file = folder / L"TOOLS.INI";
  std::thread crashed([&] { new RunTurn(file.c_str()); });  // never let go: the mutex is abandoned
  crashed.join();
  EXPECT_EQ(RunTurn(file.c_str(), 100).State(), Turn::Taken);
}

TEST(RunTurnTest, FolderThatCannotBeOpenedGetsNone) {
  ScratchFolder folder;
  EXPECT_EQ(RunTurn((folder / L"missing\\TOOLS.INI").c_str(), 100).State(), Turn::Unreachable);
}

TEST(RunTurnTest, FullPathBeyondWhatTheProfileCallsTakeGetsNone) {
  ScratchFolder root;
  const std::wstring name = L"\\TOOLS.INI";
  // The folder whose TOOLS.INI has 259 units in all, the most the profile calls take (made through the
  // long-path form, beyond what CreateDirectoryW takes otherwise), and one a unit longer.
  const std::wstring fits = root / std::wstring(259 - root.Path().size() - 1 - name.size(), L'd');
  ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + fits).c_str(), nullptr));
  EXPECT_EQ(RunTurn((fits + name).c_str(), 100).State(), Turn::Taken);
  EXPECT_EQ(RunTurn((fits + L"d" + name).c_str(), 100).State(), Turn::Unreachable);
}

}  // namespace
