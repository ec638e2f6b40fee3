// Reading and replacing whole files: every case runs in a fresh folder and checks the bytes, the metadata
// and that no temporary file is left. Permission cases run in a forked child that has dropped root.
#include "profile/file_store.h"
#include "profile/file_store_syscalls.h"
#include "support/mounted_image.h"
#include "support/scratch.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>  // renameat2
#include <grp.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using profile::Errno;
using profile::FileStamp;
using profile::FileState;
using profile::FileVersion;
using profile::NewBytes;
using testsupport::RewriteFile;
using profile::Snapshot;
using namespace std::string_literals;
using testsupport::Describe;
using testsupport::Require;

// Root passes every permission check and can hand files to other users: the tests that need this skip
// without it. The others run as root too, and then drop to nobody where permissions matter, or as the
// user running them, who has no such powers anyway.
bool IsRoot() { return ::geteuid() == 0; }
constexpr const char* kNeedsRoot = "needs root, to give files to other users or to drop to nobody";

// The unprivileged user that permission cases run as.
uid_t Unprivileged() { return IsRoot() ? testsupport::kNobody : ::geteuid(); }
gid_t UnprivilegedGroup() { return IsRoot() ? testsupport::kNogroup : ::getegid(); }

const std::string& kOldBytes = testsupport::kOldFile;
const std::string& kNewBytes = testsupport::kNewFile;

// Test set-up writes with its own permission bits, in paths given as text.
void WriteBytes(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  testsupport::WriteBytes(path, bytes, mode);
}
std::string ReadBytes(const std::string& path) { return testsupport::ReadBytes(path); }

// Only root can give a file to another user; for anyone else that is already the owner, nothing to do.
void Own(const std::string& path, uid_t owner, gid_t group) {
  if (!IsRoot() && owner == ::geteuid() && group == ::getegid()) return;
  Require(::lchown(path.c_str(), owner, group) == 0, "chown " + path);
}

void MakeFolder(const std::string& path, mode_t mode, uid_t owner = ::geteuid(), gid_t group = ::getegid()) {
  Require(::mkdir(path.c_str(), 0700) == 0, "mkdir " + path);
  Own(path, owner, group);
  Require(::chmod(path.c_str(), mode) == 0, "chmod " + path);
}

void Link(const std::string& text, const std::string& path) {
  Require(::symlink(text.c_str(), path.c_str()) == 0, "symlink " + path);
}

struct stat Lstat(const std::string& path) {
  struct stat status;
  Require(::lstat(path.c_str(), &status) == 0, "lstat " + path);
  return status;
}

FileStamp StampOf(const struct stat& status) {
  auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return {status.st_dev, status.st_ino, status.st_size, ns(status.st_mtim), ns(status.st_ctim)};
}

std::string Escaped(const std::string& bytes) {
  std::ostringstream out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out << c;
    } else {
      out << "\\x" << std::hex << int{c} << std::dec;
    }
  }
  return out.str();
}

bool HasTempFile(const std::string& folder) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

bool IsTemp(int fd) { return testsupport::FdPath(fd).find(".tmp-") != std::string::npos; }

bool IsFolder(int fd) {
  struct stat status;
  return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

int Fail(int error) {
  errno = error;
  return -1;
}

// Whether a rename is one onto the file itself, not one of our writers' among their own files.
bool OntoTheFile(const char* to) { return std::string_view(to) == "TOOLS.INI"; }

// The names in `folder`, sorted.
std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

profile::Rewrite WriteBytesOf(std::string bytes) {
  return [bytes](const Snapshot& current) { return NewBytes::Replacing(current.bytes, bytes); };
}

// Runs `call` in a child as `user` and `group` (the caller stays as it is) and returns its result.
Errno As(uid_t user, gid_t group, const std::function<Errno()>& call) {
  const pid_t child = ::fork();
  Require(child >= 0, "fork");
  if (child == 0) {
    if (user != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
                                ::setresuid(user, user, user) != 0)) {
      ::_exit(255);
    }
    ::_exit(call() & 0xFF);
  }
  int status = 0;
  Require(::waitpid(child, &status, 0) == child, "waitpid");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// The same as the unprivileged user: root drops to nobody:nogroup.
Errno AsNobody(const std::function<Errno()>& call) { return As(Unprivileged(), UnprivilegedGroup(), call); }

// A fresh folder that the user nobody can traverse, with TOOLS.INI as the file under test. Root removes it whatever
// its modes. The syscall table is put back after each test.
class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "file_store_test.XXXXXX").string();
    Require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    folder_ = pattern;
    Require(::chmod(folder_.c_str(), 0755) == 0, "chmod");
  }
  void TearDown() override {
    profile::testing::ActiveSyscalls() = saved_;
    testsupport::RemoveAll(folder_);
  }

  std::string In(const std::string& name) const { return folder_ + "/" + name; }

  std::string Ini() const { return In("TOOLS.INI"); }

  std::string folder_;
  profile::testing::Syscalls saved_ = profile::testing::ActiveSyscalls();
};

// ReadSnapshot and StatFile

struct ReadCase {
  std::string name;
  std::function<void(const std::string& folder)> setup;
  std::string path;  // relative to the folder
  Errno error;
  bool exists;
  std::string bytes;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ReadTest : public FileStoreTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTest, ReadsRegularFilesOnly) {
  const ReadCase& c = GetParam();
  if (c.setup) c.setup(folder_);
  Snapshot snapshot;
  snapshot.bytes = "stale";
  ASSERT_EQ(profile::ReadSnapshot(In(c.path), snapshot), c.error);
  EXPECT_EQ(snapshot.state, c.exists ? FileState::BytesRead : FileState::Missing);
  EXPECT_EQ(Escaped(snapshot.bytes), Escaped(c.bytes));
  struct stat status;
  const FileStamp expected = c.exists && ::stat(In(c.path).c_str(), &status) == 0 ? StampOf(status) : FileStamp{};
  EXPECT_EQ(snapshot.version.stamp, expected);
}

const ReadCase kReadCases[] = {
    {"Missing", nullptr, "TOOLS.INI", 0, false, ""},
    {"Regular", [](const std::string& d) { WriteBytes(d + "/TOOLS.INI", kOldBytes); },
     "TOOLS.INI", 0, true, kOldBytes},
    {"Empty", [](const std::string& d) { WriteBytes(d + "/TOOLS.INI", ""); },
     "TOOLS.INI", 0, true, ""},
    {"Directory", [](const std::string& d) { MakeFolder(d + "/TOOLS.INI", 0755); },
     "TOOLS.INI", EISDIR, false, ""},
    {"FifoDoesNotBlock",
     [](const std::string& d) {
       Require(::mkfifo((d + "/TOOLS.INI").c_str(), 0644) == 0, "mkfifo");
     },
     "TOOLS.INI", EINVAL, false, ""},
    {"ThroughSymlink",
     [](const std::string& d) {
       WriteBytes(d + "/real.ini", kOldBytes);
       Link("real.ini", d + "/TOOLS.INI");
     },
     "TOOLS.INI", 0, true, kOldBytes},
    {"DanglingSymlink", [](const std::string& d) { Link("nowhere.ini", d + "/TOOLS.INI"); },
     "TOOLS.INI", 0, false, ""},
    {"BelowAFile", [](const std::string& d) { WriteBytes(d + "/TOOLS.INI", "x"); },
     "TOOLS.INI/child.ini", 0, false, ""},
    {"TooBig",
     [](const std::string& d) {
       const std::string path = d + "/TOOLS.INI";
       WriteBytes(path, "");
       Require(::truncate(path.c_str(), profile::kMaxFileSize + 1) == 0, "truncate");  // sparse: costs nothing
     },
     "TOOLS.INI", EFBIG, false, ""},
};

INSTANTIATE_TEST_SUITE_P(All, ReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(FileStoreTest, UnreadableFileGivesEacces) {
  WriteBytes(Ini(), kOldBytes, 0200);
  Own(Ini(), Unprivileged(), UnprivilegedGroup());
  EXPECT_EQ(AsNobody([&] {
              Snapshot snapshot;
              return profile::ReadSnapshot(Ini(), snapshot);
            }),
            EACCES);
}

TEST_F(FileStoreTest, StatFollowsLinksAndReportsMissing) {
  FileStamp stamp;
  EXPECT_EQ(profile::StatFile(Ini(), stamp), ENOENT);
  WriteBytes(In("real.ini"), kOldBytes);
  Link("real.ini", Ini());
  ASSERT_EQ(profile::StatFile(Ini(), stamp), 0);
  EXPECT_EQ(stamp, StampOf(Lstat(In("real.ini"))));
}

// RewriteFile: what it writes

TEST_F(FileStoreTest, CreatesMissingFileWithDefaultPermissions) {
  const mode_t oldMask = ::umask(027);
  bool sawMissing = false;
  std::optional<FileVersion> now;
  const Errno error = RewriteFile(
      Ini(),
      [&](const Snapshot& current) {
        sawMissing = current.state == FileState::Missing && current.bytes.empty();
        return NewBytes::Replacing(current.bytes, kNewBytes);
      },
      &now);
  ::umask(oldMask);
  ASSERT_EQ(error, 0);
  EXPECT_TRUE(sawMissing);
  EXPECT_EQ(Escaped(ReadBytes(Ini())), Escaped(kNewBytes));
  EXPECT_EQ(Lstat(Ini()).st_mode & 07777, 0640u);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->stamp, StampOf(Lstat(Ini())));
  EXPECT_FALSE(HasTempFile(folder_));
}

TEST_F(FileStoreTest, ReplacesFileKeepingModeOwnerAndBytes) {
  WriteBytes(Ini(), kOldBytes, 0640);
  Own(Ini(), Unprivileged(), UnprivilegedGroup());
  const ino_t oldInode = Lstat(Ini()).st_ino;
  std::string seen;
  std::optional<FileVersion> now;
  ASSERT_EQ(RewriteFile(
                Ini(),
                [&](const Snapshot& current) {
                  seen = current.bytes;
                  return NewBytes::Replacing(current.bytes, kNewBytes);
                },
                &now),
            0);
  EXPECT_EQ(Escaped(seen), Escaped(kOldBytes));
  EXPECT_EQ(Escaped(ReadBytes(Ini())), Escaped(kNewBytes));
  const struct stat after = Lstat(Ini());
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, Unprivileged());
  EXPECT_EQ(after.st_gid, UnprivilegedGroup());
  EXPECT_NE(after.st_ino, oldInode) << "rewritten in place instead of replaced";
  ASSERT_TRUE(now);
  EXPECT_EQ(now->stamp, StampOf(after));
  EXPECT_FALSE(HasTempFile(folder_));
}

TEST_F(FileStoreTest, NothingToChangeTouchesNothing) {
  WriteBytes(Ini(), kOldBytes);
  const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  Require(::utimensat(AT_FDCWD, Ini().c_str(), old, 0) == 0, "utimensat");
  const std::string before = Describe(folder_);
  std::optional<FileVersion> now;
  ASSERT_EQ(RewriteFile(Ini(), [](const Snapshot&) -> std::optional<NewBytes> { return std::nullopt; }, &now), 0);
  EXPECT_EQ(Describe(folder_), before);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->stamp, StampOf(Lstat(Ini())));
}

// What the caller holds stands in for the file only while the file is provably that version: the same
// stamp, and, while the stamp is racy, the same bytes. Otherwise nothing is asked and nothing changes.
struct HeldCase {
  std::string name;
  std::string onDisk;     // what the file holds when the write comes
  bool settled;           // whether the held version's stamp is settled
  bool changeStamp;       // whether the file gets another stamp before the write
  profile::Attempt error;
  bool changeTimeTells = false;  // the held stamp keeps the change time the in-place rewrite moved
};

void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

class HeldTest : public FileStoreTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldTest, StandsInOnlyForItsOwnVersion) {
  const HeldCase& c = GetParam();
  WriteBytes(Ini(), kOldBytes);
  const struct stat status = Lstat(Ini());
  FileVersion version{StampOf(status), StampOf(status).changedNs};  // taken at its last change: racy
  if (c.settled) version.takenNs += 10'000'000'000;
  // Same size, same times, same inode: only the bytes differ.
  const int fd = ::open(Ini().c_str(), O_WRONLY | O_CLOEXEC);
  Require(fd >= 0 && ::pwrite(fd, c.onDisk.data(), c.onDisk.size(), 0) == static_cast<ssize_t>(c.onDisk.size()),
          "pwrite");
  Require(::close(fd) == 0, "close");
  const timespec times[2] = {status.st_atim, status.st_mtim};
  Require(::utimensat(AT_FDCWD, Ini().c_str(), times, 0) == 0, "utimensat");
  if (c.changeStamp) WriteBytes(Ini(), c.onDisk + "!");
  // Our own touch of the times, unless the case is that only the change time shows the rewrite, as after
  // cp -p, rsync -t or touch -r.
  if (!c.changeStamp && !c.changeTimeTells) version.stamp.changedNs = StampOf(Lstat(Ini())).changedNs;

  const profile::HeldVersion held{version, kOldBytes};
  std::vector<FileState> seen;
  std::optional<FileVersion> now;
  const profile::Attempt error = profile::RewriteFileOnce(
      Ini(),
      [&](const Snapshot& current) -> std::optional<NewBytes> {
        seen.push_back(current.state);
        EXPECT_EQ(current.bytes, "");
        return std::nullopt;
      },
      &now, &held);
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(seen, !c.error ? std::vector<FileState>{FileState::SameAsHeld} : std::vector<FileState>{});
  if (!c.error) {
    ASSERT_TRUE(now);
    EXPECT_EQ(now->stamp, version.stamp);
  }
}

