// The profile calls on our own engine, as the run uses them: through ReadProfileText and WriteProfileText on
// ".\TOOLS.INI" in a scratch working folder. What the calls keep between calls must never stand for a
// file that another program has changed, and every read that fails must say so.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "profile/change_watch.h"
#include "profile/file_store_syscalls.h"
#include "support/scratch.h"
#include "toolreg/toolreg.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadBytes;
using testsupport::Require;
using testsupport::ScratchFolder;
using testsupport::WriteBytes;

// A scratch folder as the working directory, so that ".\TOOLS.INI" is the file under test; the store's
// calls are put back afterwards.
class ProfileCallsTest : public testing::Test {
 protected:
  void TearDown() override { profile::testing::ActiveSyscalls() = saved_; }

  fs::path Ini() const { return folder_ / "TOOLS.INI"; }

  std::u16string Read(const char16_t* section, const char16_t* key) {
    EXPECT_TRUE(ReadProfileText(run_, section, key)) << "failed read of " << std::string(key, key + 4);
    return std::u16string(run_.value);
  }

  ScratchFolder folder_;
  testsupport::WorkingFolder working_{folder_.Path()};
  RegistryRun run_;

 private:
  profile::testing::Syscalls saved_ = profile::testing::ActiveSyscalls();
};

// Replaces the file by a new one, as an editor that saves through a temporary file does.
void SaveByRename(const fs::path& file, const std::string& bytes) {
  WriteBytes(file.string() + ".saving", bytes);
  fs::rename(file.string() + ".saving", file);
}

// Rewrites the file in place, same inode.
void SaveInPlace(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  Require(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "rewrite");
  Require(::close(fd) == 0, "close");
}

TEST_F(ProfileCallsTest, ReadSeesAnyChangeMadeBetweenTwoReads) {
  WriteBytes(Ini(), "[S]\r\nK=one\r\n");
  EXPECT_EQ(Read(u"S", u"K"), u"one");
  SaveInPlace(Ini(), "[S]\r\nK=three\r\n");
  EXPECT_EQ(Read(u"S", u"K"), u"three");
  SaveByRename(Ini(), "[S]\r\nK=four!\r\n");
  EXPECT_EQ(Read(u"S", u"K"), u"four!");
  // Same size, and the modification time put back, as cp -p, rsync -t or touch -r leave it: only the
  // change time tells.
  struct stat before;
  Require(::stat(Ini().c_str(), &before) == 0, "stat");
  SaveInPlace(Ini(), "[S]\r\nK=five!\r\n");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  Require(::utimensat(AT_FDCWD, Ini().c_str(), times, 0) == 0, "utimensat");
  EXPECT_EQ(Read(u"S", u"K"), u"five!");
  fs::remove(Ini());
  EXPECT_EQ(Read(u"S", u"K"), u"");
}

class CutTest : public ProfileCallsTest, public testing::WithParamInterface<std::size_t> {};

// What lies beyond unit 259 does not exist for the run; the call says it cut the value.
TEST_P(CutTest, ValuesAreSeenThroughA260UnitBuffer) {
  const std::size_t length = GetParam();
  WriteBytes(Ini(), "[S]\r\nK=" + std::string(length, 'v') + "\r\n");
  EXPECT_EQ(Read(u"S", u"K"), std::u16string(std::min<std::size_t>(length, 259), u'v'));
  WCHAR buffer[kReadBufferUnits];
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetPrivateProfileStringW(u"S", u"K", u"", buffer, kReadBufferUnits, kRegistryPath),
            std::min<std::size_t>(length, 259));
  EXPECT_EQ(GetLastError(), length > 259 ? ERROR_MORE_DATA : ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Lengths, CutTest, testing::Values(0, 258, 259, 260, 1000));

// The cut counts code units, not characters: a pair that straddles it keeps its first half, as the
// platform's call does, and the run tests what it was given.
TEST_F(ProfileCallsTest, CutThroughASurrogatePairKeepsItsFirstHalf) {
  WriteBytes(Ini(), "[S]\r\nK=" + std::string(258, 'v') + "\xF0\x9F\x98\x80!\r\n");  // U+1F600 at units 259 and 260
  WCHAR buffer[kReadBufferUnits];
  SetLastError(ERROR_SUCCESS);
  ASSERT_EQ(GetPrivateProfileStringW(u"S", u"K", u"", buffer, kReadBufferUnits, kRegistryPath), 259u);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(std::u16string(buffer), std::u16string(258, u'v') + u"\xD83D");
}

