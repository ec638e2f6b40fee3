// The program as a user runs it: the built executable in a folder with (or without) a TOOLS.INI.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/run_cases.h"
#include "support/scratch.h"

namespace {

using namespace runcases;
using testsupport::ProcessResult;
using testsupport::ReadBytes;
using testsupport::RunAs;
using testsupport::RunProgram;
using testsupport::ScratchFolder;
using testsupport::WriteBytes;

class RunTest : public testing::TestWithParam<RunCase> {};

TEST_P(RunTest, AdjustsRegistryAndSecondRunChangesNothing) {
  const RunCase& c = GetParam();
  ScratchFolder folder;
  if (!c.before.empty()) WriteBytes(folder / "TOOLS.INI", c.before);

  ProcessResult first = RunProgram(QVREG_EXE, folder.Path());
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(ReadBytes(folder / "TOOLS.INI"), c.after);
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"TOOLS.INI"});

  struct stat before {};
  stat((folder / "TOOLS.INI").c_str(), &before);
  ProcessResult second = RunProgram(QVREG_EXE, folder.Path(), {"--any", "argument"});
  struct stat after {};
  stat((folder / "TOOLS.INI").c_str(), &after);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(ReadBytes(folder / "TOOLS.INI"), c.after);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the second run replaced the file";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, RunTest, testing::ValuesIn(kRunCases),
                         [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

TEST(RunTest, KeepsEveryOtherByteOfARealisticFile) {
  ScratchFolder folder;
  WriteBytes(folder / "TOOLS.INI", ReadBytes(FIXTURES "/TOOLS.INI.before"));
  ProcessResult result = RunProgram(QVREG_EXE, folder.Path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(ReadBytes(folder / "TOOLS.INI"), ReadBytes(FIXTURES "/TOOLS.INI.after"));
}

TEST(RunTest, ArgumentsChangeNothing) {
  ScratchFolder plain;
  ScratchFolder withArguments;
  ProcessResult a = RunProgram(QVREG_EXE, plain.Path());
  ProcessResult b = RunProgram(QVREG_EXE, withArguments.Path(), {"/?", "-h", "错误 x", ""});
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(ReadBytes(plain / "TOOLS.INI"), ReadBytes(withArguments / "TOOLS.INI"));
}

TEST(RunFailureTest, ReadOnlyFileIsReportedAndKept) {
  ScratchFolder folder;
  const std::string before = Ini({"CDB0=" + kOtherDb}, {"TDRV0=" + kOtherDrv});
  WriteBytes(folder / "TOOLS.INI", before);
  chmod((folder / "TOOLS.INI").c_str(), 0444);
  for (RunAs who : {RunAs::Caller, RunAs::Nobody}) {
    ProcessResult result = RunProgram(QVREG_EXE, folder.Path(), {}, who);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, kWriteFailed);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(ReadBytes(folder / "TOOLS.INI"), before);
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"TOOLS.INI"});
  }
}

TEST(RunFailureTest, UnreadableFileIsReportedAndNeverWritten) {
  ScratchFolder folder;
  const std::string before = Ini({"CDB0=" + kOtherDb}, {"TDRV0=" + kOtherDrv});
  WriteBytes(folder / "TOOLS.INI", before);
  chmod((folder / "TOOLS.INI").c_str(), 0222);
  ProcessResult result = RunProgram(QVREG_EXE, folder.Path(), {}, RunAs::Nobody);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kReadFailed);
  EXPECT_EQ(ReadBytes(folder / "TOOLS.INI"), before);
}

TEST(RunFailureTest, FolderNamedToolsIniIsReported) {
  ScratchFolder folder;
  mkdir((folder / "TOOLS.INI").c_str(), 0755);
  ProcessResult result = RunProgram(QVREG_EXE, folder.Path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kReadFailed);
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"TOOLS.INI"});
}

struct StartupCase {
  std::string name;
  std::string program;
  std::string message;
};

class StartupFailureTest : public testing::TestWithParam<StartupCase> {};

TEST_P(StartupFailureTest, ReportsAndLeavesRegistryAlone) {
  const StartupCase& c = GetParam();
  ScratchFolder missing;
  ProcessResult result = RunProgram(c.program, missing.Path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, c.message);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(missing.Names().empty()) << "the registry file was created";

  // A folder in its place would make any read fail with its own message.
  ScratchFolder unreadable;
  mkdir((unreadable / "TOOLS.INI").c_str(), 0755);
  result = RunProgram(c.program, unreadable.Path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, c.message);
}

INSTANTIATE_TEST_SUITE_P(Seams, StartupFailureTest,
                         testing::Values(StartupCase{"NoModuleHandle", QVREG_NO_MODULE_EXE, kNoModule},
                                         StartupCase{"FrameworkFails", QVREG_NO_FRAMEWORK_EXE, kNoFramework}),
                         [](const testing::TestParamInfo<StartupCase>& info) { return info.param.name; });

}  // namespace
