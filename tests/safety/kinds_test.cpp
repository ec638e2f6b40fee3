// The built program on TOOLS.INI files of every kind and permission, run as root or, where permissions
// matter, as the unprivileged user nobody (root passes every permission check). Each case either adjusts
// the file correctly or stops with the read- or write-failure message and status 1, nothing changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_cases.h"
#include "support/scratch.h"
#include "traced_run.h"

namespace {

namespace fs = std::filesystem;
using namespace runcases;
using safety::MultiWriteAfter;
using safety::MultiWriteBefore;
using testsupport::ProcessResult;
using testsupport::ReadBytes;
using testsupport::RunAs;
using testsupport::RunProgram;
using testsupport::Describe;
using testsupport::kNobody;
using testsupport::Require;
using testsupport::ScratchFolder;

// An existing folder is accepted, so Mounted can call this again on root/ide. The explicit chmod
// gives the exact mode whatever the umask, including bits such as the sticky one in 01777. The
// owner's number serves as the group too.
void Folder(const fs::path& path, mode_t mode, uid_t owner = 0) {
  fs::create_directory(path);
  Require(chown(path.c_str(), owner, owner) == 0 && chmod(path.c_str(), mode) == 0, "folder " + path.string());
}

// The fixture is first placed as TOOLS.INI in the parent folder, and a path with another last name
// gets it by rename. Owner and mode come last, so they apply to the finished file.
void File(const fs::path& path, mode_t mode, uid_t owner = 0, const std::string& bytes = MultiWriteBefore()) {
  safety::PlaceFixture(path.parent_path(), bytes);
  if (path.filename() != "TOOLS.INI") fs::rename(path.parent_path() / "TOOLS.INI", path);
  Require(chown(path.c_str(), owner, owner) == 0 && chmod(path.c_str(), mode) == 0, "file " + path.string());
}

// Sets or clears an inode flag such as immutable; false when the file system or the kernel refuses.
bool InodeFlag(const fs::path& path, int flag, bool on) {
  // Read access is enough for the flag ioctls, and an immutable file cannot be opened for writing,
  // so the cleanup that clears the flag depends on this mode.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Starting from the flags just read keeps the file's other flags. If the open or the read
  // failed, `done` is already false and nothing is set.
  flags = on ? flags | flag : flags & ~flag;
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) close(fd);
  return done;
}

// Sorted because directory iteration has no fixed order. Hidden files are listed too, so a
// leftover temporary file shows up as an extra name.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Unchanged: status 0 with every byte and time as it was, as for a run that finds everything in place.
enum class Result { Adjusted, Unchanged, ReadFails, WriteFails };

// The program runs in root/ide. `setup` returns why the case cannot run here, or "".
struct KindCase {
  std::string name;
  // Applies to the program's run only; setup, check and cleanup run as the test's own user, root.
  RunAs user;
  std::string (*setup)(const fs::path& root);
  Result result;
  // Called for Result::Adjusted only, and after cleanup, so a case with both would look at the
  // tree once its mount or flag is gone.
  void (*check)(const fs::path& root);    // what an adjusted case must leave; may be null
  void (*cleanup)(const fs::path& root);  // may be null
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const KindCase& c, std::ostream* out) { *out << c.name; }

class KindTest : public testing::TestWithParam<KindCase> {};