// A value the file's encoding cannot carry (an 8-bit file and an unpaired surrogate) is not written, and
// the call says so.
TEST_F(ProfileCallsTest, ValueTheFileCannotCarryIsAFailedWrite) {
  WriteBytes(Ini(), "[S]\r\nK=old\r\n");
  const std::string before = testsupport::Describe(folder_.Path());
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(WritePrivateProfileStringW(u"S", u"K", u"\xD800", kRegistryPath), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(testsupport::Describe(folder_.Path()), before);
}

// Every way a read can fail that is not an absent file, section or key stops the run: no failed read may
// pass for an empty entry, which the run would then fill over someone else's.
struct ReadFailureCase {
  std::string name;
  std::function<void(const fs::path& file)> setup;
};

void PrintTo(const ReadFailureCase& c, std::ostream* out) { *out << c.name; }

class ReadFailureTest : public ProfileCallsTest, public testing::WithParamInterface<ReadFailureCase> {};

TEST_P(ReadFailureTest, IsAFailedRead) {
  GetParam().setup(Ini());
  EXPECT_FALSE(ReadProfileText(run_, u"UV2", u"CDB0"));
  EXPECT_EQ(run_.value, u"");
}

// A read error the engine knows no name for.
ssize_t UnusualReadError(int, void*, size_t, off_t) {
  errno = EBADMSG;
  return -1;
}

const ReadFailureCase kReadFailures[] = {
    {"FileTooLarge",
     [](const fs::path& file) {
       WriteBytes(file, "[UV2]\r\n");
       fs::resize_file(file, (256u << 20) + 1);  // sparse
     }},
    {"Directory", [](const fs::path& file) { fs::create_directory(file); }},
    {"Fifo", [](const fs::path& file) { Require(::mkfifo(file.c_str(), 0644) == 0, "mkfifo"); }},
    {"SymlinkLoop", [](const fs::path& file) { fs::create_symlink(file.filename(), file); }},
    {"UnusualErrno",
     [](const fs::path& file) {
       WriteBytes(file, "[UV2]\r\nCDB0=x\r\n");
       profile::testing::ActiveSyscalls().pread = UnusualReadError;
     }},
    // The file spelled otherwise, and the folder cannot be listed: that is no proof of "no other spelling",
    // and a run that took it for one would write its entry over the vendor's.
    {"FolderCannotBeListed",
     [](const fs::path& file) {
       WriteBytes(file.parent_path() / "tools.ini", "[UV2]\r\nCDB0=vendor\r\n");
       profile::testing::ActiveSyscalls().getdents64 = [](int, void*, size_t) -> ssize_t {
         errno = ENOMEM;
         return -1;
       };
     }},
    {"FolderCannotBeOpened",
     [](const fs::path& file) {
       WriteBytes(file.parent_path() / "tools.ini", "[UV2]\r\nCDB0=vendor\r\n");
       profile::testing::ActiveSyscalls().openat = [](int folder, const char* name, int flags, mode_t mode) {
         if ((flags & O_DIRECTORY) == 0) return ::openat(folder, name, flags, mode);
         errno = EMFILE;
         return -1;
       };
     }},
    {"NameCannotBeLookedUp",
     [](const fs::path& file) {
       WriteBytes(file.parent_path() / "tools.ini", "[UV2]\r\nCDB0=vendor\r\n");
       profile::testing::ActiveSyscalls().fstatat = [](int folder, const char* name, struct stat* status, int flags) {
         if ((flags & AT_SYMLINK_NOFOLLOW) == 0) return ::fstatat(folder, name, status, flags);
         errno = EIO;
         return -1;
       };
     }},
    {"SeveralSpellingsOfTheName",
     [](const fs::path& file) {
       WriteBytes(file.parent_path() / "tools.ini", "[UV2]\r\nCDB0=x\r\n");
       WriteBytes(file.parent_path() / "Tools.Ini", "[UV2]\r\nCDB0=y\r\n");
     }},
};

INSTANTIATE_TEST_SUITE_P(All, ReadFailureTest, testing::ValuesIn(kReadFailures),
                         [](const auto& info) { return info.param.name; });

TEST_F(ProfileCallsTest, AbsentFileSectionOrKeyIsNoFailure) {
  EXPECT_EQ(Read(u"UV2", u"CDB0"), u"");
  WriteBytes(Ini(), "[C51]\r\nTDRV0=x\r\n");
  EXPECT_EQ(Read(u"UV2", u"CDB0"), u"");
  EXPECT_EQ(Read(u"C51", u"TDRV1"), u"");
}

// Windows finds "TOOLS.INI" whatever the case of its letters, and so does the IDE on a compatibility layer.
TEST_F(ProfileCallsTest, OneOtherSpellingOfTheNameIsTheFile) {
  WriteBytes(folder_ / "tools.ini", "[UV2]\r\nCDB0=x\r\n");
  EXPECT_EQ(Read(u"UV2", u"CDB0"), u"x");
  ASSERT_TRUE(WriteProfileText(u"UV2", u"CDB1", u"y"));
  EXPECT_EQ(folder_.Names(), std::vector<std::string>{"tools.ini"});
  EXPECT_EQ(ReadBytes(folder_ / "tools.ini"), "[UV2]\r\nCDB0=x\r\nCDB1=y\r\n");
}

TEST_F(ProfileCallsTest, ExactNameWinsOverOtherSpellings) {
  WriteBytes(folder_ / "tools.ini", "[UV2]\r\nCDB0=other\r\n");
  WriteBytes(Ini(), "[UV2]\r\nCDB0=exact\r\n");
  EXPECT_EQ(Read(u"UV2", u"CDB0"), u"exact");
}

TEST_F(ProfileCallsTest, ExactNameThatAppearsTakesOverFromAnotherSpelling) {
  WriteBytes(folder_ / "tools.ini", "[UV2]\r\nCDB0=other\r\n");
  EXPECT_EQ(Read(u"UV2", u"CDB0"), u"other");
  WriteBytes(Ini(), "[UV2]\r\nCDB0=exact\r\n");
  EXPECT_EQ(Read(u"UV2", u"CDB0"), u"exact");
}

TEST_F(ProfileCallsTest, SeveralOtherSpellingsAreNeitherGuessedNorJoinedByANewFile) {
  WriteBytes(folder_ / "tools.ini", "[UV2]\r\n");
  WriteBytes(folder_ / "Tools.ini", "[UV2]\r\n");
  EXPECT_FALSE(WriteProfileText(u"UV2", u"CDB0", u"y"));
  EXPECT_EQ(folder_.Names(), (std::vector<std::string>{"Tools.ini", "tools.ini"}));
}

// A write that would leave the entry as it is succeeds without touching the file, even where the file may
// not be written; any other write there fails.
TEST_F(ProfileCallsTest, WriteThatChangesNothingSucceedsOnAReadOnlyFile) {
  WriteBytes(Ini(), "[UV2]\r\nCDB0 = \"same\"\r\n");
  fs::permissions(Ini(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string before = testsupport::Describe(folder_.Path());
  EXPECT_TRUE(WriteProfileText(u"UV2", u"CDB0", u"\"same\""));
  EXPECT_EQ(testsupport::Describe(folder_.Path()), before);
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(WriteProfileText(u"UV2", u"CDB0", u"other"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(testsupport::Describe(folder_.Path()), before);
}

// A umask that takes every write bit gives the file we create no write bit: our own next write must not be
// refused for that, or the run would stop half done, and so would every run after it.
TEST_F(ProfileCallsTest, FileWeCreatedReadOnlyTakesOurNextWrite) {
  const mode_t previous = ::umask(0222);
  const bool first = WriteProfileText(u"UV2", u"CDB0", u"db");
  const bool second = WriteProfileText(u"C51", u"TDRV0", u"driver");
  ::umask(previous);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(ReadBytes(Ini()), "[UV2]\r\nCDB0=db\r\n[C51]\r\nTDRV0=driver\r\n");
  EXPECT_EQ(fs::status(Ini()).permissions(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

// Another program's save that lands between our rename and our look at the file: it must survive our
// next write, which may not take our kept parse for the file.
enum class Save { InPlaceSameSize, ByRename };

Save foreignSave = Save::InPlaceSameSize;
bool foreignSaved = false;

int FsyncThenForeignSave(int fd) {
  struct stat status;
  const int result = ::fsync(fd);
  if (!foreignSaved && ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    foreignSaved = true;
    // Our write of K1=ours gave "[S]\r\nK1=ours\r\nK2=old\r\n"; theirs changes K2, same size.
    const std::string theirs = "[S]\r\nK1=ours\r\nK2=new\r\n";
    if (foreignSave == Save::InPlaceSameSize) {
      SaveInPlace("TOOLS.INI", theirs);
    } else {
      SaveByRename("TOOLS.INI", theirs);
    }
  }
  return result;
}

class SaveAfterOurRenameTest : public ProfileCallsTest, public testing::WithParamInterface<Save> {};

TEST_P(SaveAfterOurRenameTest, SurvivesOurNextWrite) {
  WriteBytes(Ini(), "[S]\r\nK1=mine\r\nK2=old\r\n");
  EXPECT_EQ(Read(u"S", u"K1"), u"mine");
  foreignSave = GetParam();
  foreignSaved = false;
  profile::testing::ActiveSyscalls().fsync = FsyncThenForeignSave;
  ASSERT_TRUE(WriteProfileText(u"S", u"K1", u"ours"));
  ASSERT_TRUE(foreignSaved);
  ASSERT_TRUE(WriteProfileText(u"S", u"K3", u"also"));
  EXPECT_EQ(ReadBytes(Ini()), "[S]\r\nK1=ours\r\nK2=new\r\nK3=also\r\n");
}

INSTANTIATE_TEST_SUITE_P(Both, SaveAfterOurRenameTest, testing::Values(Save::InPlaceSameSize, Save::ByRename),
                         [](const auto& info) { return info.param == Save::ByRename ? "ByRename" : "InPlaceSameSize"; });

// Another user plants TOOLS.INI as a link in a folder anyone may write, after the run's first read found no
// file, and as late as it can: once the write has looked at the name, right before it follows links. The kernel will not follow such a link for us (protected symlinks in a sticky
// world-writable folder; any link on a nosymfollow mount), and neither may a write: not to the root-owned
// file it names, nor to create one where it dangles.
enum class Guard { ProtectedSymlinks, NoSymFollow };

struct PlantedLinkCase {
  std::string name;
  Guard guard;
  bool dangling;
};

void PrintTo(const PlantedLinkCase& c, std::ostream* out) { *out << c.name; }

// Turns protected symlinks on for its lifetime (as Debian has them), and back off if they were off.
class ProtectedSymlinks {
 public:
  ProtectedSymlinks() {
    std::ifstream("/proc/sys/fs/protected_symlinks") >> previous_;
    std::ofstream("/proc/sys/fs/protected_symlinks") << 1;
    int now = 0;
    std::ifstream("/proc/sys/fs/protected_symlinks") >> now;
    on_ = now == 1;
  }
  ~ProtectedSymlinks() {
    if (previous_ != 1) std::ofstream("/proc/sys/fs/protected_symlinks") << previous_;
  }
  bool On() const { return on_; }

 private:
  int previous_ = 0;
  bool on_ = false;
};

class PlantedLinkTest : public testing::TestWithParam<PlantedLinkCase> {};

fs::path plantedLink;
fs::path plantedTarget;

ssize_t PlantThenReadLink(int folder, const char* name, char* buffer, size_t size) {
  if (!plantedLink.empty()) {
    fs::create_symlink(plantedTarget, plantedLink);
    Require(::lchown(plantedLink.c_str(), testsupport::kNobody, testsupport::kNogroup) == 0, "lchown");
    plantedLink.clear();
  }
  return ::readlinkat(folder, name, buffer, size);
}

TEST_P(PlantedLinkTest, IsNotWrittenThrough) {
  const PlantedLinkCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount and to plant another user's link";
  ScratchFolder root;
  const fs::path ide = root / "ide";
  const fs::path secret = root / "secret";
  fs::create_directory(ide);
  fs::create_directory(secret);
  fs::permissions(secret, fs::perms::owner_all);
  if (!c.dangling) WriteBytes(secret / "root.ini", "[UV2]\r\nCDB0=root's\r\n");
  std::optional<ProtectedSymlinks> protection;
  if (c.guard == Guard::ProtectedSymlinks) {
    protection.emplace();
    if (!protection->On()) GTEST_SKIP() << "protected symlinks cannot be turned on here";
  } else if (::mount("none", ide.c_str(), "tmpfs", MS_NOSYMFOLLOW, "size=64k") != 0) {
    GTEST_SKIP() << "no nosymfollow mount here: " << std::strerror(errno);
  }
  Require(::chmod(ide.c_str(), 01777) == 0, "chmod");
  const std::string before = testsupport::Describe(secret);
  BOOL written = TRUE;
  DWORD error = ERROR_SUCCESS;
  {
    testsupport::WorkingFolder working(ide);
    RegistryRun run;
    EXPECT_TRUE(ReadProfileText(run, u"UV2", u"CDB0"));
    plantedLink = ide / "TOOLS.INI";
    plantedTarget = secret / (c.dangling ? "new.ini" : "root.ini");
    profile::testing::Syscalls& table = profile::testing::ActiveSyscalls();
    const profile::testing::Syscalls saved = table;
    table.readlinkat = PlantThenReadLink;
    SetLastError(ERROR_SUCCESS);
    written = WritePrivateProfileStringW(u"UV2", u"CDB0", u"ours", kRegistryPath);
    error = GetLastError();
    table = saved;
    EXPECT_TRUE(plantedLink.empty()) << "the write never looked at links";
  }
  if (c.guard == Guard::NoSymFollow) ::umount2(ide.c_str(), MNT_DETACH);
  EXPECT_EQ(written, FALSE);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  EXPECT_EQ(testsupport::Describe(secret), before);
}

INSTANTIATE_TEST_SUITE_P(All, PlantedLinkTest,
                         testing::Values(PlantedLinkCase{"ProtectedToAFile", Guard::ProtectedSymlinks, false},
                                         PlantedLinkCase{"ProtectedDangling", Guard::ProtectedSymlinks, true},
                                         PlantedLinkCase{"NoSymFollowToAFile", Guard::NoSymFollow, false},
                                         PlantedLinkCase{"NoSymFollowDangling", Guard::NoSymFollow, true}),
                         [](const auto& info) { return info.param.name; });

// Another program saves in place: it truncates the file, and writes it a moment later. A read in between
// must not take the empty file for the file, or the run would fill it with our entries alone. A lease shows
// the save in progress; without one, the file is read once it has been left alone for a second.
enum class Leases { Granted, Refused };

void PrintTo(Leases leases, std::ostream* out) { *out << (leases == Leases::Granted ? "Lease" : "NoLease"); }

class SaveInProgressTest : public ProfileCallsTest, public testing::WithParamInterface<Leases> {};

TEST_P(SaveInProgressTest, IsWaitedFor) {
  WriteBytes(Ini(), "[UV2]\r\nCDB0=vendor\r\n");
  if (GetParam() == Leases::Refused) testsupport::WithoutLeases(profile::testing::ActiveSyscalls());
  // With a lease, the lease alone is at work.
  const testsupport::QuietPeriod quiet(GetParam() == Leases::Granted ? std::chrono::milliseconds(0)
                                                                     : profile::testing::QuietPeriod());
  std::atomic<bool> truncated = false;
  std::thread saver([&] {
    const int fd = ::open("TOOLS.INI", O_WRONLY | O_TRUNC | O_CLOEXEC);
    truncated = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string theirs = "[UV2]\r\nCDB0=vendor\r\nCDB1=other\r\n";
    if (fd < 0 || ::write(fd, theirs.data(), theirs.size()) != static_cast<ssize_t>(theirs.size())) std::abort();
    ::close(fd);
  });
  while (!truncated) std::this_thread::yield();
  EXPECT_EQ(Read(u"UV2", u"CDB1"), u"other");
  saver.join();
  ASSERT_TRUE(WriteProfileText(u"UV2", u"CDB2", u"ours"));
  EXPECT_EQ(ReadBytes(Ini()), "[UV2]\r\nCDB0=vendor\r\nCDB1=other\r\nCDB2=ours\r\n");
}

INSTANTIATE_TEST_SUITE_P(Both, SaveInProgressTest, testing::Values(Leases::Granted, Leases::Refused),
                         [](const auto& info) { return info.param == Leases::Granted ? "Lease" : "NoLease"; });

// Another program's same-size save within the second of our read keeps the stamp we hold. Where the kernel
// reports changes, the next read sees it all the same; where it does not (a file system it cannot watch),
// reads trust the racy stamp and only writes look at the bytes.
enum class Watch { Kernel, StatOnly };

void PrintTo(Watch watch, std::ostream* out) { *out << (watch == Watch::Kernel ? "Kernel" : "StatOnly"); }

class RacySaveTest : public ProfileCallsTest, public testing::WithParamInterface<Watch> {};

TEST_P(RacySaveTest, IsSeenByTheNextReadWhereTheKernelTells) {
  const std::vector<long> watched = profile::testing::WatchedFileSystems();
  if (GetParam() == Watch::StatOnly) profile::testing::WatchedFileSystems().clear();
  testsupport::StartOfASecond();
  testsupport::KeepWholeSeconds(profile::testing::ActiveSyscalls());
  WriteBytes(Ini(), "[S]\r\nK=old\r\n");
  const std::u16string first = Read(u"S", u"K");
  SaveInPlace(Ini(), "[S]\r\nK=new\r\n");
  const std::u16string second = Read(u"S", u"K");
  profile::testing::WatchedFileSystems() = watched;
  EXPECT_EQ(first, u"old");
  EXPECT_EQ(second, GetParam() == Watch::Kernel ? u"new" : u"old");
}

INSTANTIATE_TEST_SUITE_P(Both, RacySaveTest, testing::Values(Watch::Kernel, Watch::StatOnly),
                         [](const auto& info) { return info.param == Watch::Kernel ? "Kernel" : "StatOnly"; });

// Reading entry after entry costs no system call while nothing changes where the kernel tells; elsewhere
// one stat per read. Every call of the store goes through its table, so the table counts them.
int storeCalls = 0;

class ReadCostTest : public ProfileCallsTest, public testing::WithParamInterface<Watch> {};

TEST_P(ReadCostTest, IsNoSystemCallWhereTheKernelTells) {
  const std::vector<long> watched = profile::testing::WatchedFileSystems();
  if (GetParam() == Watch::StatOnly) profile::testing::WatchedFileSystems().clear();
  std::string text = "[S]\r\n";
  for (int key = 0; key < 100; ++key) text += "K" + std::to_string(key) + "=v\r\n";
  WriteBytes(Ini(), text);
  EXPECT_EQ(Read(u"S", u"K0"), u"v");
  profile::testing::Syscalls& table = profile::testing::ActiveSyscalls();
  const profile::testing::Syscalls real = table;
  static profile::testing::Syscalls counted;
  counted = real;
  table.fstatat = [](int folder, const char* name, struct stat* status, int flags) {
    ++storeCalls;
    return counted.fstatat(folder, name, status, flags);
  };
  table.openat = [](int folder, const char* name, int flags, mode_t mode) {
    ++storeCalls;
    return counted.openat(folder, name, flags, mode);
  };
  storeCalls = 0;
  bool read = true;
  for (int key = 1; key < 100; ++key) read = read && Read(u"S", testsupport::Wide("K" + std::to_string(key)).c_str()) == u"v";
  table = real;
  profile::testing::WatchedFileSystems() = watched;
  EXPECT_TRUE(read);
  EXPECT_EQ(storeCalls, GetParam() == Watch::Kernel ? 0 : 99);
}

INSTANTIATE_TEST_SUITE_P(Both, ReadCostTest, testing::Values(Watch::Kernel, Watch::StatOnly),
                         [](const auto& info) { return info.param == Watch::Kernel ? "Kernel" : "StatOnly"; });

// Within one second another program rewrites the file in place at the same size: its stamp stays the one
// we kept, and only its bytes tell. Our next write must edit their version, not ours.
TEST_F(ProfileCallsTest, SameSizeSaveWithinOneSecondSurvivesOurNextWrite) {
  testsupport::StartOfASecond();
  testsupport::KeepWholeSeconds(profile::testing::ActiveSyscalls());
  WriteBytes(Ini(), "[S]\r\nK1=mine\r\nK2=old\r\n");
  EXPECT_EQ(Read(u"S", u"K2"), u"old");
  SaveInPlace(Ini(), "[S]\r\nK1=mine\r\nK2=new\r\n");
  ASSERT_TRUE(WriteProfileText(u"S", u"K3", u"also"));
  EXPECT_EQ(ReadBytes(Ini()), "[S]\r\nK1=mine\r\nK2=new\r\nK3=also\r\n");
}

}  // namespace
