// The built program on the file systems an IDE really lives on, each made in an image and mounted (root
// only): btrfs and XFS with the inode flags their owners set, and a Windows partition's exFAT and NTFS through
// FUSE, which have no links, no RENAME_NOREPLACE and no inode flags, and give every file to one user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/mounted_image.h"
#include "support/run_cases.h"
#include "support/scratch.h"
#include "traced_run.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FileSystem;
using testsupport::ProcessResult;
using testsupport::ReadBytes;
using testsupport::Require;
using testsupport::RunAs;
using testsupport::ScratchFolder;

// Reads and changes a flag through FS_IOC_GETFLAGS/SETFLAGS (`xflag` false) or FS_IOC_FSGETXATTR/SETXATTR.
bool Flag(const fs::path& file, bool xflag, unsigned flag, bool set) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool has = false;
  if (xflag) {
    fsxattr attributes = {};
    has = ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0;
    if (has && set) {
      attributes.fsx_xflags |= flag;
      has = ioctl(fd, FS_IOC_FSSETXATTR, &attributes) == 0;
    }
    has = has && (attributes.fsx_xflags & flag) != 0;
  } else {
    int flags = 0;
    has = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (has && set) {
      flags |= static_cast<int>(flag);
      has = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    has = has && (flags & static_cast<int>(flag)) != 0;
  }
  close(fd);
  return has;
}

struct FileSystemCase {
  std::string name;
  FileSystem kind;
  RunAs user;
  bool exists;         // the fixture is there before the run; else the folder is empty
  bool xflag = false;  // `flag` is an extended flag (FS_IOC_FSGETXATTR)
  unsigned flag = 0;   // set on the file before the run, and still there after it
};

void PrintTo(const FileSystemCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class FileSystemTest : public testing::TestWithParam<FileSystemCase> {};

TEST_P(FileSystemTest, AdjustsAndKeepsWhatTheFileHad) {
  const FileSystemCase& c = GetParam();
  ScratchFolder root;
  testsupport::MountedImage image(root.Path(), c.kind);
  if (!image.Skip().empty()) GTEST_SKIP() << image.Skip();
  const fs::path ide = image.Path();
  const fs::path file = ide / "TOOLS.INI";
  if (c.exists) {
    safety::PlaceFixture(ide, safety::MultiWriteBefore());
    if (c.flag != 0) {
      ASSERT_TRUE(Flag(file, c.xflag, c.flag, true)) << "the flag cannot be set here";
    }
  }
  const std::string after = c.exists ? safety::MultiWriteAfter() : runcases::EveryStepInNewSections();

  const ProcessResult first = RunProgram(safety::QvregPath(), ide, {}, c.user);
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(ReadBytes(file), after);
  EXPECT_EQ(Names(ide), std::vector<std::string>{"TOOLS.INI"});
  if (c.flag != 0) {
    EXPECT_TRUE(Flag(file, c.xflag, c.flag, false)) << "the flag was dropped";
  }

  const ProcessResult second = RunProgram(safety::QvregPath(), ide, {}, c.user);
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(ReadBytes(file), after);
}

const FileSystemCase kCases[] = {
    {"BtrfsNoCompression", FileSystem::Btrfs, RunAs::Caller, true, false, FS_NOCOMP_FL},
    {"BtrfsNew", FileSystem::Btrfs, RunAs::Caller, false},
    {"XfsNoDefrag", FileSystem::Xfs, RunAs::Caller, true, true, FS_XFLAG_NODEFRAG},
    {"ExfatNew", FileSystem::ExfatFuse, RunAs::Caller, false},
    {"ExfatRootsFileAsNobody", FileSystem::ExfatFuse, RunAs::Nobody, true},
    {"NtfsNew", FileSystem::NtfsFuse, RunAs::Caller, false},
    {"NtfsExisting", FileSystem::NtfsFuse, RunAs::Caller, true},
};

INSTANTIATE_TEST_SUITE_P(All, FileSystemTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