const HeldCase kHeldCases[] = {
    {"SettledStampIsEnough", kOldBytes, true, false, 0},
    {"RacyStampWithSameBytes", kOldBytes, false, false, 0},
    {"RacyStampWithOtherBytesOfTheSameSize", std::string(kOldBytes.size(), 'x'), false, false, profile::Attempt::Changed()},
    {"OtherStamp", kOldBytes, true, true, profile::Attempt::Changed()},
    {"OnlyTheChangeTimeTells", std::string(kOldBytes.size(), 'x'), true, false, profile::Attempt::Changed(), true},
};

INSTANTIATE_TEST_SUITE_P(All, HeldTest, ::testing::ValuesIn(kHeldCases),
                         [](const auto& info) { return info.param.name; });

// A stamp stands for its bytes only once a step of the file system's clock lies between its times and the
// moment the bytes were taken. Whole-second times may come from a two-second clock (FAT, exFAT).
struct SettledCase {
  std::string name;
  std::int64_t modifiedNs;
  std::int64_t changedNs;
  std::int64_t takenNs;
  bool settled;
};

void PrintTo(const SettledCase& c, std::ostream* out) { *out << c.name; }

class SettledTest : public ::testing::TestWithParam<SettledCase> {};

TEST_P(SettledTest, WaitsOutTheClockStep) {
  const SettledCase& c = GetParam();
  EXPECT_EQ(profile::IsSettled({{1, 2, 3, c.modifiedNs, c.changedNs}, c.takenNs}), c.settled);
}

constexpr std::int64_t kSecond = 1'000'000'000;
const SettledCase kSettledCases[] = {
    {"WholeSecondsWithinTwoSeconds", 10 * kSecond, 10 * kSecond, 11 * kSecond + kSecond / 2, false},
    {"WholeSecondsTwoSecondsOn", 10 * kSecond, 10 * kSecond, 12 * kSecond, true},
    {"ChangeTimeCountsToo", 10 * kSecond, 13 * kSecond, 14 * kSecond, false},
    {"NanosecondsJustNow", 10 * kSecond + 123'456'789, 10 * kSecond + 123'456'789, 10 * kSecond + 123'456'790, false},
    {"NanosecondsAMomentOn", 10 * kSecond + 123'456'789, 10 * kSecond + 123'456'789, 10 * kSecond + 323'456'789, true},
    {"TakenBeforeTheChange", 10 * kSecond + 1, 10 * kSecond + 1, 9 * kSecond, false},
};

INSTANTIATE_TEST_SUITE_P(All, SettledTest, ::testing::ValuesIn(kSettledCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(FileStoreTest, HeldVersionOfAMissingFileIsChanged) {
  const profile::HeldVersion held{FileVersion{}, kOldBytes};
  int asked = 0;
  EXPECT_EQ(profile::RewriteFileOnce(
                Ini(),
                [&](const Snapshot& current) {
                  ++asked;
                  return NewBytes::Replacing(current.bytes, kNewBytes);
                },
                nullptr, &held),
            profile::Attempt::Changed());
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(std::filesystem::exists(Ini()));
}

TEST_F(FileStoreTest, WritesThroughSymlinkChainAndKeepsLinks) {
  MakeFolder(In("cfg"), 0755);
  MakeFolder(In("shared"), 0755);
  WriteBytes(In("shared/real.ini"), kOldBytes, 0600);
  Link("cfg/TOOLS.INI", Ini());
  Link("../shared/real.ini", In("cfg/TOOLS.INI"));  // relative to the link's own folder
  ASSERT_EQ(RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr), 0);
  EXPECT_EQ(std::filesystem::read_symlink(Ini()), "cfg/TOOLS.INI");
  EXPECT_EQ(std::filesystem::read_symlink(In("cfg/TOOLS.INI")), "../shared/real.ini");
  EXPECT_EQ(Escaped(ReadBytes(In("shared/real.ini"))), Escaped(kNewBytes));
  EXPECT_EQ(Lstat(In("shared/real.ini")).st_mode & 07777, 0600u);
  EXPECT_FALSE(HasTempFile(folder_));
}

TEST_F(FileStoreTest, DanglingSymlinkCreatesItsTarget) {
  MakeFolder(In("shared"), 0755);
  Link("shared/real.ini", Ini());
  ASSERT_EQ(RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr), 0);
  EXPECT_EQ(std::filesystem::read_symlink(Ini()), "shared/real.ini");
  EXPECT_EQ(Escaped(ReadBytes(In("shared/real.ini"))), Escaped(kNewBytes));
}

// Decision: a hard-linked file is replaced, so the path we were given gets the update and the other name
// keeps the old bytes.
TEST_F(FileStoreTest, SplitsHardLink) {
  WriteBytes(Ini(), kOldBytes);
  Require(::link(Ini().c_str(), In("other.ini").c_str()) == 0, "link");
  ASSERT_EQ(RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr), 0);
  EXPECT_EQ(Escaped(ReadBytes(Ini())), Escaped(kNewBytes));
  EXPECT_EQ(Escaped(ReadBytes(In("other.ini"))), Escaped(kOldBytes));
  EXPECT_EQ(Lstat(Ini()).st_nlink, 1u);
  EXPECT_EQ(Lstat(In("other.ini")).st_nlink, 1u);
}

TEST_F(FileStoreTest, UnprivilegedOwnerCanRewrite) {
  MakeFolder(In("d"), 0755, Unprivileged(), UnprivilegedGroup());
  WriteBytes(In("d/TOOLS.INI"), kOldBytes, 0640);
  Own(In("d/TOOLS.INI"), Unprivileged(), UnprivilegedGroup());
  EXPECT_EQ(AsNobody([&] { return RewriteFile(In("d/TOOLS.INI"), WriteBytesOf(kNewBytes), nullptr); }), 0);
  EXPECT_EQ(Escaped(ReadBytes(In("d/TOOLS.INI"))), Escaped(kNewBytes));
  EXPECT_EQ(Lstat(In("d/TOOLS.INI")).st_mode & 07777, 0640u);
}

// An ACL as the kernel stores it in system.posix_acl_*: version 2, then {tag, permissions, id} entries.
struct AclEntry {
  std::uint16_t tag, permissions;
  std::uint32_t id;
};
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;

std::string AclBytes(std::initializer_list<AclEntry> entries) {
  const std::uint32_t version = 2;
  std::string bytes(reinterpret_cast<const char*>(&version), sizeof version);
  for (const AclEntry& entry : entries) bytes.append(reinterpret_cast<const char*>(&entry), sizeof entry);
  return bytes;
}

std::string Attribute(const std::string& path, const char* name) {
  std::string value(256, '\0');
  const ssize_t size = ::getxattr(path.c_str(), name, value.data(), value.size());
  return size < 0 ? std::string("error ") + strerrorname_np(errno) : value.substr(0, size);
}

// Sets an attribute for a test; false when the file system or our privileges do not allow it.
bool TrySetAttribute(const std::string& path, const char* name, const std::string& value) {
  if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0) return true;
  Require(errno == ENOTSUP || errno == EPERM || errno == EOPNOTSUPP, std::string("setxattr ") + name);
  return false;
}

TEST_F(FileStoreTest, CopiesAclAndUserAttributes) {
  WriteBytes(Ini(), kOldBytes, 0640);
  if (!TrySetAttribute(Ini(), "user.note", "keep")) GTEST_SKIP() << "no user.* attributes on this file system";
  const std::string acl = AclBytes({{kUserObj, 6, ~0u}, {kUser, 6, testsupport::kNobody}, {kGroupObj, 4, ~0u}, {kMask, 6, ~0u},
                                    {kOther, 0, ~0u}});
  if (!TrySetAttribute(Ini(), "system.posix_acl_access", acl)) GTEST_SKIP() << "no ACLs on this file system";
  const std::string aclBefore = Attribute(Ini(), "system.posix_acl_access");
  const mode_t modeBefore = Lstat(Ini()).st_mode;
  ASSERT_EQ(RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr), 0);
  EXPECT_EQ(Attribute(Ini(), "user.note"), "keep");
  EXPECT_EQ(Escaped(Attribute(Ini(), "system.posix_acl_access")), Escaped(aclBefore));
  EXPECT_EQ(Lstat(Ini()).st_mode, modeBefore);
}

// A new file in a folder with a default ACL inherits it; the original had no ACL, so neither may the new
// file: the inherited entry would let nobody write a file that only its owner and group may write.
TEST_F(FileStoreTest, NewFileGetsNoAclTheOriginalLacked) {
  if (!IsRoot()) GTEST_SKIP() << kNeedsRoot;
  WriteBytes(Ini(), kOldBytes, 0660);
  const std::string inherited = AclBytes({{kUserObj, 7, ~0u}, {kUser, 6, testsupport::kNobody}, {kGroupObj, 5, ~0u},
                                          {kMask, 7, ~0u}, {kOther, 5, ~0u}});
  if (!TrySetAttribute(folder_, "system.posix_acl_default", inherited)) GTEST_SKIP() << "no ACLs on this file system";
  ASSERT_EQ(RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr), 0);
  EXPECT_EQ(Attribute(Ini(), "system.posix_acl_access"), "error ENODATA");
  EXPECT_EQ(Lstat(Ini()).st_mode & 07777, 0660u);
  EXPECT_EQ(AsNobody([&] {
              const int fd = ::open(Ini().c_str(), O_WRONLY | O_CLOEXEC);
              return fd < 0 ? errno : 0;
            }),
            EACCES);
}

int InodeFlags(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Require(fd >= 0, "open " + path);
  int flags = 0;
  const int result = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  ::close(fd);
  return result == 0 ? flags : -1;
}

// Sets or clears an inode flag; false when the file system or the kernel refuses.
bool SetInodeFlag(const std::string& path, int flag, bool on) {
  const int flags = InodeFlags(path);
  if (flags < 0) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int wanted = on ? flags | flag : flags & ~flag;
  const bool done = fd >= 0 && ::ioctl(fd, FS_IOC_SETFLAGS, &wanted) == 0;
  if (fd >= 0) ::close(fd);
  return done;
}

TEST_F(FileStoreTest, CopiesInodeFlags) {
  WriteBytes(Ini(), kOldBytes);
  const int fd = ::open(Ini().c_str(), O_RDONLY | O_CLOEXEC);
  Require(fd >= 0, "open");
  int flags = 0;
  const bool supported = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= FS_NODUMP_FL | FS_NOATIME_FL;
  const bool set = supported && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  if (!set) GTEST_SKIP() << "no-dump and no-atime flags not available here: " << std::strerror(errno);
  ASSERT_EQ(RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr), 0);
  EXPECT_EQ(InodeFlags(Ini()) & (FS_NODUMP_FL | FS_NOATIME_FL), FS_NODUMP_FL | FS_NOATIME_FL);
}

// A flag the original has but the new file cannot get stops the write: the file stays as it was.
TEST_F(FileStoreTest, FlagThatCannotBeCarriedOverStopsTheWrite) {
  WriteBytes(Ini(), kOldBytes);
  const int fd = ::open(Ini().c_str(), O_RDONLY | O_CLOEXEC);
  Require(fd >= 0, "open");
  int flags = 0;
  const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_NODUMP_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  ::close(fd);
  if (!set) GTEST_SKIP() << "the no-dump flag is not available here";
  profile::testing::ActiveSyscalls().ioctl = [](int target, unsigned long request, void* argument) {
    if (request == FS_IOC_SETFLAGS) {
      errno = EPERM;
      return -1;
    }
    return ::ioctl(target, request, argument);
  };
  const std::string before = Describe(folder_);
  EXPECT_EQ(RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr), EPERM);
  EXPECT_EQ(Describe(folder_), before);
}

// trusted.* and security.* can be read and set only with privileges; with them, they are kept like the rest.
TEST_F(FileStoreTest, CopiesPrivilegedAttributes) {
  if (!IsRoot()) GTEST_SKIP() << kNeedsRoot;
  WriteBytes(Ini(), kOldBytes);
  for (const char* name : {"trusted.note", "security.note"}) {
    if (!TrySetAttribute(Ini(), name, "keep")) GTEST_SKIP() << name << " cannot be set here";
  }
  ASSERT_EQ(RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr), 0);
  EXPECT_EQ(Attribute(Ini(), "trusted.note"), "keep");
  EXPECT_EQ(Attribute(Ini(), "security.note"), "keep");
}

// RewriteFile: what it refuses. Nothing in the folder may change.

// Who makes the write: the user running the tests (root or not), the unprivileged user, or the
// unprivileged user facing files of others, which only root can set up.
enum class User { Caller, Nobody, NobodyBesideOthers };

// Whether `rewrite` is asked for new bytes: only when the file could be read. The checks that refuse a
// write come after it, so that a write that changes nothing succeeds wherever the file can be read.
enum class Asked { Never, Once };