TEST_P(KindTest, AdjustsOrFailsWithItsMessageChangingNothing) {
  const KindCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files their owners and to run as nobody";
  ScratchFolder root;
  const std::string skip = c.setup(root.Path());
  if (!skip.empty()) {
    // A refused setup may have got halfway: a bind mount can succeed and its read-only remount
    // fail, and that mount must still go.
    if (c.cleanup) c.cleanup(root.Path());
    GTEST_SKIP() << skip;
  }
  // Taken after setup, so the fixture itself is the baseline that an unchanged or failed run is
  // held to.
  const std::string before = Describe(root.Path());
  const ProcessResult run = RunProgram(safety::QvregPath(), root / "ide", {}, c.user);
  // Must come before cleanup, which detaches mounts and clears flags and so would alter what is
  // described.
  const std::string after = Describe(root.Path());
  // Done before the expectations and before the scratch folder goes out of scope: an immutable
  // file or a mounted folder cannot be removed.
  if (c.cleanup) c.cleanup(root.Path());
  // Holds for the failing cases too: their message is expected on standard output.
  EXPECT_EQ(run.err, "");
  switch (c.result) {
    case Result::Adjusted:
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, "");
      if (c.check) c.check(root.Path());
      break;
    case Result::Unchanged:
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(after, before);
      break;
    case Result::ReadFails:
    case Result::WriteFails:
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, c.result == Result::ReadFails ? kReadFailed : kWriteFailed);
      EXPECT_EQ(after, before);
      break;
  }
}

// Nobody owns both folder and file, so the file's mode alone decides the outcome. The empty string
// tells the test that the case can run.
std::string NobodysFile(const fs::path& root, mode_t mode) {
  Folder(root / "ide", 0755, kNobody);
  File(root / "ide/TOOLS.INI", mode, kNobody);
  return "";
}

// Returns "" or the reason to skip. Folder runs on each call, so for a remount it must still be
// able to change the folder; the read-only step therefore has to be the last one.
std::string Mounted(const fs::path& root, const char* source, const char* type, unsigned long flags, const char* data) {
  Folder(root / "ide", 0755);
  if (mount(source, (root / "ide").c_str(), type, flags, data) != 0) {
    return std::string("mount refused here: ") + std::strerror(errno);
  }
  return "";
}

// A lazy detach works even while the mount is busy. The result is ignored because this also runs
// when the mount was refused and there is nothing to detach.
void Unmount(const fs::path& root) { umount2((root / "ide").c_str(), MNT_DETACH); }

void ExpectAdjustedInPlaceOfName(const fs::path& root) {
  EXPECT_EQ(ReadBytes(root / "ide/TOOLS.INI"), MultiWriteAfter());
  EXPECT_EQ(Names(root / "ide"), std::vector<std::string>{"TOOLS.INI"});
}

