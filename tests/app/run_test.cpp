// The program as a user runs it: the built executable in a folder with (or without) a TOOLS.INI.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_cases.h"
#include "support/scratch.h"

namespace {

using namespace runcases;
namespace fs = std::filesystem;
using testsupport::Launch;
using testsupport::ProcessResult;
using testsupport::ReadBytes;
using testsupport::Require;
using testsupport::RunAs;
using testsupport::RunProgram;
using testsupport::ScratchFolder;
using testsupport::WriteBytes;

class RunTest : public testing::TestWithParam<RunCase> {};

// Who may not write the file in the second run: nobody, where the tests run as root (root may write any
// file); else the caller, for whom a file without write permission is read-only too.
RunAs Unprivileged() { return geteuid() == 0 ? RunAs::Nobody : RunAs::Caller; }

struct FileState {
  ino_t inode;
  timespec modified;
  timespec changed;
  bool operator==(const FileState& other) const {
    return inode == other.inode && Same(modified, other.modified) && Same(changed, other.changed);
  }
  static bool Same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
};

FileState StateOf(const fs::path& file) {
  struct stat status {};
  Require(stat(file.c_str(), &status) == 0, "stat " + file.string());
  return {status.st_ino, status.st_mtim, status.st_ctim};
}

// The second run finds everything in place: it must change nothing, not even on a file it may not write,
// and arguments must make no difference.
TEST_P(RunTest, AdjustsRegistryAndSecondRunChangesNothing) {
  const RunCase& c = GetParam();
  ScratchFolder folder;
  const fs::path file = folder / "TOOLS.INI";
  if (!c.before.empty()) WriteBytes(file, c.before);

  ProcessResult first = RunProgram(QVREG_EXE, folder.Path());
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(ReadBytes(file), c.after);
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"TOOLS.INI"});

  Require(chmod(file.c_str(), 0444) == 0, "chmod");
  const FileState before = StateOf(file);
  ProcessResult second =
      RunProgram(QVREG_EXE, folder.Path(), Launch{{"/?", "-h", "错误 x", "", "a\\\"b"}, Unprivileged(), {}, false});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(ReadBytes(file), c.after);
  EXPECT_EQ(StateOf(file), before) << "the second run touched the file";
}

INSTANTIATE_TEST_SUITE_P(Outcomes, RunTest, testing::ValuesIn(kRunCases),
                         [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// The sample IDE folder's file (the one scripts/demo shows), and what a run must leave of it.
TEST(RunTest, KeepsEveryOtherByteOfARealisticFile) {
  ScratchFolder folder;
  WriteBytes(folder / "TOOLS.INI", ReadBytes(EXAMPLES "/ide/TOOLS.INI"));
  ProcessResult result = RunProgram(QVREG_EXE, folder.Path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(ReadBytes(folder / "TOOLS.INI"), ReadBytes(FIXTURES "/TOOLS.INI.after"));
}

// At most seven descriptors at once: the standard three, the folder, our lock, the file and the new file.
TEST(RunTest, NeedsNoMoreThanSevenDescriptors) {
  ScratchFolder folder;
  WriteBytes(folder / "TOOLS.INI", ReadBytes(EXAMPLES "/ide/TOOLS.INI"));
  const ProcessResult result =
      RunProgram(QVREG_EXE, folder.Path(), Launch{{}, RunAs::Caller, {{RLIMIT_NOFILE, 7}}, false});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(ReadBytes(folder / "TOOLS.INI"), ReadBytes(FIXTURES "/TOOLS.INI.after"));
}

// Every way a run can fail ends with its message and status 1, the file untouched and nothing left
// beside it: no signal, no uncaught exception ends it silently.
struct FailureCase {
  std::string name;
  std::string message;  // "" when standard output cannot take it
  void (*spoil)(const fs::path& file, Launch& launch);
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

const std::string kNeedsChanges = Ini({{"UV2", {"CDB0=" + kOtherDb}}, {"C51", {"TDRV0=" + kOtherDrv}}});

const FailureCase kFailureCases[] = {
    {"ReadOnlyFile", kWriteFailed, [](const fs::path& file, Launch&) { Require(chmod(file.c_str(), 0444) == 0, "chmod"); }},
    {"ReadOnlyFileForNobody", kWriteFailed,
     [](const fs::path& file, Launch& launch) {
       Require(chmod(file.c_str(), 0644) == 0, "chmod");
       launch.runAs = Unprivileged();
     }},
    {"UnreadableFile", kReadFailed,
     [](const fs::path& file, Launch& launch) {
       Require(chmod(file.c_str(), 0222) == 0, "chmod");
       launch.runAs = Unprivileged();
     }},
    {"Utf16WithoutByteOrderMark", kReadFailed,
     [](const fs::path& file, Launch&) {
       std::string utf16;
       for (char c : kNeedsChanges) utf16 += std::string{c, '\0'};
       WriteBytes(file, utf16);
     }},
    {"Utf16BigEndian", kReadFailed,
     [](const fs::path& file, Launch&) {
       std::string utf16 = "\xFE\xFF";
       for (char c : kNeedsChanges) utf16 += std::string{'\0', c};
       WriteBytes(file, utf16);
     }},
    {"Utf16OneByteOff", kReadFailed,
     [](const fs::path& file, Launch&) {
       std::string utf16 = "\n";
       for (char c : kNeedsChanges) utf16 += std::string{c, '\0'};
       WriteBytes(file, utf16);
     }},
    {"FolderNamedToolsIni", kReadFailed,
     [](const fs::path& file, Launch&) {
       fs::remove(file);
       fs::create_directory(file);
     }},
    {"FileSizeLimit", kWriteFailed,
     [](const fs::path&, Launch& launch) { launch.limits.emplace_back(RLIMIT_FSIZE, 40); }},
    {"MessageToAPipeNobodyReads", "",
     [](const fs::path& file, Launch& launch) {
       fs::remove(file);
       fs::create_directory(file);
       launch.outputToClosedPipe = true;
     }},
    {"AddressSpaceTooSmallForTheFile", kReadFailed,
     [](const fs::path& file, Launch& launch) {
       // 20 MiB of other vendors' entries in a process limited to 22 MiB.
       std::string big = kNeedsChanges + "[Other]\r\n";
       while (big.size() < (20u << 20)) big += "Key" + std::to_string(big.size()) + "=" + std::string(80, 'v') + "\r\n";
       WriteBytes(file, big);
       launch.limits.emplace_back(RLIMIT_AS, 22u << 20);
     }},
};

class RunFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(RunFailureTest, IsReportedAndFileKept) {
  const FailureCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  if (c.name == "AddressSpaceTooSmallForTheFile") GTEST_SKIP() << "AddressSanitizer needs terabytes of address space";
#endif
  ScratchFolder folder;
  const fs::path file = folder / "TOOLS.INI";
  WriteBytes(file, kNeedsChanges);
  if (c.name == "ReadOnlyFileForNobody" && geteuid() != 0) GTEST_SKIP() << "needs root, to drop to nobody";
  Launch launch;
  c.spoil(file, launch);
  const std::string before = testsupport::Describe(folder.Path());
  ProcessResult result = RunProgram(QVREG_EXE, folder.Path(), launch);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, c.message);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(testsupport::Describe(folder.Path()), before);
}

INSTANTIATE_TEST_SUITE_P(Spoilt, RunFailureTest, testing::ValuesIn(kFailureCases),
                         [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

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
