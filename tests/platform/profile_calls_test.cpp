// The profile calls on our own engine, as the run uses them: through ReadProfileText and WriteProfileText on
// ".\TOOLS.INI" in a scratch working folder. What the calls keep between calls must never stand for a
// file that another program has changed, and every read that fails must say so.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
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
    return run_.value;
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

// Reads trust a racy stamp: only writes look at the bytes. A read between another program's same-size save
// within the second and our next write still sees the version we read.
TEST_F(ProfileCallsTest, ReadsTrustARacyStamp) {
  testsupport::StartOfASecond();
  testsupport::KeepWholeSeconds(profile::testing::ActiveSyscalls());
  WriteBytes(Ini(), "[S]\r\nK=old\r\n");
  EXPECT_EQ(Read(u"S", u"K"), u"old");
  SaveInPlace(Ini(), "[S]\r\nK=new\r\n");
  EXPECT_EQ(Read(u"S", u"K"), u"old");
}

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