struct RefusalCase {
  std::string name;
  User user;
  std::function<void(const std::string& folder)> setup;  // creates `folder` with TOOLS.INI in it
  Errno error;
  Asked asked;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusalTest : public FileStoreTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, LeavesEverythingAsItWas) {
  const RefusalCase& c = GetParam();
  if (c.user == User::NobodyBesideOthers && !IsRoot()) GTEST_SKIP() << kNeedsRoot;
  const std::string folder = In("d");
  const std::string ini = folder + "/TOOLS.INI";
  c.setup(folder);
  const std::string before = Describe(folder);
  // Shared with the unprivileged child, which counts there.
  void* shared = ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  Require(shared != MAP_FAILED, "mmap");
  int& asked = *static_cast<int*>(shared);
  for (const std::string* bytes : {static_cast<const std::string*>(nullptr), &kNewBytes}) {
    SCOPED_TRACE(bytes ? "changing" : "changing nothing");
    asked = 0;
    auto call = [&] {
      return RewriteFile(
          ini,
          [&](const Snapshot& current) -> std::optional<NewBytes> {
            ++asked;
            if (!bytes) return std::nullopt;
            return NewBytes::Replacing(current.bytes, *bytes);
          },
          nullptr);
    };
    const Errno expected = !bytes && c.asked == Asked::Once ? 0 : c.error;
    EXPECT_EQ(c.user == User::Caller ? call() : AsNobody(call), expected);
    EXPECT_EQ(asked, c.asked == Asked::Once ? 1 : 0);
    EXPECT_EQ(Describe(folder), before);
  }
  ::munmap(shared, sizeof(int));
}

// A file of nobody's in a folder of nobody's.
void NobodysFile(const std::string& folder, mode_t mode) {
  MakeFolder(folder, 0755, Unprivileged(), UnprivilegedGroup());
  WriteBytes(folder + "/TOOLS.INI", kOldBytes, mode);
  Own(folder + "/TOOLS.INI", Unprivileged(), UnprivilegedGroup());
}

const RefusalCase kRefusals[] = {
    {"Directory", User::Caller,
     [](const std::string& d) {
       MakeFolder(d, 0755);
       MakeFolder(d + "/TOOLS.INI", 0755);
     },
     EISDIR, Asked::Never},
    {"Fifo", User::Caller,
     [](const std::string& d) {
       MakeFolder(d, 0755);
       Require(::mkfifo((d + "/TOOLS.INI").c_str(), 0644) == 0, "mkfifo");
     },
     EINVAL, Asked::Never},
    {"SymlinkLoop", User::Caller,
     [](const std::string& d) {
       MakeFolder(d, 0755);
       Link("TOOLS.INI", d + "/TOOLS.INI");
     },
     ELOOP, Asked::Never},
    {"ReadOnlyForRoot", User::Caller,
     [](const std::string& d) {
       MakeFolder(d, 0755);
       WriteBytes(d + "/TOOLS.INI", kOldBytes, 0444);
     },
     EACCES, Asked::Once},
    {"ReadOnlyFile", User::Nobody, [](const std::string& d) { NobodysFile(d, 0444); }, EACCES, Asked::Once},
    {"UnreadableFile", User::Nobody, [](const std::string& d) { NobodysFile(d, 0200); }, EACCES, Asked::Never},
    {"FolderNotWritable", User::Nobody,
     [](const std::string& d) {
       NobodysFile(d, 0644);
       Require(::chmod(d.c_str(), 0555) == 0, "chmod");
     },
     EACCES, Asked::Once},
    {"FolderNotReadable", User::Nobody,
     [](const std::string& d) {
       NobodysFile(d, 0644);
       Require(::chmod(d.c_str(), 0311) == 0, "chmod");
     },
     EACCES, Asked::Never},
    {"OthersFileInStickyFolder", User::NobodyBesideOthers,
     [](const std::string& d) {
       MakeFolder(d, 01777);
       WriteBytes(d + "/TOOLS.INI", kOldBytes, 0666);
     },
     EPERM, Asked::Once},
    {"OthersGroup", User::NobodyBesideOthers,
     [](const std::string& d) {
       MakeFolder(d, 0777);
       WriteBytes(d + "/TOOLS.INI", kOldBytes, 0666);
       Own(d + "/TOOLS.INI", testsupport::kNobody, 0);
     },
     EPERM, Asked::Once},
};

INSTANTIATE_TEST_SUITE_P(All, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

TEST_F(FileStoreTest, LockHeldPastTheWaitGivesEagain) {
  WriteBytes(Ini(), kOldBytes);
  const int holder = testsupport::HoldWriterLock(folder_);
  const std::string before = Describe(folder_);
  const std::chrono::milliseconds wait = profile::testing::LockTimeout();
  profile::testing::LockTimeout() = std::chrono::milliseconds(100);
  EXPECT_EQ(RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr), EAGAIN);
  profile::testing::LockTimeout() = wait;
  EXPECT_EQ(Describe(folder_), before);
  ::close(holder);
}

// Between our opening the lock file and locking it, its holder lets go and removes it, and another writer makes
// a new one and holds it: the file we lock then is nobody's lock. (A lock file we make is locked before it
// has its name.)
std::string raceFolder;
bool raced = false;
int thirdWriter = -1;

TEST_F(FileStoreTest, LockFileRemovedBeforeWeLockedItIsNotTheLock) {
  WriteBytes(Ini(), kOldBytes);
  WriteBytes(In(".TOOLS.INI.lock"), "", 0600);
  raceFolder = folder_;
  raced = false;
  profile::testing::ActiveSyscalls().flock = [](int fd, int operation) {
    if (!raced) {
      raced = true;
      Require(::unlink((raceFolder + "/.TOOLS.INI.lock").c_str()) == 0, "unlink");
      thirdWriter = testsupport::HoldWriterLock(raceFolder);
    }
    return ::flock(fd, operation);
  };
  const testsupport::LockTimeout wait(std::chrono::milliseconds(100));
  const Errno error = RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr);
  ::close(thirdWriter);
  ASSERT_TRUE(raced);
  EXPECT_EQ(error, EAGAIN) << std::strerror(error);
  EXPECT_EQ(Escaped(ReadBytes(Ini())), Escaped(kOldBytes));
}

// The lock file is there when we try to create it and gone when we open it: its holder has just let go.
TEST_F(FileStoreTest, LockFileGoneBetweenOurTwoOpensIsMadeAgain) {
  WriteBytes(Ini(), kOldBytes);
  WriteBytes(In(".TOOLS.INI.lock"), "", 0600);
  raceFolder = folder_;
  raced = false;
  profile::testing::ActiveSyscalls().openat = [](int folder, const char* name, int flags, mode_t mode) {
    if (!raced && std::string_view(name) == ".TOOLS.INI.lock" && (flags & O_CREAT) == 0) {
      raced = true;
      Require(::unlink((raceFolder + "/.TOOLS.INI.lock").c_str()) == 0, "unlink");
    }
    return ::openat(folder, name, flags, mode);
  };
  const Errno error = RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr);
  ASSERT_TRUE(raced);
  EXPECT_EQ(error, 0) << std::strerror(error);
  EXPECT_EQ(Escaped(ReadBytes(Ini())), Escaped(kNewBytes));
}

std::vector<std::pair<std::string, mode_t>> created;  // what a write created next to the file, and the mode
std::vector<std::string> renamedTo;                    // and the names it gave them

// A write makes its lock file and its temporary file under the names, and the lock with the mode, that the
// manual page's FILES and the README's glossary give.
TEST_F(FileStoreTest, FilesItMakesNextToTheFileAreTheOnesTheDocumentsName) {
  WriteBytes(Ini(), kOldBytes);
  created.clear();
  renamedTo.clear();
  profile::testing::Syscalls& table = profile::testing::ActiveSyscalls();
  table.openat = [](int folder, const char* name, int flags, mode_t mode) {
    if ((flags & O_CREAT) != 0) created.emplace_back(name, mode);
    return ::openat(folder, name, flags, mode);
  };
  table.renameat = [](int folder, const char* from, int toFolder, const char* to) {
    renamedTo.emplace_back(to);
    return ::renameat(folder, from, toFolder, to);
  };
  table.renameat2 = [](int folder, const char* from, int toFolder, const char* to, unsigned flags) {
    if (flags != RENAME_EXCHANGE) renamedTo.emplace_back(to);
    return ::renameat2(folder, from, toFolder, to, flags);
  };
  const ino_t replaced = Lstat(Ini()).st_ino;
  ASSERT_EQ(RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr), 0);
  ASSERT_EQ(created.size(), 2u);
  ASSERT_EQ(renamedTo.size(), 2u);
  const std::string temp = ".TOOLS.INI.tmp-";
  for (const auto& [name, mode] : created) {
    EXPECT_EQ(name.substr(0, temp.size()), temp);
    EXPECT_EQ(name.size(), temp.size() + 6) << name;
    EXPECT_TRUE(std::all_of(name.begin() + temp.size(), name.end(), ::isalnum)) << name;
    EXPECT_EQ(mode, 0600u);
  }
  EXPECT_EQ(renamedTo[0], ".TOOLS.INI.lock");
  EXPECT_EQ(renamedTo[1], created[1].first + "-" + std::to_string(Lstat(Ini()).st_ino) + "-" + std::to_string(replaced));
  const std::string manual = testsupport::DocText(PROJECT_SOURCE "/packaging/qvreg.1.in");
  for (const char* entry : {".TP .I .TOOLS.INI.lock ", "mode 0600", ".TP .I .TOOLS.INI.tmp\\-* "}) {
    EXPECT_NE(manual.find(entry), std::string::npos) << "qvreg.1.in: " << entry;
  }
  const std::string readme = testsupport::DocText(PROJECT_SOURCE "/README.md");
  for (const char* entry : {"`.TOOLS.INI.lock` (mode 0600", "`.TOOLS.INI.tmp-<6 letters>`",
                            "`.TOOLS.INI.tmp-<6 letters>-<inode>-<inode>`"}) {
    EXPECT_NE(readme.find(entry), std::string::npos) << "README.md: " << entry;
  }
}

// A file system that says the lock file is there to a rename and gone to an open, every time: the write
// fails after the wait rather than trying for ever, and leaves nothing behind.
TEST_F(FileStoreTest, LockFileThatIsThereAndGoneForEverFailsTheWrite) {
  WriteBytes(Ini(), kOldBytes);
  const std::string before = Describe(folder_);
  profile::testing::Syscalls& table = profile::testing::ActiveSyscalls();
  table.openat = [](int folder, const char* name, int flags, mode_t mode) {
    return std::string_view(name) == ".TOOLS.INI.lock" ? Fail(ENOENT) : ::openat(folder, name, flags, mode);
  };
  table.renameat2 = [](int folder, const char* from, int toFolder, const char* to, unsigned flags) {
    return std::string_view(to) == ".TOOLS.INI.lock" ? Fail(EEXIST) : ::renameat2(folder, from, toFolder, to, flags);
  };
  const testsupport::LockTimeout wait(std::chrono::milliseconds(100));
  EXPECT_EQ(RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr), EAGAIN);
  EXPECT_EQ(Describe(folder_), before);
}

// Another run publishing a large file holds the lock for seconds: that is waited for, not a failure.
TEST_F(FileStoreTest, WaitsForALockHeldForSeconds) {
  WriteBytes(Ini(), kOldBytes);
  const int holder = testsupport::HoldWriterLock(folder_);
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ::close(holder);
  });
  EXPECT_EQ(RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr), 0);
  release.join();
  EXPECT_EQ(Escaped(ReadBytes(Ini())), Escaped(kNewBytes));
  EXPECT_EQ(std::vector<std::string>(1, "TOOLS.INI"), NamesIn(folder_)) << "the lock file stays";
}

// Any process that can open a folder can flock it, and any that can read a file can flock that: neither
// may hold up a run of someone who can write them.
TEST_F(FileStoreTest, LocksOfProcessesThatCannotWriteHoldNothingUp) {
  if (!IsRoot()) GTEST_SKIP() << kNeedsRoot;
  WriteBytes(Ini(), kOldBytes, 0644);
  int ready[2];
  Require(::pipe(ready) == 0, "pipe");
  const pid_t holder = ::fork();
  Require(holder >= 0, "fork");
  if (holder == 0) {
    const bool dropped = ::setgroups(0, nullptr) == 0 &&
                         ::setresgid(testsupport::kNogroup, testsupport::kNogroup, testsupport::kNogroup) == 0 &&
                         ::setresuid(testsupport::kNobody, testsupport::kNobody, testsupport::kNobody) == 0;
    const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int file = ::open(Ini().c_str(), O_RDONLY | O_CLOEXEC);
    const int lock = ::open(In(".TOOLS.INI.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    const bool held = dropped && ::flock(folder, LOCK_EX) == 0 && ::flock(file, LOCK_EX) == 0 && lock < 0;
    ::write(ready[1], held ? "y" : "n", 1);
    ::pause();
    ::_exit(0);
  }
  char held = 0;
  Require(::read(ready[0], &held, 1) == 1, "read");
  const std::chrono::milliseconds wait = profile::testing::LockTimeout();
  profile::testing::LockTimeout() = std::chrono::milliseconds(300);
  const Errno error = RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr);
  profile::testing::LockTimeout() = wait;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(held, 'y') << "nobody could not take the locks it can take";
  EXPECT_EQ(error, 0) << std::strerror(error);
  EXPECT_EQ(Escaped(ReadBytes(Ini())), Escaped(kNewBytes));
}

// While our write holds the lock, someone removes its file by hand and another writer makes a new one and
// holds it: our release leaves that lock file alone.
int FsyncThenAnotherLockFile(int fd) {
  if (!IsFolder(fd) && thirdWriter < 0) {
    Require(::unlink((raceFolder + "/.TOOLS.INI.lock").c_str()) == 0, "unlink");
    thirdWriter = testsupport::HoldWriterLock(raceFolder);
  }
  return ::fsync(fd);
}

TEST_F(FileStoreTest, ReleaseRemovesOnlyTheLockFileItHolds) {
  WriteBytes(Ini(), kOldBytes);
  raceFolder = folder_;
  thirdWriter = -1;
  profile::testing::ActiveSyscalls().fsync = FsyncThenAnotherLockFile;
  const Errno error = RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr);
  profile::testing::ActiveSyscalls() = saved_;
  const bool stays = std::filesystem::exists(In(".TOOLS.INI.lock"));
  ::close(thirdWriter);
  EXPECT_EQ(error, 0) << std::strerror(error);
  EXPECT_TRUE(stays) << "removed the lock file of another writer";
}

