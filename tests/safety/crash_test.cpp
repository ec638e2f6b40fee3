// The built program killed for real: before each system call of a clean run, and at random moments of a
// large write. TOOLS.INI must then be, whole, the version the run had reached, and the next run must
// remove what the killed one left and finish the job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "traced_run.h"

namespace {

namespace fs = std::filesystem;
using namespace safety;
using testsupport::ProcessResult;
using testsupport::ReadBytes;
using testsupport::RunProgram;
using testsupport::ScratchFolder;

// Without strace the generated tables are empty; the tests below say why.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CrashTest);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(NextRunTest);

std::string Attribute(const fs::path& file, const char* name) {
  char value[64];
  const ssize_t size = getxattr(file.c_str(), name, value, sizeof value);
  return size < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(size));
}

// Compares without a line diff, which for files of megabytes would take hours and gigabytes.
testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  if (actual.size() + expected.size() < 4000) {
    return testing::AssertionFailure() << testing::PrintToString(actual) << "\ninstead of\n"
                                       << testing::PrintToString(expected);
  }
  const auto differ = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size()
                                     << ", first difference at offset " << (differ.first - actual.begin());
}

// The run after a crash: it removes leftovers under the lock and ends with the right file. A run killed while
// it held the lock leaves the lock's empty file, and one killed between its exchange and its removal of what
// came out leaves the old file under a temporary name; only a run that writes takes and removes them: after
// the last write there is none.
void ExpectNextRunFinishes(const ScratchFolder& folder, const std::string& after, bool leftoversMayStay = false) {
  const ProcessResult next = RunProgram(QvregPath(), folder.Path());
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.out, "");
  EXPECT_TRUE(SameBytes(ReadBytes(folder / "TOOLS.INI"), after));
  std::vector<std::string> names = folder.Names();
  if (leftoversMayStay) {
    std::erase_if(names, [](const std::string& name) { return name != "TOOLS.INI" && name.starts_with(".TOOLS.INI."); });
  }
  EXPECT_EQ(names, std::vector<std::string>{"TOOLS.INI"});
  EXPECT_EQ(Attribute(folder / "TOOLS.INI", "user.origin"), "ide");
}

// Skips where strace cannot trace; fails when the recording went wrong.
class TracedTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!RecordedRun().unavailable.empty()) GTEST_SKIP() << RecordedRun().unavailable;
    ASSERT_EQ(RecordedRun().error, "");
  }
};

using CleanRunTest = TracedTest;

// How many profile writes the recorded run made: its steps "W1", "W2", ...
std::size_t WritesOf(const CleanRun& run) {
  std::set<std::string> writes;
  for (const TracedCall& call : run.calls) {
    if (call.inWrite) writes.insert(call.step);
  }
  return writes.size();
}

TEST_F(CleanRunTest, RecordsEachWriteOfTheRun) {
  const CleanRun& run = RecordedRun();
  ASSERT_GT(WritesOf(run), 1u) << "the fixture no longer makes the run write several times";
  ASSERT_EQ(run.versions.size(), WritesOf(run) + 1) << "each write must publish one version";
  EXPECT_EQ(run.versions.front(), MultiWriteBefore());
  EXPECT_EQ(run.versions.back(), MultiWriteAfter());
  EXPECT_GT(run.calls.size(), 100u);
}

// The run takes none of the process's signals and asks for no notification of any folder: nothing in the
// process changes under the caller, and nothing a caller does to signals changes what the run sees.
TEST_F(CleanRunTest, TakesNoSignalAndWatchesNoFolder) {
  for (const TracedCall& call : RecordedRun().calls) {
    EXPECT_NE(call.name, "rt_sigaction") << call.step << ": " << call.args;
    EXPECT_EQ(call.args.find("F_NOTIFY"), std::string::npos) << call.step << ": " << call.args;
  }
}

class CrashTest : public TracedTest, public testing::WithParamInterface<Injection> {};

