// The profile calls on our own engine, as the run uses them: through ReadProfileText and WriteProfileText on
// ".\TOOLS.INI" in a scratch working folder. What the calls keep between calls must never stand for a
// file that another program has changed, and every read that fails must say so.
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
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

#include "profile/file_store_syscalls.h"
#include "support/scratch.h"
#include "toolreg/toolreg.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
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

// The signals a parent may leave blocked: one that handles its own with signalfd or sigwait does.
enum class Blocked { Nothing, Sigio, Sigurg };

void PrintTo(Blocked blocked, std::ostream* out) {
  *out << (blocked == Blocked::Nothing ? "Nothing" : blocked == Blocked::Sigio ? "Sigio" : "Sigurg");
}

class ChangeBetweenReadsTest : public ProfileCallsTest, public testing::WithParamInterface<Blocked> {
 protected:
  void SetUp() override {
    sigset_t blocked;
    sigemptyset(&blocked);
    if (GetParam() == Blocked::Sigio) sigaddset(&blocked, SIGIO);
    if (GetParam() == Blocked::Sigurg) sigaddset(&blocked, SIGURG);
    Require(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_) == 0, "pthread_sigmask");
  }
  void TearDown() override {
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    ProfileCallsTest::TearDown();
  }

 private:
  sigset_t previous_;
};