// A lock file that we may not open (an earlier build made lock files that only their maker could open) is no
// lock we can wait for, and not ours to remove: the write is refused at once, and nothing changes.
TEST_F(FileStoreTest, LockFileWeMayNotOpenRefusesTheWriteAtOnce) {
  if (!IsRoot()) GTEST_SKIP() << kNeedsRoot;
  const std::string folder = In("d");
  NobodysFile(folder, 0644);
  WriteBytes(folder + "/.TOOLS.INI.lock", "", 0600);
  const std::string before = Describe(folder);
  const auto start = std::chrono::steady_clock::now();
  const Errno error =
      AsNobody([&] { return RewriteFile(folder + "/TOOLS.INI", WriteBytesOf(kNewBytes), nullptr); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(error, EACCES);
  EXPECT_EQ(Describe(folder), before);
}

// Our writers' lock holds by construction: the kernel's lock on an open file decides, whatever namespace a
// run is in and whatever /proc shows, and only a run that holds the lock removes its file.

// A run of `user` killed while it holds our lock on `ini`: it leaves the lock file as the store makes it.
void CrashHoldingTheLock(const std::string& ini, uid_t user, gid_t group) {
  As(user, group, [&] { return RewriteFile(ini, [](const Snapshot&) -> std::optional<NewBytes> { ::_exit(0); }); });
}

struct CrashCase {
  std::string name;
  mode_t folderMode;
  uid_t folderOwner;
  uid_t crashed;  // whose run was killed holding the lock
  uid_t next;     // whose run comes next, on a file of its own
  bool lockFileStays;  // the next run may not remove it: a sticky folder, and the file another's
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

constexpr uid_t kRoot = 0;
constexpr uid_t kDaemon = 1;  // a second unprivileged user

gid_t GroupOf(uid_t user) { return user == testsupport::kNobody ? testsupport::kNogroup : user; }

class CrashedLockTest : public FileStoreTest, public ::testing::WithParamInterface<CrashCase> {};

// An installer run with sudo in a user's folder, killed, then the user's own runs; a shared folder.
TEST_P(CrashedLockTest, StopsNoLaterRunOfAnyUser) {
  if (!IsRoot()) GTEST_SKIP() << kNeedsRoot;
  const CrashCase& c = GetParam();
  const std::string folder = In("d");
  const std::string ini = folder + "/TOOLS.INI";
  MakeFolder(folder, c.folderMode, c.folderOwner, GroupOf(c.folderOwner));
  WriteBytes(ini, kOldBytes, 0666);
  Own(ini, c.next, GroupOf(c.next));
  CrashHoldingTheLock(ini, c.crashed, GroupOf(c.crashed));
  ASSERT_TRUE(std::filesystem::exists(folder + "/.TOOLS.INI.lock"));
  const std::chrono::milliseconds wait = profile::testing::LockTimeout();
  profile::testing::LockTimeout() = std::chrono::seconds(2);
  const Errno error = As(c.next, GroupOf(c.next), [&] { return RewriteFile(ini, WriteBytesOf(kNewBytes)); });
  profile::testing::LockTimeout() = wait;
  EXPECT_EQ(error, 0) << std::strerror(error);
  EXPECT_EQ(Escaped(ReadBytes(ini)), Escaped(kNewBytes));
  std::vector<std::string> names = {"TOOLS.INI"};
  if (c.lockFileStays) names.insert(names.begin(), ".TOOLS.INI.lock");
  EXPECT_EQ(NamesIn(folder), names);
}

INSTANTIATE_TEST_SUITE_P(All, CrashedLockTest,
                         ::testing::Values(CrashCase{"RootInAUsersFolder", 0755, testsupport::kNobody, kRoot,
                                                     testsupport::kNobody, false},
                                           CrashCase{"UserInItsOwnFolderThenRoot", 0755, testsupport::kNobody,
                                                     testsupport::kNobody, kRoot, false},
                                           CrashCase{"UserInASharedFolderThenAnother", 0777, kRoot,
                                                     testsupport::kNobody, kDaemon, false},
                                           CrashCase{"RootInAStickyFolderThenAUser", 01777, kRoot, kRoot,
                                                     testsupport::kNobody, true}),
                         [](const auto& info) { return info.param.name; });

// What a run in other namespaces sees of the kernel's locks: its own /proc of a PID namespace of its own (a
// container, `unshare -p --mount-proc`), or an empty /proc.
enum class ProcView { OwnPidNamespace, Empty };

// Runs `call` as nobody in a PID and mount namespace of its own, /proc as `view` has it.
Errno AsNobodyElsewhere(ProcView view, const std::function<Errno()>& call) {
  return As(kRoot, 0, [&]() -> Errno {
    if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) return 200;
    const pid_t inner = ::fork();  // the first process of the new PID namespace
    if (inner < 0) return 201;
    if (inner == 0) {
      const bool mounted = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           (view == ProcView::Empty ? ::mount("empty", "/proc", "tmpfs", 0, nullptr)
                                                    : ::mount("proc", "/proc", "proc", 0, nullptr)) == 0;
      if (!mounted) ::_exit(202);
      ::_exit(AsNobody(call));
    }
    int status = 0;
    if (::waitpid(inner, &status, 0) != inner) return 203;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 204;
  });
}

// A root run that holds the lock in nobody's folder; nobody's run, in a container of its own, waits for it
// and never takes it away.
TEST_F(FileStoreTest, LiveLockHoldsARunInAnotherPidNamespace) {
  if (!IsRoot()) GTEST_SKIP() << kNeedsRoot;
  const std::string folder = In("d");
  const std::string ini = folder + "/TOOLS.INI";
  NobodysFile(folder, 0644);
  int ready[2];
  Require(::pipe(ready) == 0, "pipe");
  const pid_t holder = ::fork();
  Require(holder >= 0, "fork");
  if (holder == 0) {
    const std::string root = "root";
    ::_exit(RewriteFile(ini, [&](const Snapshot& current) {
      ::write(ready[1], "y", 1);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      return NewBytes::Replacing(current.bytes, root);
    }));
  }
  char held = 0;
  Require(::read(ready[0], &held, 1) == 1, "read");
  const std::chrono::milliseconds wait = profile::testing::LockTimeout();
  profile::testing::LockTimeout() = std::chrono::milliseconds(300);
  const Errno error = AsNobodyElsewhere(ProcView::OwnPidNamespace, [&] { return RewriteFile(ini, WriteBytesOf(kNewBytes)); });
  profile::testing::LockTimeout() = wait;
  int status = 0;
  Require(::waitpid(holder, &status, 0) == holder, "waitpid");
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_NE(error, 200) << "no namespaces here";
  EXPECT_EQ(error, EAGAIN) << std::strerror(error);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadBytes(ini), "root");
  EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"TOOLS.INI"});
}

// Where /proc shows nothing at all, a lock file that a crashed root run left stops nobody's run no more than
// anywhere else.
TEST_F(FileStoreTest, CrashedRunsLockStopsNoRunWhereProcIsEmpty) {
  if (!IsRoot()) GTEST_SKIP() << kNeedsRoot;
  const std::string folder = In("d");
  const std::string ini = folder + "/TOOLS.INI";
  NobodysFile(folder, 0644);
  CrashHoldingTheLock(ini, kRoot, 0);
  const std::chrono::milliseconds wait = profile::testing::LockTimeout();
  profile::testing::LockTimeout() = std::chrono::seconds(2);
  const Errno error = AsNobodyElsewhere(ProcView::Empty, [&] { return RewriteFile(ini, WriteBytesOf(kNewBytes)); });
  profile::testing::LockTimeout() = wait;
  ASSERT_NE(error, 200) << "no namespaces here";
  EXPECT_EQ(error, 0) << std::strerror(error);
  EXPECT_EQ(Escaped(ReadBytes(ini)), Escaped(kNewBytes));
  EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"TOOLS.INI"});
}

// Leftovers of crashed runs

// The names our writers give what they make say what it can be (TempName, ExchangeName): a sweep removes
// what it can prove is ours, whoever ran it, and nothing else: not another spelling's, not a folder or a link,
// not a save of another program that an exchange brought out while the name holds something newer.
std::string NamedForExchange(const std::string& path, const std::string& letters, bool replaced) {
  const std::string temp = path + "/.TOOLS.INI.tmp-" + letters;
  WriteBytes(temp, "exchanged");
  const std::string ino = std::to_string(Lstat(temp).st_ino);
  const std::string named = temp + (replaced ? "-7-" + ino : "-" + ino + "-7");
  Require(::rename(temp.c_str(), named.c_str()) == 0, "rename");
  return named.substr(path.size() + 1);
}

TEST_F(FileStoreTest, SweepRemovesWhatItCanProveIsOurs) {
  WriteBytes(Ini(), kOldBytes);
  std::vector<std::string> removed = {".TOOLS.INI.tmp-abcdef", ".TOOLS.INI.tmp-A1b2C3",
                                      NamedForExchange(folder_, "Ours00", false),
                                      NamedForExchange(folder_, "Replcd", true)};
  const std::vector<std::string> kept = {
      ".TOOLS.INI.tmp-abcde",      ".TOOLS.INI.tmp-abcdefg",    ".TOOLS.INI.tmp-abc-ef",    ".TOOLS.INI.tmp-abcd_f",
      ".TOOLS.INI.tmp-abcdef-1",   ".TOOLS.INI.tmp-abcdef-1-2-3", ".TOOLS.INI.tmp-abcdef--1-2", ".OTHER.INI.tmp-abcdef",
      "TOOLS.INI.tmp-abcdef",      ".tools.ini.tmp-abcdef",     ".TOOLS.INI.tmp-folder",    ".TOOLS.INI.tmp-linkss",
      ".TOOLS.INI.tmp-theirs-1-2"};  // a save brought out, the name since saved over by another
  for (const std::string& name : removed) {
    if (!std::filesystem::exists(In(name))) WriteBytes(In(name), "partial");
  }
  for (const std::string& name : kept) WriteBytes(In(name), "keep");
  if (IsRoot()) {  // a leftover of another user's run, even one killed after it gave the file away
    removed.push_back(".TOOLS.INI.tmp-nobody");
    WriteBytes(In(removed.back()), "partial");
    Own(In(removed.back()), testsupport::kNobody, testsupport::kNogroup);
  }
  Require(::unlink(In(".TOOLS.INI.tmp-folder").c_str()) == 0, "unlink");
  MakeFolder(In(".TOOLS.INI.tmp-folder"), 0755);
  Require(::unlink(In(".TOOLS.INI.tmp-linkss").c_str()) == 0, "unlink");
  Link("TOOLS.INI", In(".TOOLS.INI.tmp-linkss"));

  ASSERT_EQ(RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr), 0);
  for (const std::string& name : removed) EXPECT_FALSE(std::filesystem::exists(In(name))) << name;
  for (const std::string& name : kept) {
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(In(name)))) << name;
  }
}

// A leftover that cannot be removed (a file system error, an immutable file) stays, and stops nothing.
TEST_F(FileStoreTest, LeftoverThatCannotBeRemovedStopsNothing) {
  WriteBytes(Ini(), kOldBytes);
  WriteBytes(In(".TOOLS.INI.lock"), "", 0600);
  WriteBytes(In(".TOOLS.INI.tmp-abcdef"), "partial");
  profile::testing::ActiveSyscalls().unlinkat = [](int folder, const char* name, int flags) {
    return std::string_view(name) == ".TOOLS.INI.tmp-abcdef" ? Fail(EPERM) : ::unlinkat(folder, name, flags);
  };
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(RewriteFile(Ini(), WriteBytesOf(run == 0 ? kNewBytes : kOldBytes), nullptr), 0);
    WriteBytes(In(".TOOLS.INI.lock"), "", 0600);  // crashed again
  }
  Require(::unlink(In(".TOOLS.INI.lock").c_str()) == 0, "unlink");
  EXPECT_EQ(Escaped(ReadBytes(Ini())), Escaped(kOldBytes));
  EXPECT_EQ(NamesIn(folder_), (std::vector<std::string>{".TOOLS.INI.tmp-abcdef", "TOOLS.INI"}));
}

// Faults injected through the syscall table

int tempSyncs = 0;

enum class After { Old, New };

struct FaultCase {
  std::string name;
  bool exists;  // whether TOOLS.INI exists before
  void (*install)(profile::testing::Syscalls&);
  Errno error;
  After after;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FaultTest : public FileStoreTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, LeavesOldOrNewFileAndNoTemp) {
  const FaultCase& c = GetParam();
  if (c.exists) WriteBytes(Ini(), kOldBytes);
  tempSyncs = 0;
  c.install(profile::testing::ActiveSyscalls());
  const Errno error = RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr);
  profile::testing::ActiveSyscalls() = saved_;
  EXPECT_EQ(error, c.error);
  const bool exists = std::filesystem::exists(Ini());
  if (c.after == After::New) {
    EXPECT_EQ(Escaped(ReadBytes(Ini())), Escaped(kNewBytes));
  } else if (c.exists) {
    EXPECT_EQ(Escaped(ReadBytes(Ini())), Escaped(kOldBytes));
  } else {
    EXPECT_FALSE(exists);
  }
  EXPECT_FALSE(HasTempFile(folder_));
  EXPECT_LE(tempSyncs, 1) << "a failed fsync must not be retried";
}