TEST_P(CrashTest, LeavesTheVersionReachedAndNextRunFinishes) {
  const Injection& c = GetParam();
  ScratchFolder folder;
  PlaceFixture(folder.Path(), MultiWriteBefore());
  const ProcessResult killed = RunInjected(folder.Path(), c);
  ASSERT_EQ(killed.status, 128 + SIGKILL) << "not killed: " << killed.err;
  EXPECT_EQ(ReadBytes(folder / "TOOLS.INI"), RecordedRun().versions.at(c.call.renamesBefore));
  const bool afterLastWrite = static_cast<std::size_t>(c.call.renamesBefore) + 1 == RecordedRun().versions.size();
  ExpectNextRunFinishes(folder, MultiWriteAfter(), afterLastWrite);
}

INSTANTIATE_TEST_SUITE_P(BeforeEachCall, CrashTest, testing::ValuesIn(KillBeforeEachCall(RecordedRun())),
                         [](const auto& info) { return info.param.name; });

// What the crash cases need of the program itself: from any version its run passes through, the next run
// finishes the job.
class NextRunTest : public TracedTest, public testing::WithParamInterface<std::size_t> {};

TEST_P(NextRunTest, FinishesFromTheVersionAfterThisManyWrites) {
  ScratchFolder folder;
  PlaceFixture(folder.Path(), RecordedRun().versions.at(GetParam()));
  ExpectNextRunFinishes(folder, MultiWriteAfter());
}

INSTANTIATE_TEST_SUITE_P(Writes, NextRunTest, testing::Range<std::size_t>(0, RecordedRun().versions.size()));

pid_t Start(const fs::path& folder) {
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(folder.c_str()) != 0 || !freopen("/dev/null", "w", stdout)) _exit(126);
    execl(QvregPath().c_str(), QvregPath().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

std::string LargeFiller() {
  std::string filler = "[Filler]\r\n";
  for (int line = 0; filler.size() < (4u << 20); ++line) {
    filler += "Line" + std::to_string(line) + "=" + std::string(48, static_cast<char>('a' + line % 26)) + "\r\n";
  }
  return filler;
}

// The moment of the kill is random; what is checked is not: whatever the moment, the file is whole.
using RandomCrashTest = TracedTest;

TEST_F(RandomCrashTest, KillAtRandomMomentsOfALargeWriteNeverLeavesAPartialFile) {
  const std::string filler = LargeFiller();
  std::map<std::string, std::size_t> versions;  // bytes -> how many writes they follow
  for (std::size_t k = 0; k < RecordedRun().versions.size(); ++k) versions[RecordedRun().versions[k] + filler] = k;

  ScratchFolder timing;
  PlaceFixture(timing.Path(), MultiWriteBefore() + filler);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunProgram(QvregPath(), timing.Path()).status, 0);
  const auto cleanRun = std::chrono::steady_clock::now() - start;

  std::mt19937 random(testsupport::TestSeed());
  std::uniform_int_distribution<long long> delay(
      0, std::chrono::duration_cast<std::chrono::microseconds>(cleanRun).count());
  std::map<std::size_t, int> reached;
  for (int round = 0; round < 10; ++round) {
    ScratchFolder folder;
    PlaceFixture(folder.Path(), MultiWriteBefore() + filler);
    const pid_t child = Start(folder.Path());
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const auto found = versions.find(ReadBytes(folder / "TOOLS.INI"));
    ASSERT_NE(found, versions.end()) << "round " << round << ": a partial or foreign file";
    ++reached[found->second];
    ExpectNextRunFinishes(folder, MultiWriteAfter() + filler, found->second + 1 == RecordedRun().versions.size());
  }
  std::string summary;
  for (const auto& [writes, rounds] : reached) summary += std::to_string(writes) + ":" + std::to_string(rounds) + " ";
  RecordProperty("writes_reached_rounds", summary);
}

}  // namespace