// Values follow the field order of KindCase. The lambdas capture nothing, since they must convert
// to plain function pointers.
const KindCase kCases[] = {
    {"OwnFileAsNobody", RunAs::Nobody, [](const fs::path& root) { return NobodysFile(root, 0640); }, Result::Adjusted,
     [](const fs::path& root) {
       ExpectAdjustedInPlaceOfName(root);
       struct stat s;
       ASSERT_EQ(stat((root / "ide/TOOLS.INI").c_str(), &s), 0);
       EXPECT_EQ(s.st_uid, kNobody);
       // The mask drops the file type bits that st_mode also holds.
       EXPECT_EQ(s.st_mode & 07777, 0640u);
     },
     nullptr},
    {"ReadOnlyFile", RunAs::Nobody, [](const fs::path& root) { return NobodysFile(root, 0444); }, Result::WriteFails,
     nullptr, nullptr},
    {"ReadOnlyFileAsRoot", RunAs::Caller,
     [](const fs::path& root) {
       Folder(root / "ide", 0755);
       // The kernel lets root write despite 0444, so the refusal has to come from the program
       // itself.
       File(root / "ide/TOOLS.INI", 0444);
       return std::string();
     },
     Result::WriteFails, nullptr, nullptr},
    {"UnreadableFile", RunAs::Nobody, [](const fs::path& root) { return NobodysFile(root, 0200); }, Result::ReadFails,
     nullptr, nullptr},
    {"FolderNotWritable", RunAs::Nobody,
     [](const fs::path& root) {
       Folder(root / "ide", 0755);
       // Nobody may write the file's bytes but cannot create or rename anything in root's folder.
       File(root / "ide/TOOLS.INI", 0644, kNobody);
       return std::string();
     },
     Result::WriteFails, nullptr, nullptr},
    {"FolderNotListable", RunAs::Nobody,
     [](const fs::path& root) {
       NobodysFile(root, 0644);
       // 0311 leaves the owner write and search but not read: names can be opened and created, yet
       // the folder cannot be listed.
       Require(chmod((root / "ide").c_str(), 0311) == 0, "chmod");
       return std::string();
     },
     Result::WriteFails, nullptr, nullptr},
    {"ImmutableFile", RunAs::Caller,
     [](const fs::path& root) {
       Folder(root / "ide", 0755);
       File(root / "ide/TOOLS.INI", 0644);
       // Immutability binds root as well. Some file systems refuse the flag, and the case is then
       // skipped.
       return std::string(InodeFlag(root / "ide/TOOLS.INI", FS_IMMUTABLE_FL, true) ? "" : "chattr +i refused here");
     },
     Result::WriteFails, nullptr,
     [](const fs::path& root) { InodeFlag(root / "ide/TOOLS.INI", FS_IMMUTABLE_FL, false); }},
    {"AppendOnlyFile", RunAs::Caller,
     [](const fs::path& root) {
       Folder(root / "ide", 0755);
       File(root / "ide/TOOLS.INI", 0644);
       // An append-only file can be extended but not truncated, renamed over or removed, even by
       // root.
       return std::string(InodeFlag(root / "ide/TOOLS.INI", FS_APPEND_FL, true) ? "" : "chattr +a refused here");
     },
     Result::WriteFails, nullptr, [](const fs::path& root) { InodeFlag(root / "ide/TOOLS.INI", FS_APPEND_FL, false); }},
    {"OthersFileInStickyFolder", RunAs::Nobody,
     [](const fs::path& root) {
       // Nobody can create files here and write this 0666 one, but the sticky bit lets only the
       // owner of the file or folder, or a privileged user, replace it.
       Folder(root / "ide", 01777);
       File(root / "ide/TOOLS.INI", 0666);
       return std::string();
     },
     Result::WriteFails, nullptr, nullptr},
    // The rename would be allowed, but the new file would be nobody's instead of root's.
    {"OthersFileInOwnFolder", RunAs::Nobody,
     [](const fs::path& root) {
       Folder(root / "ide", 0755, kNobody);
       File(root / "ide/TOOLS.INI", 0666);
       return std::string();
     },
     Result::WriteFails, nullptr, nullptr},
    {"DirectoryNamedToolsIni", RunAs::Caller,
     [](const fs::path& root) {
       Folder(root / "ide", 0755);
       Folder(root / "ide/TOOLS.INI", 0755);
       return std::string();
     },
     Result::ReadFails, nullptr, nullptr},
    {"FifoNamedToolsIni", RunAs::Caller,
     [](const fs::path& root) {
       Folder(root / "ide", 0755);
       // A plain open for reading would block, as no writer ever comes; the run has to end with
       // the read message instead.
       Require(mkfifo((root / "ide/TOOLS.INI").c_str(), 0644) == 0, "mkfifo");
       return std::string();
     },
     Result::ReadFails, nullptr, nullptr},
    {"SymlinkToOtherFolder", RunAs::Caller,
     [](const fs::path& root) {
       Folder(root / "ide", 0755);
       Folder(root / "shared", 0755);
       File(root / "shared/TOOLS.INI", 0644);
       // A relative target is resolved from the link's own folder, so this leads from root/ide to
       // root/shared.
       fs::create_symlink("../shared/TOOLS.INI", root / "ide/TOOLS.INI");
       return std::string();
     },
     Result::Adjusted,
     [](const fs::path& root) {
       // The link must survive as a link, with the update in its target and no leftovers in either
       // folder.
       EXPECT_EQ(fs::read_symlink(root / "ide/TOOLS.INI"), "../shared/TOOLS.INI");
       EXPECT_EQ(ReadBytes(root / "shared/TOOLS.INI"), MultiWriteAfter());
       EXPECT_EQ(Names(root / "ide"), std::vector<std::string>{"TOOLS.INI"});
       EXPECT_EQ(Names(root / "shared"), std::vector<std::string>{"TOOLS.INI"});
     },
     nullptr},
    {"DanglingSymlink", RunAs::Caller,
     [](const fs::path& root) {
       Folder(root / "ide", 0755);
       Folder(root / "shared", 0755);
       // The target is never created, so the program starts without a file and must create it at
       // the far end of the link.
       fs::create_symlink("../shared/TOOLS.INI", root / "ide/TOOLS.INI");
       return std::string();
     },
     Result::Adjusted,
     [](const fs::path& root) {
       EXPECT_EQ(fs::read_symlink(root / "ide/TOOLS.INI"), "../shared/TOOLS.INI");
       EXPECT_EQ(ReadBytes(root / "shared/TOOLS.INI"), EveryStepInNewSections());
     },
     nullptr},
    // Decided: the name the program was given gets the update; the other name keeps the old bytes.
    {"HardLinkIsSplit", RunAs::Caller,
     [](const fs::path& root) {
       Folder(root / "ide", 0755);
       File(root / "ide/TOOLS.INI", 0644);
       // Both names share one file, so writing in place would change backup.ini too; the link
       // count falling from 2 to 1 shows that the name got a new file.
       fs::create_hard_link(root / "ide/TOOLS.INI", root / "backup.ini");
       return std::string();
     },
     Result::Adjusted,
     [](const fs::path& root) {
       ExpectAdjustedInPlaceOfName(root);
       EXPECT_EQ(fs::hard_link_count(root / "ide/TOOLS.INI"), 1u);
       EXPECT_EQ(ReadBytes(root / "backup.ini"), MultiWriteBefore());
     },
     nullptr},
    // Room for the file but not for a second copy of it.
    {"FullDisk", RunAs::Caller,
     [](const fs::path& root) {
       const std::string skip = Mounted(root, "tmpfs", "tmpfs", 0, "size=64k");
       // Placed after the mount, or it would land in the folder underneath. The padding alone is
       // 40002 bytes of the 65536, leaving at most 25534, too little for a second copy.
       if (skip.empty()) File(root / "ide/TOOLS.INI", 0644, 0, MultiWriteBefore() + std::string(40000, ';') + "\r\n");
       return skip;
     },
     Result::WriteFails, nullptr, Unmount},
    {"ReadOnlyMount", RunAs::Caller,
     [](const fs::path& root) {
       Folder(root / "ide", 0755);
       File(root / "ide/TOOLS.INI", 0644);
       // Binding the folder onto itself makes it a mount of its own, so it can turn read-only
       // without touching the rest. The file is placed first, while writing still works.
       std::string skip = Mounted(root, (root / "ide").c_str(), nullptr, MS_BIND, nullptr);
       // The read-only flag is ignored when a bind mount is made, hence this second step. It
       // changes the existing mount rather than stacking another, so one detach undoes both.
       if (skip.empty()) skip = Mounted(root, nullptr, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
       return skip;
     },
     Result::WriteFails, nullptr, Unmount},
    // Nothing to change: no write is made, so neither the mount nor the owner stands in the way.
    {"ReadOnlyMountWithEverythingInPlace", RunAs::Caller,
     [](const fs::path& root) {
       Folder(root / "ide", 0755);
       File(root / "ide/TOOLS.INI", 0644, 0, MultiWriteAfter());
       std::string skip = Mounted(root, (root / "ide").c_str(), nullptr, MS_BIND, nullptr);
       if (skip.empty()) skip = Mounted(root, nullptr, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
       return skip;
     },
     Result::Unchanged, nullptr, Unmount},
    {"OthersFileWithEverythingInPlace", RunAs::Nobody,
     [](const fs::path& root) {
       Folder(root / "ide", 0777);
       // Nobody can read this file but not write it, which is enough when the bytes are already
       // the final ones.
       File(root / "ide/TOOLS.INI", 0644, 0, MultiWriteAfter());
       return std::string();
     },
     Result::Unchanged, nullptr, nullptr},
};

// The names become test name suffixes, so each must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(All, KindTest, testing::ValuesIn(kCases), [](const auto& info) { return info.param.name; });

}  // namespace