const FaultCase kFaults[] = {
    {"CreateTempEnospc", true,
     [](profile::testing::Syscalls& s) {
       s.openat = [](int folder, const char* name, int flags, mode_t mode) {
         return flags & O_CREAT ? Fail(ENOSPC) : ::openat(folder, name, flags, mode);
       };
     },
     ENOSPC, After::Old},
    {"FchownEperm", true,
     [](profile::testing::Syscalls& s) {
       s.fstat = [](int fd, struct stat* st) {  // a temp that seems to belong to someone else
         const int r = ::fstat(fd, st);
         if (IsTemp(fd)) st->st_uid = 12345;
         return r;
       };
       s.fchown = [](int, uid_t, gid_t) { return Fail(EPERM); };
     },
     EPERM, After::Old},
    {"FchmodEperm", true, [](profile::testing::Syscalls& s) { s.fchmod = [](int, mode_t) { return Fail(EPERM); }; },
     EPERM, After::Old},
    {"WriteEnospc", true,
     [](profile::testing::Syscalls& s) { s.write = [](int, const void*, size_t) -> ssize_t { return Fail(ENOSPC); }; },
     ENOSPC, After::Old},
    {"DiskFullAfterOneByte", true,
     [](profile::testing::Syscalls& s) {
       s.write = [](int fd, const void* b, size_t) -> ssize_t {
         return ::lseek(fd, 0, SEEK_CUR) == 0 ? ::write(fd, b, 1) : Fail(ENOSPC);
       };
     },
     ENOSPC, After::Old},
    {"FsyncTempEio", true,
     [](profile::testing::Syscalls& s) {
       s.fsync = [](int fd) {
         if (IsFolder(fd)) return ::fsync(fd);
         ++tempSyncs;
         return Fail(EIO);
       };
     },
     EIO, After::Old},
    {"CloseTempEio", true,
     [](profile::testing::Syscalls& s) {
       s.close = [](int fd) {
         const bool temp = IsTemp(fd);
         const int r = ::close(fd);  // Linux frees the descriptor even when close reports an error
         return temp ? Fail(EIO) : r;
       };
     },
     EIO, After::Old},
    {"RenameExdev", true,
     [](profile::testing::Syscalls& s) {
       s.renameat2 = [](int, const char*, int, const char*, unsigned) { return Fail(EXDEV); };
     },
     EXDEV, After::Old},
    {"RenameNoReplaceEio", false,
     [](profile::testing::Syscalls& s) {
       s.renameat2 = [](int, const char*, int, const char*, unsigned) { return Fail(EIO); };
     },
     EIO, After::Old},
    {"ExchangeDoneButReportedEio", true,
     [](profile::testing::Syscalls& s) {
       s.renameat2 = [](int fd, const char* from, int tfd, const char* to, unsigned flags) {
         const int renamed = ::renameat2(fd, from, tfd, to, flags);
         return OntoTheFile(to) ? Fail(EIO) : renamed;
       };
     },
     0, After::New},
    {"NoExchangeRenameDoneButReportedEio", true,  // NFS
     [](profile::testing::Syscalls& s) {
       s.renameat2 = [](int, const char*, int, const char*, unsigned) { return Fail(EINVAL); };
       s.renameat = [](int fd, const char* from, int tfd, const char* to) {
         const int renamed = ::renameat(fd, from, tfd, to);
         return OntoTheFile(to) ? Fail(EIO) : renamed;
       };
     },
     0, After::New},
    {"NoReplaceUnsupportedFallsBackToLink", false,
     [](profile::testing::Syscalls& s) {
       s.renameat2 = [](int, const char*, int, const char*, unsigned) { return Fail(EINVAL); };
     },
     0, After::New},
    {"NoReplaceNorLinksFallsBackToCheckedRename", false,  // exFAT through FUSE
     [](profile::testing::Syscalls& s) {
       s.renameat2 = [](int, const char*, int, const char*, unsigned) { return Fail(EINVAL); };
       s.linkat = [](int, const char*, int, const char*, int) { return Fail(EPERM); };
     },
     0, After::New},
    {"NoInodeFlagsHere", true,  // NTFS through FUSE answers EINVAL
     [](profile::testing::Syscalls& s) { s.ioctl = [](int, unsigned long, void*) { return Fail(EINVAL); }; },
     0, After::New},
    {"ModeTakenWithoutAWord", true,
     [](profile::testing::Syscalls& s) { s.fchmod = [](int, mode_t) { return 0; }; },
     EPERM, After::Old},
    {"FlagDroppedWithoutAWord", true,
     [](profile::testing::Syscalls& s) {
       s.ioctl = [](int fd, unsigned long request, void* argument) {
         if (request == FS_IOC_SETFLAGS) return 0;  // taken, and not kept
         const int result = ::ioctl(fd, request, argument);
         if (request == FS_IOC_GETFLAGS && !IsTemp(fd) && !IsFolder(fd)) *static_cast<int*>(argument) |= FS_NOCOMP_FL;
         return result;
       };
     },
     EPERM, After::Old},
    {"FsyncFolderEinvalIgnored", true,
     [](profile::testing::Syscalls& s) { s.fsync = [](int fd) { return IsFolder(fd) ? Fail(EINVAL) : ::fsync(fd); }; },
     0, After::New},
    {"FsyncFolderEioReportedAfterRename", true,
     [](profile::testing::Syscalls& s) { s.fsync = [](int fd) { return IsFolder(fd) ? Fail(EIO) : ::fsync(fd); }; },
     EIO, After::New},
};

INSTANTIATE_TEST_SUITE_P(All, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return info.param.name; });

TEST_F(FileStoreTest, ShortAndInterruptedWritesStillWriteEveryByte) {
  WriteBytes(Ini(), kOldBytes);
  std::string big;
  for (int i = 0; i < 3000; ++i) big += static_cast<char>(i * 7);
  profile::testing::ActiveSyscalls().write = [](int fd, const void* bytes, size_t) -> ssize_t {
    static int calls = 0;
    return ++calls % 3 == 0 ? Fail(EINTR) : ::write(fd, bytes, 1);
  };
  ASSERT_EQ(RewriteFile(Ini(), WriteBytesOf(big), nullptr), 0);
  EXPECT_EQ(ReadBytes(Ini()), big);
}

// The order that only a power loss could otherwise check: lock, temp flushed before the exchange, folder
// flushed after it, and only then the old file removed, its lease let go, the lock's file removed and the
// lock released.
std::vector<std::string> recordedCalls;

TEST_F(FileStoreTest, FlushesTempBeforeRenameAndFolderAfter) {
  WriteBytes(Ini(), kOldBytes);
  recordedCalls.clear();
  profile::testing::Syscalls& s = profile::testing::ActiveSyscalls();
  s.flock = [](int fd, int operation) {
    recordedCalls.push_back(operation == LOCK_UN ? "unlock" : "lock");
    return ::flock(fd, operation);
  };
  s.openat = [](int folder, const char* name, int flags, mode_t mode) {
    if (flags & O_CREAT) recordedCalls.push_back("create temp");
    return ::openat(folder, name, flags, mode);
  };
  s.renameat = [](int folder, const char* from, int toFolder, const char* to) {
    recordedCalls.push_back("name temp");
    return ::renameat(folder, from, toFolder, to);
  };
  s.unlinkat = [](int folder, const char* name, int flags) {
    recordedCalls.push_back(std::string_view(name).ends_with(".lock") ? "remove lock" : "remove");
    return ::unlinkat(folder, name, flags);
  };
  s.write = [](int fd, const void* bytes, size_t size) {
    recordedCalls.push_back("write");
    return ::write(fd, bytes, size);
  };
  s.fsync = [](int fd) {
    recordedCalls.push_back(IsFolder(fd) ? "fsync folder" : "fsync temp");
    return ::fsync(fd);
  };
  s.close = [](int fd) {
    // The temporary file is the one we write; the old file, once the exchange gave it the temporary name, is
    // the one we only read.
    if (IsTemp(fd)) recordedCalls.push_back((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY ? "close temp" : "close old");
    if (testsupport::FdPath(fd).find(".TOOLS.INI.lock") != std::string::npos) recordedCalls.push_back("close lock");
    return ::close(fd);
  };
  s.renameat2 = [](int folder, const char* from, int toFolder, const char* to, unsigned flags) {
    recordedCalls.push_back(flags == RENAME_EXCHANGE ? "exchange" : std::string_view(to).ends_with(".lock") ? "name lock" : "rename");
    return ::renameat2(folder, from, toFolder, to, flags);
  };
  ASSERT_EQ(RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr), 0);
  const std::vector<std::string> expected = {"create temp", "lock",        "name lock",  "create temp", "write",
                                             "fsync temp",  "close temp",  "name temp",  "exchange",    "fsync folder",
                                             "remove",      "close old",   "remove lock", "close lock"};
  EXPECT_EQ(recordedCalls, expected);
}

// Writers that do not take our lock

std::string foreignTarget;
int foreignWrites = 0;
int foreignLimit = 0;

