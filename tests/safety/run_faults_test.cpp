// The built program with one system call of a clean run failed, reads as well as writes: it either
// finishes with the right file or stops with the read- or write-failure message, status 1, and the file as
// its last successful write left it. A failed read must never lead to a write over someone else's entry.
// Also: every transfer cut short and interrupted, for real, through a preloaded library.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/run_cases.h"
#include "traced_run.h"

namespace {

using namespace safety;
using testsupport::ProcessResult;
using testsupport::ReadBytes;
using testsupport::RunProgram;
using testsupport::ScratchFolder;

// Without strace the table is empty; the recording test of crash_test.cpp says why.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RunFaultTest);

class RunFaultTest : public testing::TestWithParam<Injection> {};

TEST_P(RunFaultTest, FinishesOrReportsAndKeepsLastWrittenVersion) {
  const Injection& c = GetParam();
  ScratchFolder folder;
  PlaceFixture(folder.Path(), MultiWriteBefore());
  const ProcessResult run = RunInjected(folder.Path(), c);
  const std::string file = ReadBytes(folder / "TOOLS.INI");
  if (run.status == 0) {
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(file, MultiWriteAfter()) << "the run reported success with another file";
  } else {
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, c.call.inWrite ? runcases::kWriteFailed : runcases::kReadFailed);
    EXPECT_EQ(file, RecordedRun().versions.at(c.call.versionOnFailure));
  }
  // The lock's empty file, or the old file under its temporary name, stays only when its own removal failed,
  // or, for the lock file, the look that its name still names it; the next run takes it.
  std::vector<std::string> names = folder.Names();
  if (c.call.name == "newfstatat" && c.call.args.find("\".TOOLS.INI.lock\"") != std::string::npos) {
    std::erase(names, ".TOOLS.INI.lock");
  }
  if (c.call.name == "unlinkat") {
    std::erase_if(names, [](const std::string& name) { return name != "TOOLS.INI" && name.starts_with(".TOOLS.INI."); });
  }
  EXPECT_EQ(names, std::vector<std::string>{"TOOLS.INI"});
}

INSTANTIATE_TEST_SUITE_P(EachCall, RunFaultTest, testing::ValuesIn(FailEachCall(RecordedRun())),
                         [](const auto& info) { return info.param.name; });

// The preloaded library cuts every transfer to and from TOOLS.INI and its temporary files to `cut` bytes
// and interrupts every other one; it reports on standard error how often it did.
class ShortTransferRunTest : public testing::TestWithParam<int> {};

TEST_P(ShortTransferRunTest, CutAndInterruptedTransfersGiveTheRightFile) {
  ScratchFolder folder;
  PlaceFixture(folder.Path(), MultiWriteBefore());
  const ProcessResult run =
      RunProgram("/usr/bin/env", folder.Path(),
                 {"LD_PRELOAD=" SHORT_IO_SHIM, "QVREG_CUT=" + std::to_string(GetParam()), QVREG_DYNAMIC_EXE});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ReadBytes(folder / "TOOLS.INI"), MultiWriteAfter());
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"TOOLS.INI"});
  unsigned long cutWrites = 0, cutReads = 0, interrupted = 0;
  ASSERT_EQ(
      sscanf(run.err.c_str(), "cut writes %lu, cut reads %lu, interrupted %lu", &cutWrites, &cutReads, &interrupted),
      3)
      << run.err;
  EXPECT_GT(cutWrites, 0u);
  EXPECT_GT(cutReads, 0u);
  EXPECT_GT(interrupted, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShortTransferRunTest, testing::Values(1, 2, 3, 7, 64, 255));

}  // namespace