TEST_P(ChangeBetweenReadsTest, IsSeenByTheNextRead) {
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

INSTANTIATE_TEST_SUITE_P(WithBlocked, ChangeBetweenReadsTest,
                         testing::Values(Blocked::Nothing, Blocked::Sigio, Blocked::Sigurg),
                         [](const auto& info) { return testing::PrintToString(info.param); });

// Changes that no notification of the file's folder reports, each made between two reads.
struct UnnotifiedCase {
  std::string name;
  // Lays out the IDE folder `ide` (the working directory) under `root` with K=old, then changes it to K=new.
  std::function<void(const fs::path& root, const fs::path& ide)> layOut;
  std::function<void(const fs::path& root, const fs::path& ide)> change;
  bool needsRoot = false;
};

void PrintTo(const UnnotifiedCase& c, std::ostream* out) { *out << c.name; }

const std::string kOld = "[S]\r\nK=old\r\n";
const std::string kNewer = "[S]\r\nK=newer\r\n";  // another size: no stamp can hide it

// A write with Linux native AIO, which does not go through the calls a directory notification watches.
void WriteWithNativeAio(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  Require(fd >= 0, "open");
  aio_context_t context = 0;
  Require(::syscall(SYS_io_setup, 1, &context) == 0, "io_setup");
  iocb request = {};
  request.aio_fildes = static_cast<std::uint32_t>(fd);
  request.aio_lio_opcode = IOCB_CMD_PWRITE;
  request.aio_buf = reinterpret_cast<std::uint64_t>(bytes.data());
  request.aio_nbytes = bytes.size();
  iocb* requests[] = {&request};
  Require(::syscall(SYS_io_submit, context, 1, requests) == 1, "io_submit");
  io_event event = {};
  Require(::syscall(SYS_io_getevents, context, 1, 1, &event, nullptr) == 1, "io_getevents");
  Require(event.res == static_cast<std::int64_t>(bytes.size()), "aio write");
  ::syscall(SYS_io_destroy, context);
  ::close(fd);
}

// Points `link` at `target` in one step, as a release that switches its "current" link does.
void SwitchLink(const fs::path& link, const fs::path& target) {
  const fs::path next = link.string() + ".next";
  fs::create_symlink(target, next);
  fs::rename(next, link);
}

// Two folders under `root`, `old` with K=old and `newer` with K=newer.
void TwoVersions(const fs::path& root, const char* old, const char* newer) {
  fs::create_directories(root / old);
  fs::create_directories(root / newer);
  WriteBytes(root / old / "TOOLS.INI", kOld);
  WriteBytes(root / newer / "TOOLS.INI", kNewer);
}

const UnnotifiedCase kUnnotified[] = {
    {"NativeAio", [](const fs::path&, const fs::path& ide) { WriteBytes(ide / "TOOLS.INI", kOld); },
     [](const fs::path&, const fs::path& ide) { WriteWithNativeAio(ide / "TOOLS.INI", kNewer); }},
    {"CurrentLinkSwitched",
     [](const fs::path& root, const fs::path& ide) {
       TwoVersions(root, "v1", "v2");
       fs::create_symlink("v1", root / "current");
       fs::create_symlink("../current/TOOLS.INI", ide / "TOOLS.INI");
     },
     [](const fs::path& root, const fs::path&) { SwitchLink(root / "current", "v2"); }},
    {"TargetFolderSwappedByTwoRenames",
     [](const fs::path& root, const fs::path& ide) {
       TwoVersions(root, "cfg", "cfg.new");
       fs::create_symlink("../cfg/TOOLS.INI", ide / "TOOLS.INI");
     },
     [](const fs::path& root, const fs::path&) {
       fs::rename(root / "cfg", root / "cfg.old");
       fs::rename(root / "cfg.new", root / "cfg");
     }},
    {"FileBindMountedOnTheName",
     [](const fs::path& root, const fs::path& ide) {
       WriteBytes(root / "source.ini", kOld);
       WriteBytes(ide / "TOOLS.INI", "");
       Require(::mount((root / "source.ini").c_str(), (ide / "TOOLS.INI").c_str(), nullptr, MS_BIND, nullptr) == 0,
               "bind mount");
     },
     [](const fs::path& root, const fs::path&) { SaveInPlace(root / "source.ini", kNewer); }, true},
};

class UnnotifiedChangeTest : public testing::TestWithParam<UnnotifiedCase> {};

TEST_P(UnnotifiedChangeTest, IsSeenByTheNextRead) {
  const UnnotifiedCase& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root, to mount";
  ScratchFolder root;
  const fs::path ide = root / "ide";
  fs::create_directory(ide);
  c.layOut(root.Path(), ide);
  std::u16string first;
  std::u16string second;
  {
    testsupport::WorkingFolder working(ide);
    RegistryRun run;
    EXPECT_TRUE(ReadProfileText(run, u"S", u"K"));
    first = std::u16string(run.value);
    c.change(root.Path(), ide);
    EXPECT_TRUE(ReadProfileText(run, u"S", u"K"));
    second = std::u16string(run.value);
  }
  if (c.needsRoot) ::umount2((ide / "TOOLS.INI").c_str(), MNT_DETACH);
  EXPECT_EQ(first, u"old");
  EXPECT_EQ(second, u"newer");
}

INSTANTIATE_TEST_SUITE_P(All, UnnotifiedChangeTest, testing::ValuesIn(kUnnotified),
                         [](const auto& info) { return info.param.name; });

// Another program saves by rename just as our write lets go of the file, after its last look: that save
// is theirs, and the next read must see it.
bool savedAsWeLetGo = false;

int UnlinkThenForeignSave(int folder, const char* name, int flags) {
  const int result = ::unlinkat(folder, name, flags);
  if (!savedAsWeLetGo && std::string_view(name).ends_with(".lock")) {
    savedAsWeLetGo = true;
    SaveByRename("TOOLS.INI", "[S]\r\nK1=ours\r\nK2=theirs\r\n");
  }
  return result;
}

TEST_F(ProfileCallsTest, SaveAsOurWriteLetsGoIsSeenByTheNextRead) {
  WriteBytes(Ini(), "[S]\r\nK1=mine\r\nK2=old\r\n");
  EXPECT_EQ(Read(u"S", u"K1"), u"mine");
  savedAsWeLetGo = false;
  profile::testing::ActiveSyscalls().unlinkat = UnlinkThenForeignSave;
  ASSERT_TRUE(WriteProfileText(u"S", u"K1", u"ours"));
  ASSERT_TRUE(savedAsWeLetGo);
  EXPECT_EQ(Read(u"S", u"K2"), u"theirs");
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

std::string swappedIn;

int FlockThenSwapIn(int fd, int operation) {
  if (!swappedIn.empty()) {
    SaveByRename("TOOLS.INI", swappedIn);
    swappedIn.clear();
  }
  return ::flock(fd, operation);
}

// Another program creates the file after the run's read found none, or as the run's write takes the lock:
// the write edits that file, read under the lock, instead of writing its own sections over it.
TEST_F(ProfileCallsTest, FileCreatedAfterAReadFoundNoneIsEdited) {
  const std::string theirs = "[Other]\r\nKey=theirs\r\n";
  for (const bool atTheLock : {false, true}) {
    SCOPED_TRACE(atTheLock ? "as the write takes the lock" : "between the read and the write");
    fs::remove(Ini());
    EXPECT_EQ(Read(u"UV2", u"CDB0"), u"");
    if (atTheLock) {
      swappedIn = theirs;
      profile::testing::ActiveSyscalls().flock = FlockThenSwapIn;
    } else {
      WriteBytes(Ini(), theirs);
    }
    ASSERT_TRUE(WriteProfileText(u"UV2", u"CDB0", u"db"));
    EXPECT_EQ(ReadBytes(Ini()), theirs + "[UV2]\r\nCDB0=db\r\n");
  }
}

// A file that is UTF-16 in all but its byte-order mark is neither read nor written, also when it takes the
// place of the file a moment before a write: read as 8-bit text it would get our entries in another
// encoding, and the IDE could read neither.
TEST_F(ProfileCallsTest, Utf16WithoutItsMarkIsRefusedAndKept) {
  const std::string utf16 = "[\0U\0V\0\x32\0]\0\r\0\n\0C\0D\0B\0\x30\0=\0x\0\r\0\n\0"s;
  WriteBytes(Ini(), utf16);
  const std::string before = testsupport::Describe(folder_.Path());
  EXPECT_FALSE(ReadProfileText(run_, u"UV2", u"CDB0"));
  EXPECT_FALSE(WriteProfileText(u"C51", u"TDRV0", u"x"));
  EXPECT_EQ(testsupport::Describe(folder_.Path()), before);

  // Now it comes where there was none, or takes the file's place, as our write takes the lock.
  profile::testing::ActiveSyscalls().flock = FlockThenSwapIn;
  for (const char* first : {"", "[UV2]\r\nCDB0=x\r\n"}) {
    SCOPED_TRACE(*first ? "in place of a file" : "where there was none");
    if (*first) {
      WriteBytes(Ini(), first);
    } else {
      fs::remove(Ini());
    }
    EXPECT_EQ(Read(u"UV2", u"CDB0"), *first ? u"x" : u"");
    swappedIn = utf16;
    EXPECT_FALSE(WriteProfileText(u"C51", u"TDRV0", u"x"));
    EXPECT_TRUE(swappedIn.empty());
    EXPECT_EQ(ReadBytes(Ini()), utf16);
    EXPECT_EQ(folder_.Names(), std::vector<std::string>{"TOOLS.INI"});
  }
}

// The profile calls take no null section or key (Windows gives them other meanings): the default comes back,
// nothing is written, and the last error says why.
TEST_F(ProfileCallsTest, NullSectionOrKeyIsAnInvalidParameter) {
  WriteBytes(Ini(), "[S]\r\nK=v\r\n");
  const std::string before = testsupport::Describe(folder_.Path());
  WCHAR buffer[kReadBufferUnits];
  const struct {
    LPCWSTR section;
    LPCWSTR key;
  } calls[] = {{nullptr, u"K"}, {u"S", nullptr}, {nullptr, nullptr}};
  for (const auto& call : calls) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetPrivateProfileStringW(call.section, call.key, u"default", buffer, kReadBufferUnits, kRegistryPath), 7u);
    EXPECT_EQ(std::u16string(buffer), u"default");
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(WritePrivateProfileStringW(call.section, call.key, u"w", kRegistryPath), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(WritePrivateProfileStringW(u"S", u"K", nullptr, kRegistryPath), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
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
TEST_F(ProfileCallsTest, FileWeCreateUnderAReadOnlyUmaskTakesOurNextWrite) {
  const mode_t previous = ::umask(0222);
  const bool first = WriteProfileText(u"UV2", u"CDB0", u"db");
  const bool second = WriteProfileText(u"C51", u"TDRV0", u"driver");
  ::umask(previous);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(ReadBytes(Ini()), "[UV2]\r\nCDB0=db\r\n[C51]\r\nTDRV0=driver\r\n");
  EXPECT_EQ(fs::status(Ini()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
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

// A FUSE mount that keeps names and attributes for a second (bindfs as it comes, over the folder itself):
// what another program does in the folder underneath is hidden from every stat through the mount until the
// cache lets go. In that second no call can see it, and a write then publishes over it: the limit. After
// it, each call sees it. A change made through the mount is seen at once.
TEST(FuseCacheTest, ChangeUnderneathIsSeenOnceTheCacheLetsGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount";
  if (std::system("command -v bindfs >/dev/null 2>&1") != 0) GTEST_SKIP() << "bindfs is not installed";
  ScratchFolder root;
  const fs::path source = root / "source";
  const fs::path ide = root / "ide";
  fs::create_directory(source);
  fs::create_directory(ide);
  WriteBytes(source / "TOOLS.INI", "[S]\r\nK=old\r\n");
  testsupport::WaitUntilSettled(source / "TOOLS.INI");
  ASSERT_EQ(std::system(("bindfs '" + source.string() + "' '" + ide.string() + "'").c_str()), 0);
  std::vector<std::u16string> seen;
  std::vector<std::string> underneath;
  bool quick = true;
  {
    testsupport::WorkingFolder working(ide);
    RegistryRun run;
    auto read = [&] {
      EXPECT_TRUE(ReadProfileText(run, u"S", u"K"));
      seen.emplace_back(run.value);
    };
    auto write = [&](const char16_t* value) {
      EXPECT_TRUE(WriteProfileText(u"S", u"K2", value));
      underneath.push_back(ReadBytes(source / "TOOLS.INI"));
    };
    read();
    const auto changed = std::chrono::steady_clock::now();
    SaveByRename(source / "TOOLS.INI", "[S]\r\nK=newer\r\n");
    read();
    write(u"ours");
    quick = std::chrono::steady_clock::now() - changed < std::chrono::milliseconds(500);
    SaveByRename(source / "TOOLS.INI", "[S]\r\nK=newest\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    read();
    write(u"ours again");
    SaveByRename(ide / "TOOLS.INI", "[S]\r\nK=through\r\n");
    read();
  }
  ::umount2(ide.c_str(), MNT_DETACH);
  ASSERT_EQ(seen.size(), 4u);
  ASSERT_EQ(underneath.size(), 2u);
  EXPECT_EQ(seen[0], u"old");
  if (quick) {
    EXPECT_EQ(seen[1], u"old") << "the cache no longer hides it: say so where the limit is stated";
    EXPECT_EQ(underneath[0], "[S]\r\nK=old\r\nK2=ours\r\n") << "the same";
  }
  EXPECT_EQ(seen[2], u"newest");
  EXPECT_EQ(underneath[1], "[S]\r\nK=newest\r\nK2=ours again\r\n");
  EXPECT_EQ(seen[3], u"through");
}

// Another program saves in place: it truncates the file, and writes it a moment later. A read in between
// must not take the empty file for the file, or the run would fill it with our entries alone. A lease shows
// the save in progress; without one, the file is read once it has been left alone for a second.
enum class Leases { Granted, Refused };


// When the read comes after the truncation, and when the save's bytes follow it: a read half a second after
// the truncation, long after a clock step, must still wait for a second of quiet.
struct InProgressCase {
  std::string name;
  Leases leases;
  int readAfterMs;
  int writeAfterMs;
};

void PrintTo(const InProgressCase& c, std::ostream* out) { *out << c.name; }

class SaveInProgressTest : public ProfileCallsTest, public testing::WithParamInterface<InProgressCase> {};

TEST_P(SaveInProgressTest, IsWaitedFor) {
  const InProgressCase& c = GetParam();
  WriteBytes(Ini(), "[UV2]\r\nCDB0=vendor\r\n");
  if (c.leases == Leases::Refused) testsupport::WithoutLeases(profile::testing::ActiveSyscalls());
  // With a lease, the lease alone is at work.
  const testsupport::QuietPeriod quiet(c.leases == Leases::Granted ? std::chrono::milliseconds(0)
                                                                   : profile::testing::QuietPeriod());
  std::atomic<bool> truncated = false;
  std::thread saver([&] {
    const int fd = ::open("TOOLS.INI", O_WRONLY | O_TRUNC | O_CLOEXEC);
    truncated = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(c.writeAfterMs));
    const std::string theirs = "[UV2]\r\nCDB0=vendor\r\nCDB1=other\r\n";
    if (fd < 0 || ::write(fd, theirs.data(), theirs.size()) != static_cast<ssize_t>(theirs.size())) std::abort();
    ::close(fd);
  });
  while (!truncated) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(c.readAfterMs));
  EXPECT_EQ(Read(u"UV2", u"CDB1"), u"other");
  saver.join();
  ASSERT_TRUE(WriteProfileText(u"UV2", u"CDB2", u"ours"));
  EXPECT_EQ(ReadBytes(Ini()), "[UV2]\r\nCDB0=vendor\r\nCDB1=other\r\nCDB2=ours\r\n");
}

INSTANTIATE_TEST_SUITE_P(All, SaveInProgressTest,
                         testing::Values(InProgressCase{"Lease", Leases::Granted, 0, 300},
                                         InProgressCase{"NoLease", Leases::Refused, 0, 300},
                                         InProgressCase{"NoLeaseReadHalfASecondLater", Leases::Refused, 500, 800}),
                         [](const auto& info) { return info.param.name; });

// Reading entry after entry costs one stat per read while nothing changes, and no other system call. Every
// call of the store goes through its table, so the table counts them.
int storeCalls = 0;
int storeStats = 0;

TEST_F(ProfileCallsTest, ReadingEntryAfterEntryCostsOneStatEach) {
  std::string text = "[S]\r\n";
  for (int key = 0; key < 100; ++key) text += "K" + std::to_string(key) + "=v\r\n";
  WriteBytes(Ini(), text);
  EXPECT_EQ(Read(u"S", u"K0"), u"v");
  profile::testing::Syscalls& table = profile::testing::ActiveSyscalls();
  const profile::testing::Syscalls real = table;
  static profile::testing::Syscalls counted;
  counted = real;
  table.fstatat = [](int folder, const char* name, struct stat* status, int flags) {
    ++storeStats;
    return counted.fstatat(folder, name, status, flags);
  };
  table.openat = [](int folder, const char* name, int flags, mode_t mode) {
    ++storeCalls;
    return counted.openat(folder, name, flags, mode);
  };
  table.pread = [](int fd, void* buffer, size_t size, off_t offset) {
    ++storeCalls;
    return counted.pread(fd, buffer, size, offset);
  };
  storeCalls = storeStats = 0;
  bool read = true;
  for (int key = 1; key < 100; ++key) read = read && Read(u"S", testsupport::Wide("K" + std::to_string(key)).c_str()) == u"v";
  table = real;
  EXPECT_TRUE(read);
  EXPECT_EQ(storeStats, 99);
  EXPECT_EQ(storeCalls, 0);
}

// Within one second another program rewrites the file in place at the same size: its stamp stays the one
// we kept. A read cannot tell (a stamp is all it looks at), but our next write compares the bytes, and
// edits their version, not ours.
// Without a lease, a write right after our own takes the file by the bytes we wrote, though its stamp is
// racy: it neither starts over nor waits for the file to be left alone.
TEST_F(ProfileCallsTest, WriteRightAfterOurOwnNeitherStartsOverNorWaits) {
  testsupport::WithoutLeases(profile::testing::ActiveSyscalls());
  WriteBytes(Ini(), "[S]\r\nK1=old\r\n");
  EXPECT_EQ(Read(u"S", u"K1"), u"old");
  const testsupport::QuietPeriod quiet(std::chrono::seconds(5));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WriteProfileText(u"S", u"K1", u"new"));
  ASSERT_TRUE(WriteProfileText(u"S", u"K2", u"also"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "waited for the file to be quiet";
  EXPECT_EQ(ReadBytes(Ini()), "[S]\r\nK1=new\r\nK2=also\r\n");
}

// Another program appends a line to the file: before our first write's exchange, so that it starts over,
// and right after it, so that the version on disk is no longer provably ours; then at each of the next
// write's first three attempts. That write still has all four of its attempts, whatever the one before it
// cost.
int appendsAfterOurExchange = 0;
int appendsBeforeOurExchange = 0;

void AppendLine(const std::string& line) {
  const int fd = ::open("TOOLS.INI", O_WRONLY | O_APPEND | O_CLOEXEC);
  Require(fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::close(fd) == 0,
          "append");
}

int FsyncWithAppends(int fd) {
  const int synced = ::fsync(fd);
  struct stat status;
  const bool folder = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
  if (folder && appendsAfterOurExchange > 0) AppendLine("After" + std::to_string(appendsAfterOurExchange--) + "=x\r\n");
  if (!folder && appendsBeforeOurExchange > 0) AppendLine("Before" + std::to_string(appendsBeforeOurExchange--) + "=x\r\n");
  return synced;
}

TEST_F(ProfileCallsTest, NextWriteAfterAnUnprovedVersionHasAllItsAttempts) {
  testsupport::WithoutLeases(profile::testing::ActiveSyscalls());  // the appends come in our own thread
  const testsupport::QuietPeriod quiet(std::chrono::milliseconds(0));
  profile::testing::ActiveSyscalls().fsync = FsyncWithAppends;
  WriteBytes(Ini(), "[S]\r\n");
  appendsAfterOurExchange = 1;
  appendsBeforeOurExchange = 1;
  ASSERT_TRUE(WriteProfileText(u"S", u"K1", u"one"));
  appendsBeforeOurExchange = 3;
  ASSERT_TRUE(WriteProfileText(u"S", u"K2", u"two"));
  EXPECT_EQ(appendsBeforeOurExchange, 0);
  EXPECT_EQ(ReadBytes(Ini()), "[S]\r\nBefore1=x\r\nK1=one\r\nAfter1=x\r\nBefore3=x\r\nBefore2=x\r\nBefore1=x\r\nK2=two\r\n");
}

TEST_F(ProfileCallsTest, SameSizeSaveWithinOneSecondSurvivesOurNextWrite) {
  testsupport::StartOfASecond();
  testsupport::KeepWholeSeconds(profile::testing::ActiveSyscalls());
  WriteBytes(Ini(), "[S]\r\nK1=mine\r\nK2=old\r\n");
  EXPECT_EQ(Read(u"S", u"K2"), u"old");
  SaveInPlace(Ini(), "[S]\r\nK1=mine\r\nK2=new\r\n");
  EXPECT_EQ(Read(u"S", u"K2"), u"old") << "a read saw what its stamp cannot show: say so where the limit is stated";
  ASSERT_TRUE(WriteProfileText(u"S", u"K3", u"also"));
  EXPECT_EQ(ReadBytes(Ini()), "[S]\r\nK1=mine\r\nK2=new\r\nK3=also\r\n");
  EXPECT_EQ(Read(u"S", u"K2"), u"new");
}

// The profile calls name the file by a path relative to the working directory: a caller that moves to
// another folder between two calls gets that folder's file, under whichever spelling it has there.
TEST_F(ProfileCallsTest, FollowsTheWorkingDirectoryBetweenCalls) {
  ScratchFolder other;
  WriteBytes(Ini(), "[S]\r\nK=here\r\n");
  WriteBytes(other / "tools.ini", "[S]\r\nK=there\r\n");
  EXPECT_EQ(Read(u"S", u"K"), u"here");
  {
    testsupport::WorkingFolder moved(other.Path());
    EXPECT_EQ(Read(u"S", u"K"), u"there");
    ASSERT_TRUE(WriteProfileText(u"S", u"K2", u"also there"));
  }
  EXPECT_EQ(Read(u"S", u"K"), u"here");
  ASSERT_TRUE(WriteProfileText(u"S", u"K2", u"also here"));
  EXPECT_EQ(ReadBytes(Ini()), "[S]\r\nK=here\r\nK2=also here\r\n");
  EXPECT_EQ(ReadBytes(other / "tools.ini"), "[S]\r\nK=there\r\nK2=also there\r\n");
}

}  // namespace
