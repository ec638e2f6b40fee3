// Our runs on one TOOLS.INI take turns, the same file under any spelling of its name; a run that ended
// without letting go passes its turn on; a file whose full path the profile calls cannot take gets none.
#include <windows.h>

#include <atomic>
#include <cwctype>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/run_turn.h"
#include "support/scratch_win32.h"

namespace {

using winsupport::ScratchFolder;

TEST(RunTurnTest, WaitsForAnotherRunOfTheSameFileAndThenGivesUp) {
  ScratchFolder folder;
  const std::wstring file = folder / L"TOOLS.INI";
  std::wstring otherSpelling = folder / L"tools.ini";
  for (WCHAR& unit : otherSpelling) unit = static_cast<WCHAR>(std::towlower(unit));
  std::atomic<bool> held = false;
  std::atomic<bool> release = false;
  std::thread other([&] {
    const RunTurn turn(file.c_str());
    held = turn.State() == Turn::Taken;
    while (!release) Sleep(1);
  });
  while (!held) Sleep(1);
  EXPECT_EQ(RunTurn(file.c_str(), 100).State(), Turn::Busy);
  EXPECT_EQ(RunTurn(otherSpelling.c_str(), 100).State(), Turn::Busy);
  EXPECT_EQ(RunTurn((folder / L"OTHER.INI").c_str(), 100).State(), Turn::Taken);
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

TEST(RunTurnTest, FullPathBeyondWhatTheProfileCallsTakeGetsNone) {
  const std::wstring folder = L"C:\\" + std::wstring(248, L'd');  // "C:\" and 248 units: a 251-unit folder
  EXPECT_EQ(RunTurn((folder + L"\\TOOLS.INI").c_str(), 100).State(), Turn::PathTooLong);
  EXPECT_EQ(RunTurn((std::wstring(L"C:\\") + std::wstring(246, L'd') + L"\\TOOLS.INI").c_str(), 100).State(),
            Turn::Taken);  // 259 units in all
}

}  // namespace