// Rewrites TOOLS.INI in place, as a writer that takes no lock would, while our temp is being flushed.
int FsyncWithForeignWriter(int fd) {
  if (!IsFolder(fd) && foreignWrites < foreignLimit) {
    ++foreignWrites;
    const std::string text = "foreign" + std::string(foreignWrites, '!');
    const int target = ::open(foreignTarget.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (target < 0 || ::write(target, text.data(), text.size()) < 0 || ::close(target) != 0) return Fail(EIO);
  }
  return ::fsync(fd);
}

// The writer here runs in our own thread, between our calls; with a read lease its open would wait for us
// to let go, which we never would. So these cases are the file's times and bytes at work, as for a run that
// gets no lease; the lease has its own cases below.
class ForeignWriterTest : public FileStoreTest {
 protected:
  void SetUp() override {
    FileStoreTest::SetUp();
    WriteBytes(Ini(), "mine");
    foreignTarget = Ini();
    foreignWrites = 0;
    testsupport::WithoutLeases(profile::testing::ActiveSyscalls());
    profile::testing::ActiveSyscalls().fsync = FsyncWithForeignWriter;
  }

  testsupport::QuietPeriod quiet_{std::chrono::milliseconds(0)};
};

profile::Rewrite AppendPlus(int& calls) {
  return [&calls, next = std::string()](const Snapshot& current) mutable {
    ++calls;
    next = current.bytes + "+";
    return NewBytes{next, current.bytes.size(), 1, {}};
  };
}

TEST_F(ForeignWriterTest, ChangeBeforeRenameIsReadAgain) {
  foreignLimit = 1;
  int calls = 0;
  ASSERT_EQ(RewriteFile(Ini(), AppendPlus(calls), nullptr), 0);
  EXPECT_EQ(ReadBytes(Ini()), "foreign!+");
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(HasTempFile(folder_));
}

// The caller holds a version whose stamp is settled, so the file under the lock is taken for it by its stamp;
// another program then rewrites it before our exchange, at another size or at the same size within a second
// of a file system that keeps whole seconds, where the stamp cannot tell. Without a lease the bytes do.
int FsyncWithSameSizeRewrite(int fd);

TEST_F(ForeignWriterTest, HeldVersionChangedBeforeTheRenameIsNotPublished) {
  for (const bool sameSize : {false, true}) {
    SCOPED_TRACE(sameSize ? "same size" : "another size");
    testsupport::StartOfASecond();
    WriteBytes(Ini(), "mine");
    foreignWrites = 0;
    foreignLimit = 1;
    profile::testing::Syscalls& table = profile::testing::ActiveSyscalls();
    table.fsync = sameSize ? FsyncWithSameSizeRewrite : FsyncWithForeignWriter;
    if (sameSize) testsupport::KeepWholeSeconds(table);
    struct stat status;
    Require(table.fstatat(AT_FDCWD, Ini().c_str(), &status, 0) == 0, "stat");
    const profile::HeldVersion held{{StampOf(status), StampOf(status).changedNs + 10'000'000'000}, "mine"};
    std::vector<FileState> seen;
    std::string next;
    auto rewrite = [&](const Snapshot& current) -> std::optional<NewBytes> {
      seen.push_back(current.state);
      next = "mine+";
      return NewBytes{next, 4, 1, {}};
    };
    EXPECT_EQ(profile::RewriteFileOnce(Ini(), rewrite, nullptr, &held), profile::Attempt::Changed());
    EXPECT_EQ(ReadBytes(Ini()), sameSize ? "MINE" : "foreign!");
    EXPECT_EQ(seen, std::vector<FileState>{FileState::SameAsHeld});
    EXPECT_FALSE(HasTempFile(folder_));
    table = saved_;
    testsupport::WithoutLeases(table);
  }
}

TEST_F(ForeignWriterTest, FileThatKeepsChangingGivesEagain) {
  foreignLimit = 100;
  int calls = 0;
  EXPECT_EQ(RewriteFile(Ini(), AppendPlus(calls), nullptr), EAGAIN);
  EXPECT_EQ(ReadBytes(Ini()), "foreign" + std::string(foreignWrites, '!'));
  EXPECT_FALSE(HasTempFile(folder_));
}

// Creates TOOLS.INI just before our rename of a new file would have published it.
int RenameAfterForeignCreate(int folder, const char* from, int toFolder, const char* to, unsigned flags) {
  if (foreignWrites < foreignLimit) {
    ++foreignWrites;
    WriteBytes(foreignTarget, "foreign");
  }
  return ::renameat2(folder, from, toFolder, to, flags);
}

TEST_F(ForeignWriterTest, NewFileDoesNotOverwriteOneCreatedMeanwhile) {
  Require(::unlink(Ini().c_str()) == 0, "unlink");
  profile::testing::ActiveSyscalls() = saved_;
  testsupport::WithoutLeases(profile::testing::ActiveSyscalls());
  profile::testing::ActiveSyscalls().renameat2 = RenameAfterForeignCreate;
  foreignLimit = 1;
  int calls = 0;
  ASSERT_EQ(RewriteFile(Ini(), AppendPlus(calls), nullptr), 0);
  EXPECT_EQ(ReadBytes(Ini()), "foreign+");
  EXPECT_FALSE(HasTempFile(folder_));
}

// Appends to the file being read once per pass of our read, as an in-place writer might.
ssize_t PreadWithForeignAppend(int fd, void* buffer, size_t size, off_t offset) {
  const ssize_t count = ::pread(fd, buffer, size, offset);
  if (count > 0 && offset == 0 && foreignWrites < foreignLimit) {
    ++foreignWrites;
    const int target = ::open(foreignTarget.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (target < 0 || ::write(target, "!", 1) != 1 || ::close(target) != 0) return Fail(EIO);
  }
  return count;
}

TEST_F(ForeignWriterTest, ReadOfChangingFileIsRepeated) {
  profile::testing::ActiveSyscalls() = saved_;
  testsupport::WithoutLeases(profile::testing::ActiveSyscalls());
  profile::testing::ActiveSyscalls().pread = PreadWithForeignAppend;
  Snapshot snapshot;
  foreignLimit = 2;
  ASSERT_EQ(profile::ReadSnapshot(Ini(), snapshot), 0);
  EXPECT_EQ(snapshot.bytes, "mine!!");
  EXPECT_EQ(snapshot.version.stamp, StampOf(Lstat(Ini())));
  foreignWrites = 0;
  foreignLimit = 100;
  EXPECT_EQ(profile::ReadSnapshot(Ini(), snapshot), EAGAIN);
  EXPECT_EQ(snapshot.state, FileState::Missing);
}

// Turns TOOLS.INI into a link to real.ini after the link chain was resolved, before the file is read.
int FlockThenTurnIntoLink(int fd, int operation) {
  if (foreignWrites < foreignLimit) {
    ++foreignWrites;
    const std::string real = foreignTarget.substr(0, foreignTarget.rfind('/')) + "/real.ini";
    WriteBytes(real, "real");
    Require(::unlink(foreignTarget.c_str()) == 0, "unlink");
    Link("real.ini", foreignTarget);
  }
  return ::flock(fd, operation);
}

TEST_F(ForeignWriterTest, NameTurnedIntoLinkIsWrittenThrough) {
  profile::testing::ActiveSyscalls() = saved_;
  testsupport::WithoutLeases(profile::testing::ActiveSyscalls());
  profile::testing::ActiveSyscalls().flock = FlockThenTurnIntoLink;
  foreignLimit = 1;
  int calls = 0;
  ASSERT_EQ(RewriteFile(Ini(), AppendPlus(calls), nullptr), 0);
  EXPECT_EQ(std::filesystem::read_symlink(Ini()), "real.ini");
  EXPECT_EQ(ReadBytes(In("real.ini")), "real+");
}

// Another program saves right after our rename, before we look at the file again: the version on disk
// is then not ours, and must not be reported as ours.
enum class ForeignSave { InPlaceSameSize, OwnTempAndRename };

ForeignSave foreignSave = ForeignSave::InPlaceSameSize;

int FsyncFolderAfterForeignSave(int fd) {
  if (IsFolder(fd) && foreignWrites < foreignLimit) {
    ++foreignWrites;
    const std::string text(kNewBytes.size(), 'f');
    if (foreignSave == ForeignSave::InPlaceSameSize) {
      const int target = ::open(foreignTarget.c_str(), O_WRONLY | O_CLOEXEC);
      if (target < 0 || ::pwrite(target, text.data(), text.size(), 0) < 0 || ::close(target) != 0) return Fail(EIO);
    } else {
      WriteBytes(foreignTarget + ".theirs", text);
      if (::rename((foreignTarget + ".theirs").c_str(), foreignTarget.c_str()) != 0) return Fail(EIO);
    }
  }
  return ::fsync(fd);
}

class SaveAfterRenameTest : public FileStoreTest, public ::testing::WithParamInterface<ForeignSave> {};

TEST_P(SaveAfterRenameTest, IsNotTakenForOurs) {
  WriteBytes(Ini(), kOldBytes);
  foreignTarget = Ini();
  foreignWrites = 0;
  foreignLimit = 1;
  foreignSave = GetParam();
  profile::testing::ActiveSyscalls().fsync = FsyncFolderAfterForeignSave;
  std::optional<FileVersion> now = FileVersion{};
  ASSERT_EQ(RewriteFile(Ini(), WriteBytesOf(kNewBytes), &now), 0);
  EXPECT_EQ(ReadBytes(Ini()), std::string(kNewBytes.size(), 'f'));
  EXPECT_FALSE(now) << "another program's version was taken for the one we wrote";
}

INSTANTIATE_TEST_SUITE_P(All, SaveAfterRenameTest,
                         ::testing::Values(ForeignSave::InPlaceSameSize, ForeignSave::OwnTempAndRename),
                         [](const auto& info) {
                           return info.param == ForeignSave::InPlaceSameSize ? "InPlaceSameSize" : "OwnTempAndRename";
                         });

// Rewrites TOOLS.INI in place to bytes of the same size while our temporary file is flushed.
int FsyncWithSameSizeRewrite(int fd) {
  if (!IsFolder(fd) && foreignWrites < foreignLimit) {
    ++foreignWrites;
    WriteBytes(foreignTarget, "MINE");
  }
  return ::fsync(fd);
}

// Within one second a same-size rewrite in place leaves the stamp as it was: only the bytes show it.
TEST_F(FileStoreTest, SameSizeRewriteBeforeTheRenameIsSeenOnACoarseFileSystem) {
  testsupport::StartOfASecond();
  WriteBytes(Ini(), "mine");
  foreignTarget = Ini();
  foreignWrites = 0;
  foreignLimit = 1;
  const testsupport::QuietPeriod quiet(std::chrono::milliseconds(0));
  profile::testing::Syscalls& table = profile::testing::ActiveSyscalls();
  testsupport::WithoutLeases(table);  // the rewrite runs in our thread: see ForeignWriterTest
  testsupport::KeepWholeSeconds(table);
  table.fsync = FsyncWithSameSizeRewrite;
  int calls = 0;
  ASSERT_EQ(RewriteFile(Ini(), AppendPlus(calls), nullptr), 0);
  EXPECT_EQ(ReadBytes(Ini()), "MINE+");
  EXPECT_EQ(calls, 2);
}

// Another program saves by rename (its own temporary file renamed over the name) just before our publish,
// after our last look at the name: the exchange brings their file out, so it goes back in and the write
// starts over from it. Where the file system cannot exchange, a plain rename writes over it: the limit.
enum class Exchange { Available, Unavailable };

void PrintTo(Exchange exchange, std::ostream* out) {
  *out << (exchange == Exchange::Available ? "Exchange" : "NoExchange");
}

bool renameSaved = false;
bool exchangeAvailable = true;


void SaveByRenameOnce() {
  if (std::exchange(renameSaved, true)) return;
  WriteBytes(foreignTarget + ".theirs", "theirs");
  Require(::rename((foreignTarget + ".theirs").c_str(), foreignTarget.c_str()) == 0, "rename");
}

int RenameAfterASaveByRename(int folder, const char* from, int toFolder, const char* to) {
  if (OntoTheFile(to)) SaveByRenameOnce();
  return ::renameat(folder, from, toFolder, to);
}

int Rename2AfterASaveByRename(int folder, const char* from, int toFolder, const char* to, unsigned flags) {
  if (flags == RENAME_EXCHANGE && !exchangeAvailable) return Fail(EINVAL);
  if (OntoTheFile(to)) SaveByRenameOnce();
  return ::renameat2(folder, from, toFolder, to, flags);
}

class SaveByRenameTest : public FileStoreTest, public ::testing::WithParamInterface<Exchange> {};

TEST_P(SaveByRenameTest, JustBeforeOursIsKeptWhereTheFileSystemCanExchange) {
  WriteBytes(Ini(), "mine");
  foreignTarget = Ini();
  renameSaved = false;
  exchangeAvailable = GetParam() == Exchange::Available;
  profile::testing::ActiveSyscalls().renameat = RenameAfterASaveByRename;
  profile::testing::ActiveSyscalls().renameat2 = Rename2AfterASaveByRename;
  int calls = 0;
  ASSERT_EQ(RewriteFile(Ini(), AppendPlus(calls), nullptr), 0);
  ASSERT_TRUE(renameSaved);
  EXPECT_EQ(ReadBytes(Ini()), GetParam() == Exchange::Available ? "theirs+" : "mine+");
  EXPECT_EQ(NamesIn(folder_), std::vector<std::string>{"TOOLS.INI"});
}

// Two saves by rename: one just before our exchange, and another just before we exchange the first back
// in. The newer one goes in, the older one out, and the write starts over from the newer.
int exchanges = 0;

int Rename2AfterTwoSavesByRename(int folder, const char* from, int toFolder, const char* to, unsigned flags) {
  if (flags == RENAME_EXCHANGE && ++exchanges <= 2) {
    const std::string theirs = "theirs" + std::to_string(exchanges);
    WriteBytes(foreignTarget + ".theirs", theirs);
    Require(::rename((foreignTarget + ".theirs").c_str(), foreignTarget.c_str()) == 0, "rename");
  }
  return ::renameat2(folder, from, toFolder, to, flags);
}

TEST_F(FileStoreTest, SavesByRenameOneOnAnotherAsWePutBackLeaveTheNewest) {
  WriteBytes(Ini(), "mine");
  foreignTarget = Ini();
  exchanges = 0;
  profile::testing::ActiveSyscalls().renameat2 = Rename2AfterTwoSavesByRename;
  int calls = 0;
  ASSERT_EQ(RewriteFile(Ini(), AppendPlus(calls), nullptr), 0);
  EXPECT_EQ(ReadBytes(Ini()), "theirs2+");
  EXPECT_EQ(NamesIn(folder_), std::vector<std::string>{"TOOLS.INI"});
}

// A change found by the look before the exchange keeps our file off the name altogether: the one exchange
// is the second attempt's.
int CountedExchange(int folder, const char* from, int toFolder, const char* to, unsigned flags) {
  if (flags == RENAME_EXCHANGE) ++exchanges;
  return ::renameat2(folder, from, toFolder, to, flags);
}

TEST_F(ForeignWriterTest, ChangeBeforeTheExchangeKeepsOurFileOffTheName) {
  foreignLimit = 1;
  exchanges = 0;
  profile::testing::ActiveSyscalls().renameat2 = CountedExchange;
  int calls = 0;
  ASSERT_EQ(RewriteFile(Ini(), AppendPlus(calls), nullptr), 0);
  EXPECT_EQ(ReadBytes(Ini()), "foreign!+");
  EXPECT_EQ(exchanges, 1);
}

INSTANTIATE_TEST_SUITE_P(Both, SaveByRenameTest, ::testing::Values(Exchange::Available, Exchange::Unavailable),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// Another program that opened the file for writing just before our publish saves after it: into the file we
// took, which the exchange has moved out of the name. With a lease its open waits for us, and the broken
// lease shows it; without one, the truncation that began its save shows in the file's bytes. Either way the
// file goes back in place of ours and the write starts over from the save, also when it has the size and
// the times the file had before (cp -p, touch -r; any save within the second on a file system that keeps
// whole seconds).
enum class Leases { Granted, Refused };
enum class LateKind { OtherSize, SameSizeAndTimes };

struct LateCase {
  Leases leases;
  LateKind kind;
};

void PrintTo(const LateCase& c, std::ostream* out) {
  *out << (c.leases == Leases::Granted ? "Lease" : "NoLease")
       << (c.kind == LateKind::OtherSize ? "OtherSize" : "SameSizeAndTimes");
}

std::string lateTarget;
LateKind lateKind = LateKind::OtherSize;
int lateSaves = 0;      // started so far
int lateSaveLimit = 1;  // how many publishes get one
std::thread lateSaver;
std::atomic<bool> lateSaverDone = true;

// Truncates the file a moment before our publish and writes its save 200 ms later: save number n is
// "saveN!" (or "sav" + N, the old size, with the old times put back).
void StartLateSave() {
  if (!lateSaverDone || lateSaves == lateSaveLimit) return;
  if (lateSaver.joinable()) lateSaver.join();
  const int save = ++lateSaves;
  lateSaverDone = false;
  lateSaver = std::thread([save] {
    struct stat before;
    Require(::stat(lateTarget.c_str(), &before) == 0, "stat");
    const std::string bytes =
        lateKind == LateKind::OtherSize ? "save" + std::to_string(save) + "!" : "sav" + std::to_string(save);
    const int fd = ::open(lateTarget.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    const timespec times[2] = {before.st_atim, before.st_mtim};
    if (lateKind == LateKind::SameSizeAndTimes && ::futimens(fd, times) != 0) std::abort();
    if (::close(fd) != 0) std::abort();
    lateSaverDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its open has found the old file by now
}

int RenameWhileASaverOpens(int folder, const char* from, int toFolder, const char* to) {
  if (OntoTheFile(to)) StartLateSave();
  return ::renameat(folder, from, toFolder, to);
}

int Rename2WhileASaverOpens(int folder, const char* from, int toFolder, const char* to, unsigned flags) {
  if (OntoTheFile(to)) StartLateSave();
  return ::renameat2(folder, from, toFolder, to, flags);
}

// Our write of "+" to Ini() while late saves come, `limit` of them.
Errno WriteWithLateSaves(const std::string& ini, const LateCase& c, int limit, int& calls) {
  WriteBytes(ini, "mine");
  lateTarget = ini;
  lateKind = c.kind;
  lateSaves = 0;
  lateSaveLimit = limit;
  profile::testing::Syscalls& table = profile::testing::ActiveSyscalls();
  if (c.leases == Leases::Refused) testsupport::WithoutLeases(table);
  table.renameat = RenameWhileASaverOpens;
  table.renameat2 = Rename2WhileASaverOpens;
  // With a lease, the lease alone is at work.
  const testsupport::QuietPeriod quiet(c.leases == Leases::Granted ? std::chrono::milliseconds(0)
                                                                   : profile::testing::QuietPeriod());
  const Errno error = RewriteFile(ini, AppendPlus(calls), nullptr);
  if (lateSaver.joinable()) lateSaver.join();
  return error;
}

class LateSaveTest : public FileStoreTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateSaveTest, IsPutBackAndWrittenOver) {
  int calls = 0;
  const Errno error = WriteWithLateSaves(Ini(), GetParam(), 1, calls);
  ASSERT_EQ(error, 0) << std::strerror(error);
  EXPECT_EQ(ReadBytes(Ini()), GetParam().kind == LateKind::OtherSize ? "save1!+" : "sav1+");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(NamesIn(folder_), std::vector<std::string>{"TOOLS.INI"});
}

// Where the file system cannot exchange, the late save lands in a file that no longer has a name: the write
// cannot put it back, and says so.
TEST_F(FileStoreTest, LateSaveWhereNoExchangeFailsTheWrite) {
  profile::testing::ActiveSyscalls().renameat2 = [](int folder, const char* from, int toFolder, const char* to,
                                                    unsigned flags) {
    return flags == RENAME_EXCHANGE ? Fail(EINVAL) : ::renameat2(folder, from, toFolder, to, flags);
  };
  int calls = 0;
  WriteBytes(Ini(), "mine");
  lateTarget = Ini();
  lateKind = LateKind::OtherSize;
  lateSaves = 0;
  lateSaveLimit = 1;
  profile::testing::ActiveSyscalls().renameat = RenameWhileASaverOpens;
  const testsupport::QuietPeriod quiet(std::chrono::milliseconds(0));
  EXPECT_EQ(RewriteFile(Ini(), AppendPlus(calls), nullptr), EAGAIN);
  lateSaver.join();
  EXPECT_EQ(ReadBytes(Ini()), "mine+");
}

// A late save at every attempt is put back every time, however many come: the write gives up only after its
// attempts, and says so, with the last save in the file.
TEST_F(FileStoreTest, LateSaveAtEveryAttemptFailsTheWriteAndKeepsTheLast) {
  for (const auto& [limit, error, after] : {std::tuple{3, 0, "save3!+"}, std::tuple{4, EAGAIN, "save4!"}}) {
    SCOPED_TRACE(limit);
    int calls = 0;
    EXPECT_EQ(WriteWithLateSaves(Ini(), {Leases::Granted, LateKind::OtherSize}, limit, calls), error);
    EXPECT_EQ(ReadBytes(Ini()), after);
    EXPECT_EQ(NamesIn(folder_), std::vector<std::string>{"TOOLS.INI"});
  }
}

INSTANTIATE_TEST_SUITE_P(All, LateSaveTest,
                         ::testing::Values(LateCase{Leases::Granted, LateKind::OtherSize},
                                           LateCase{Leases::Granted, LateKind::SameSizeAndTimes},
                                           LateCase{Leases::Refused, LateKind::OtherSize},
                                           LateCase{Leases::Refused, LateKind::SameSizeAndTimes}),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// Two appends a moment apart (">>"), as our write publishes: the first opened the file we took just before
// the exchange (its open waits for our lease), the second reaches our file at the name while the folder is
// flushed. The first goes back in; the second, made to a file that then leaves the name, cannot be kept
// too, and the write says so.
std::thread firstAppend;
bool appendedSecond = false;

void Append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::close(fd) != 0) {
    std::abort();
  }
}

void StartFirstAppend() {
  if (firstAppend.joinable()) return;
  firstAppend = std::thread([] { Append(lateTarget, "1"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its open has found the old file by now
}

TEST_F(FileStoreTest, AppendsAMomentApartAsWePublishAreKeptOrTheWriteFails) {
  WriteBytes(Ini(), "mine");
  lateTarget = Ini();
  appendedSecond = false;
  profile::testing::Syscalls& table = profile::testing::ActiveSyscalls();
  table.renameat = [](int folder, const char* from, int toFolder, const char* to) {
    if (OntoTheFile(to)) StartFirstAppend();
    return ::renameat(folder, from, toFolder, to);
  };
  table.renameat2 = [](int folder, const char* from, int toFolder, const char* to, unsigned flags) {
    if (OntoTheFile(to)) StartFirstAppend();
    return ::renameat2(folder, from, toFolder, to, flags);
  };
  table.fsync = [](int fd) {
    if (IsFolder(fd) && firstAppend.joinable() && !std::exchange(appendedSecond, true)) Append(lateTarget, "2");
    return ::fsync(fd);
  };
  int calls = 0;
  const Errno error = RewriteFile(Ini(), AppendPlus(calls), nullptr);
  firstAppend.join();
  ASSERT_TRUE(appendedSecond);
  EXPECT_EQ(error, EAGAIN);
  EXPECT_EQ(ReadBytes(Ini()), "mine1");
  EXPECT_EQ(NamesIn(folder_), std::vector<std::string>{"TOOLS.INI"});
}

// With a lease, a writer that opens the file while we write waits for us, and our write does not publish.
TEST_F(FileStoreTest, WriterThatOpensDuringOurWriteWaitsAndIsReadAgain) {
  WriteBytes(Ini(), "mine");
  lateTarget = Ini();
  profile::testing::ActiveSyscalls().fsync = [](int fd) {
    if (!IsFolder(fd) && !lateSaver.joinable()) {
      lateSaver = std::thread([] { WriteBytes(lateTarget, "theirs"); });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::fsync(fd);
  };
  int calls = 0;
  const Errno error = RewriteFile(Ini(), AppendPlus(calls), nullptr);
  lateSaver.join();
  ASSERT_EQ(error, 0) << std::strerror(error);
  EXPECT_EQ(ReadBytes(Ini()), "theirs+");
  EXPECT_EQ(calls, 2);
}

// Leftovers: a sweep removes only what it can prove is ours, and puts back a save our exchange brought out.

// A save by rename lands between our look and our exchange, which brings it out under our temporary name;
// the run is killed before it exchanges it back. The next run, even one that only reads, puts it back.
int Rename2WithASaveThenACrash(int folder, const char* from, int toFolder, const char* to, unsigned flags) {
  if (flags == RENAME_EXCHANGE && ++exchanges == 2) ::_exit(0);  // killed before the put-back
  if (flags == RENAME_EXCHANGE) SaveByRenameOnce();
  return ::renameat2(folder, from, toFolder, to, flags);
}

void CrashDuringThePutBack(const std::string& ini) {
  WriteBytes(ini, "mine");
  foreignTarget = ini;
  renameSaved = false;
  exchanges = 0;
  const pid_t child = ::fork();
  Require(child >= 0, "fork");
  if (child == 0) {
    profile::testing::ActiveSyscalls().renameat2 = Rename2WithASaveThenACrash;
    int calls = 0;
    RewriteFile(ini, AppendPlus(calls));
    ::_exit(1);
  }
  int status = 0;
  Require(::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0, "the crash");
  Require(ReadBytes(ini) == "mine+", "our edit at the name");
}

TEST_F(FileStoreTest, SaveOurCrashedExchangeBroughtOutIsPutBackByTheNextRead) {
  CrashDuringThePutBack(Ini());
  Snapshot snapshot;
  ASSERT_EQ(profile::ReadSnapshot(Ini(), snapshot), 0);
  EXPECT_EQ(snapshot.bytes, "theirs");
  EXPECT_EQ(ReadBytes(Ini()), "theirs");
  EXPECT_EQ(NamesIn(folder_), std::vector<std::string>{"TOOLS.INI"});
}

TEST_F(FileStoreTest, SaveOurCrashedExchangeBroughtOutIsPutBackByTheNextWrite) {
  CrashDuringThePutBack(Ini());
  int calls = 0;
  ASSERT_EQ(RewriteFile(Ini(), AppendPlus(calls)), 0);
  EXPECT_EQ(ReadBytes(Ini()), "theirs+");
  EXPECT_EQ(NamesIn(folder_), std::vector<std::string>{"TOOLS.INI"});
}

// In a sticky folder open to all, another user plants a file under a name that says our exchange brought it
// out of the name: a sweep must not put it in place of a file that user could never have saved over. Only a
// file whose owner may rename onto the name (the file's owner, the folder's, root) goes back in.
TEST_F(FileStoreTest, SweepPutsBackOnlyWhatItsOwnerCouldHaveSaved) {
  if (!IsRoot()) GTEST_SKIP() << kNeedsRoot;
  const std::string folder = In("d");
  MakeFolder(folder, 01777);
  const std::string ini = folder + "/TOOLS.INI";
  WriteBytes(ini, "mine", 0644);
  Own(ini, testsupport::kNobody, testsupport::kNogroup);
  const std::string planted = folder + "/.TOOLS.INI.tmp-planTD-" + std::to_string(Lstat(ini).st_ino) + "-7";
  WriteBytes(planted, "evil", 0644);
  Own(planted, kDaemon, kDaemon);
  WriteBytes(folder + "/.TOOLS.INI.lock", "", 0666);
  for (const uid_t sweeper : {testsupport::kNobody, kRoot}) {  // the kernel's sticky rule stops nobody, not root
    SCOPED_TRACE(sweeper);
    Snapshot snapshot;
    const Errno error = As(sweeper, GroupOf(sweeper), [&] { return profile::ReadSnapshot(ini, snapshot); });
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(ReadBytes(ini), "mine");
    EXPECT_TRUE(std::filesystem::exists(planted));
    WriteBytes(folder + "/.TOOLS.INI.lock", "", 0666);
  }
}

// A run that could not remove the file its exchange brought out (an I/O error there, or a kill right at it)
// leaves it and the lock file: the next run removes both, whether or not it writes.
enum class CutAt { FailedUnlink, KillAtTheUnlink };

class LeftoverOfADoneWriteTest : public FileStoreTest, public ::testing::WithParamInterface<CutAt> {};

TEST_P(LeftoverOfADoneWriteTest, GoesWithTheNextRunThatOnlyReads) {
  WriteBytes(Ini(), kOldBytes);
  const pid_t child = ::fork();
  Require(child >= 0, "fork");
  if (child == 0) {
    static const bool kill = GetParam() == CutAt::KillAtTheUnlink;
    profile::testing::ActiveSyscalls().unlinkat = [](int folder, const char* name, int flags) {
      if (std::string_view(name).find(".tmp-") == std::string_view::npos) return ::unlinkat(folder, name, flags);
      if (kill) ::_exit(0);
      return Fail(EIO);
    };
    ::_exit(RewriteFile(Ini(), WriteBytesOf(kNewBytes)));
  }
  int status = 0;
  Require(::waitpid(child, &status, 0) == child, "waitpid");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(NamesIn(folder_).size(), 3u) << "the lock file and the replaced file stay";
  Snapshot snapshot;
  ASSERT_EQ(profile::ReadSnapshot(Ini(), snapshot), 0);
  EXPECT_EQ(Escaped(snapshot.bytes), Escaped(kNewBytes));
  EXPECT_EQ(NamesIn(folder_), std::vector<std::string>{"TOOLS.INI"});
}

INSTANTIATE_TEST_SUITE_P(Both, LeftoverOfADoneWriteTest, ::testing::Values(CutAt::FailedUnlink, CutAt::KillAtTheUnlink),
                         [](const auto& info) {
                           return info.param == CutAt::FailedUnlink ? "FailedUnlink" : "KillAtTheUnlink";
                         });

// "The same bytes" are the same bytes. A save in place at the same size, its times put back, made between
// our take and our exchange: built so that a 64-bit digest of the kind once compared here (words of eight
// bytes mixed by a rotation and an odd multiplier) cannot tell it from the file, and a change beyond the
// first 64 KiB, where the file is read in pieces. Without a lease only the bytes show either.
std::uint64_t Word(const std::string& bytes, std::size_t at) {
  std::uint64_t word;
  std::memcpy(&word, bytes.data() + at, 8);
  return word;
}

std::uint64_t Inverse(std::uint64_t odd) {
  std::uint64_t inverse = odd;
  for (int i = 0; i < 6; ++i) inverse *= 2 - odd * inverse;
  return inverse;
}

// `bytes` with eight bytes at `at` set to `text`, and the next eight chosen to bring the mix back.
std::string Colliding(const std::string& bytes, std::size_t at, const std::string& text) {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  auto mix = [](std::uint64_t state, std::uint64_t word) { return (std::rotl(state, 27) ^ word) * kMultiplier; };
  std::uint64_t state = 0x243F6A8885A308D3ull;
  for (std::size_t i = 0; i < at; i += 8) state = mix(state, Word(bytes, i));
  const std::uint64_t target = mix(mix(state, Word(bytes, at)), Word(bytes, at + 8));
  std::string forged = bytes;
  forged.replace(at, 8, text);
  const std::uint64_t changed = mix(state, Word(forged, at));
  const std::uint64_t next = (target * Inverse(kMultiplier)) ^ std::rotl(changed, 27);
  std::memcpy(forged.data() + at + 8, &next, 8);
  return forged;
}

std::string sameSizeSave;

// Writes `sameSizeSave` over the file in place, with the times it had, while our temporary file is flushed.
int FsyncWithSameSizeSave(int fd) {
  if (!IsFolder(fd) && foreignWrites < foreignLimit) {
    ++foreignWrites;
    struct stat before;
    Require(::stat(foreignTarget.c_str(), &before) == 0, "stat");
    WriteBytes(foreignTarget, sameSizeSave);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    Require(::utimensat(AT_FDCWD, foreignTarget.c_str(), times, 0) == 0, "utimensat");
  }
  return ::fsync(fd);
}

TEST_F(ForeignWriterTest, SameSizeSaveIsToldFromTheFileByItsBytes) {
  std::string big(200 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 61) big[i] = '\n';
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"forged", Colliding(std::string(64, 'm'), 16, "theirs!!")},
      {"beyond the first piece", std::string(big).replace(150 * 1024, 6, "theirs")},
  };
  for (const auto& [name, save] : cases) {
    SCOPED_TRACE(name);
    const std::string& mine = name == "forged" ? std::string(64, 'm') : big;
    WriteBytes(Ini(), mine);
    sameSizeSave = save;
    foreignWrites = 0;
    foreignLimit = 1;
    profile::testing::ActiveSyscalls().fsync = FsyncWithSameSizeSave;
    int calls = 0;
    ASSERT_EQ(RewriteFile(Ini(), AppendPlus(calls)), 0);
    EXPECT_EQ(Escaped(ReadBytes(Ini())), Escaped(save + "+"));
    EXPECT_EQ(calls, 2);
  }
}

// Where the file system cannot exchange, a plain rename replaces the file. A program that opened it before
// and writes after writes into the replaced file, which lives on under another name (a hard link here; a
// `.fuse_hidden` file on exFAT and NTFS through FUSE): the save is not at the name, and the write says so.
int RenameWithASaveIntoTheReplacedFile(int folder, const char* from, int toFolder, const char* to) {
  if (!OntoTheFile(to)) return ::renameat(folder, from, toFolder, to);
  const int theirs = ::open(foreignTarget.c_str(), O_WRONLY | O_CLOEXEC);
  const int renamed = ::renameat(folder, from, toFolder, to);
  Require(theirs >= 0 && ::write(theirs, "THEIRS", 6) == 6 && ::close(theirs) == 0, "their save");
  return renamed;
}

TEST_F(FileStoreTest, SaveIntoAReplacedFileThatLivesOnFailsTheWrite) {
  WriteBytes(Ini(), "mine");
  Require(::link(Ini().c_str(), In("other.ini").c_str()) == 0, "link");
  foreignTarget = Ini();
  profile::testing::Syscalls& table = profile::testing::ActiveSyscalls();
  testsupport::WithoutLeases(table);  // their open comes in our thread: a lease would wait for us
  table.renameat2 = [](int folder, const char* from, int toFolder, const char* to, unsigned flags) {
    return flags == RENAME_EXCHANGE ? Fail(EINVAL) : ::renameat2(folder, from, toFolder, to, flags);
  };
  table.renameat = RenameWithASaveIntoTheReplacedFile;
  const testsupport::QuietPeriod quiet(std::chrono::milliseconds(0));
  int calls = 0;
  EXPECT_EQ(RewriteFile(Ini(), AppendPlus(calls)), EAGAIN);
  EXPECT_EQ(ReadBytes(In("other.ini")), "THEIRS");
}

// The same on the Windows file systems through FUSE, as a user who gets no lease there: the replaced file that
// a program still has open lives on as `.fuse_hidden*`, its save there is not at the name, and the write says
// so.
class ReplacedFileOnFuseTest : public FileStoreTest, public ::testing::WithParamInterface<testsupport::FileSystem> {};

TEST_P(ReplacedFileOnFuseTest, SaveIntoItFailsTheWrite) {
  testsupport::MountedImage image(folder_, GetParam());
  if (!image.Skip().empty()) GTEST_SKIP() << image.Skip();
  const std::string ini = (image.Path() / "TOOLS.INI").string();
  WriteBytes(ini, "mine");
  foreignTarget = ini;
  const Errno error = AsNobody([&] {
    profile::testing::Syscalls& table = profile::testing::ActiveSyscalls();
    table.renameat = RenameWithASaveIntoTheReplacedFile;
    const testsupport::QuietPeriod quiet(std::chrono::milliseconds(0));
    int calls = 0;
    return RewriteFile(ini, AppendPlus(calls));
  });
  EXPECT_EQ(error, EAGAIN) << std::strerror(error);
  EXPECT_EQ(ReadBytes(ini), "mine+");
}

INSTANTIATE_TEST_SUITE_P(Both, ReplacedFileOnFuseTest,
                         ::testing::Values(testsupport::FileSystem::ExfatFuse, testsupport::FileSystem::NtfsFuse),
                         [](const auto& info) { return std::string(testsupport::NameOf(info.param)); });

// The temporary file is created, never opened: a hard link planted at its name must not be written through.
int openedTemps = 0;

TEST_F(FileStoreTest, LinkPlantedAtTheTemporaryNameIsNotWrittenThrough) {
  WriteBytes(Ini(), kOldBytes);
  WriteBytes(In("victim"), "victim");
  raceFolder = folder_;
  openedTemps = 0;
  profile::testing::ActiveSyscalls().openat = [](int folder, const char* name, int flags, mode_t mode) {
    if ((flags & O_CREAT) != 0 && std::string_view(name).find(".tmp-") != std::string_view::npos && openedTemps++ == 0) {
      Require(::link((raceFolder + "/victim").c_str(), (raceFolder + "/" + name).c_str()) == 0, "link");
    }
    return ::openat(folder, name, flags, mode);
  };
  ASSERT_EQ(RewriteFile(Ini(), WriteBytesOf(kNewBytes)), 0);
  EXPECT_EQ(ReadBytes(In("victim")), "victim");
  EXPECT_EQ(Escaped(ReadBytes(Ini())), Escaped(kNewBytes));
}

// A file the run creates can always be read and written by its creator, whatever the umask takes away;
// the rest of its mode follows the umask.
TEST_F(FileStoreTest, FileItCreatesStaysReadableAndWritableForItsCreator) {
  Require(::chmod(folder_.c_str(), 0777) == 0, "chmod");
  for (const auto& [umask, mode] : {std::pair<mode_t, mode_t>{0777, 0600}, {0444, 0622}, {0022, 0644}}) {
    SCOPED_TRACE(umask);
    Require(::unlink(Ini().c_str()) == 0 || errno == ENOENT, "unlink");
    const Errno error = AsNobody([this, umask = umask] {
      ::umask(umask);
      int calls = 0;
      if (Errno first = RewriteFile(Ini(), WriteBytesOf("[UV2]\n"))) return first;
      return RewriteFile(Ini(), AppendPlus(calls));
    });
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(ReadBytes(Ini()), "[UV2]\n+");
    EXPECT_EQ(Lstat(Ini()).st_mode & 07777, mode);
  }
}

// A lease is taken only where the file system's leases see every writer. On a FUSE mount (bindfs without any
// caching here) the kernel grants a lease on the mount's own inode, and a save made in the folder underneath
// breaks nothing: only the bytes show it.
TEST_F(FileStoreTest, LeaseOnAFuseMountVouchesForNothing) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to mount";
  if (std::system("command -v bindfs >/dev/null 2>&1") != 0) GTEST_SKIP() << "bindfs is not installed";
  const std::string source = In("source");
  const std::string ide = In("ide");
  MakeFolder(source, 0755);
  MakeFolder(ide, 0755);
  WriteBytes(source + "/TOOLS.INI", "mine");
  const std::string mount = "bindfs -o attr_timeout=0,entry_timeout=0,negative_timeout=0,direct_io '" + source +
                            "' '" + ide + "'";
  ASSERT_EQ(std::system(mount.c_str()), 0);
  foreignTarget = source + "/TOOLS.INI";  // underneath the mount
  sameSizeSave = "theirs";
  foreignWrites = 0;
  foreignLimit = 1;
  profile::testing::ActiveSyscalls().fsync = FsyncWithSameSizeSave;
  const testsupport::QuietPeriod quiet(std::chrono::milliseconds(0));
  int calls = 0;
  const Errno error = RewriteFile(ide + "/TOOLS.INI", AppendPlus(calls));
  profile::testing::ActiveSyscalls() = saved_;
  ::umount2(ide.c_str(), MNT_DETACH);
  ASSERT_EQ(foreignWrites, 1);
  EXPECT_EQ(error, 0) << std::strerror(error);
  EXPECT_EQ(ReadBytes(source + "/TOOLS.INI"), "theirs+");
  EXPECT_EQ(calls, 2);
}

// A file mounted on the name (a single file bind-mounted into a container) cannot be renamed over, and
// writing it in place could leave it half-written: refused.
TEST_F(FileStoreTest, FileMountedOnTheNameIsRefused) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to mount";
  WriteBytes(Ini(), kOldBytes);
  WriteBytes(In("mounted.ini"), kOldBytes);
  if (::mount(In("mounted.ini").c_str(), Ini().c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mount refused here: " << std::strerror(errno);
  }
  const std::string before = Describe(folder_);
  const Errno error = RewriteFile(Ini(), WriteBytesOf(kNewBytes), nullptr);
  const std::string after = Describe(folder_);
  ::umount2(Ini().c_str(), MNT_DETACH);
  EXPECT_EQ(error, EBUSY);
  EXPECT_EQ(after, before);
}

// A folder where files can be made but never removed or renamed over would keep our temporary file: it is
// refused before anything is made there. A write that changes nothing still succeeds.
TEST_F(FileStoreTest, AppendOnlyFolderIsRefusedBeforeAnythingIsMade) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to make a folder append-only";
  const std::string folder = In("d");
  MakeFolder(folder, 0755);
  WriteBytes(folder + "/TOOLS.INI", kOldBytes);
  if (!SetInodeFlag(folder, FS_APPEND_FL, true)) GTEST_SKIP() << "no append-only folders on this file system";
  const std::string before = Describe(folder);
  const Errno changing = RewriteFile(folder + "/TOOLS.INI", WriteBytesOf(kNewBytes), nullptr);
  const Errno unchanged = RewriteFile(folder + "/TOOLS.INI", [](const Snapshot&) -> std::optional<NewBytes> { return std::nullopt; });
  const std::string after = Describe(folder);
  SetInodeFlag(folder, FS_APPEND_FL, false);
  EXPECT_EQ(changing, EPERM);
  EXPECT_EQ(unchanged, 0);
  EXPECT_EQ(after, before);
}

// Our own writers

TEST_F(FileStoreTest, ConcurrentIncrementsAreNotLost) {
  constexpr int kWriters = 4;
  constexpr int kIncrements = 50;
  WriteBytes(Ini(), "0");
  auto increment = [next = std::string()](const Snapshot& current) mutable {
    next = std::to_string(std::stoi(current.bytes) + 1);
    return NewBytes::Replacing(current.bytes, next);
  };
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    const pid_t child = ::fork();
    Require(child >= 0, "fork");
    if (child == 0) {
      for (int n = 0; n < kIncrements; ++n) {
        if (const Errno error = RewriteFile(Ini(), increment, nullptr)) ::_exit(error & 0xFF);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    Require(::waitpid(child, &status, 0) == child, "waitpid");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer failed with " << status;
  }
  EXPECT_EQ(ReadBytes(Ini()), std::to_string(kWriters * kIncrements));
  EXPECT_FALSE(HasTempFile(folder_));
}

// How long a wait lasts, as the documents spell it: "a minute", "2 seconds".
std::string Spelled(std::chrono::milliseconds wait) {
  for (const auto& [unit, name] : {std::pair{std::chrono::milliseconds(std::chrono::minutes(1)), "minute"},
                                   std::pair{std::chrono::milliseconds(std::chrono::seconds(1)), "second"}}) {
    if (wait % unit == std::chrono::milliseconds(0)) {
      const auto count = wait / unit;
      return count == 1 ? std::string("a ") + name : std::to_string(count) + " " + name + "s";
    }
  }
  return std::to_string(wait.count()) + " ms";
}

// The waits a user meets and the largest file, as the README, the manual page and the safety and speed
// pages state them.
TEST(StoreLimitsTest, AreTheOnesTheDocumentsState) {
  const std::string lock = Spelled(profile::testing::LockTimeout());
  const std::string quiet = Spelled(profile::testing::QuietPeriod());
  const std::string largest = std::to_string(profile::kMaxFileSize >> 20) + " MiB";
  const std::vector<std::pair<std::string, std::vector<std::string>>> documents = {
      {"README.md", {"up to " + lock + " behind another run", "left alone for " + quiet}},
      {"packaging/qvreg.1.in", {"wait up to " + lock + " for each other"}},
      {"docs/safety.md",
       {"Up to " + lock + " behind another run", "the largest file the engine takes, " + largest,
        "up to " + lock + " while another program has the file open", "left alone for " + quiet}},
      {"docs/speed.md", {"up to the " + largest + " the store accepts"}},
  };
  for (const auto& [document, phrases] : documents) {
    const std::string text = testsupport::DocText(std::string(PROJECT_SOURCE "/") + document);
    for (const std::string& phrase : phrases) EXPECT_NE(text.find(phrase), std::string::npos) << document << ": " << phrase;
  }
}

}  // namespace
