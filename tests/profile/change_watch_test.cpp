// The change watch: no system call while nothing changes on the way to a file, a report for every kind of
// change there, and a plain "may have changed" wherever the kernel cannot tell.
#include "profile/change_watch.h"
#include "profile/file_store_syscalls.h"
#include "support/scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
using profile::ChangeWatch;
using testsupport::Require;
using testsupport::ScratchFolder;
using testsupport::WriteBytes;

class ChangeWatchTest : public ::testing::Test {
 protected:
  void TearDown() override { profile::testing::ActiveSyscalls() = saved_; }

  ScratchFolder folder_;
  fs::path ini_ = folder_ / "TOOLS.INI";
  profile::testing::Syscalls saved_ = profile::testing::ActiveSyscalls();
};

int calls = 0;

TEST_F(ChangeWatchTest, CostsNoSystemCallWhileNothingChanges) {
  WriteBytes(ini_, "[S]\r\nK=v\r\n");
  ChangeWatch watch;
  watch.Watch(ini_.string());
  ASSERT_TRUE(watch.Watching());
  // Every call of the table counts; reading the file does not change it.
  profile::testing::Syscalls& table = profile::testing::ActiveSyscalls();
  table.openat = [](int, const char*, int, mode_t) { return ++calls, -1; };
  table.fstatat = [](int, const char*, struct stat*, int) { return ++calls, -1; };
  table.fcntl = [](int, int, int) { return ++calls, -1; };
  table.statfs = [](const char*, struct statfs*) { return ++calls, -1; };
  calls = 0;
  (void)testsupport::ReadBytes(ini_);
  bool unchanged = true;
  for (int look = 0; look < 1000; ++look) unchanged = unchanged && watch.Unchanged();
  EXPECT_TRUE(unchanged);
  EXPECT_EQ(calls, 0);
}

// What another program may do to the file or the way to it, each reported once by the next look.
struct ChangeCase {
  std::string name;
  bool throughLink;  // TOOLS.INI is a link to shared/real.ini
  std::function<void(const fs::path& folder)> change;
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

class ReportTest : public ChangeWatchTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ReportTest, ReportsTheChangeOnce) {
  const ChangeCase& c = GetParam();
  fs::create_directory(folder_ / "shared");
  WriteBytes(folder_ / "shared/real.ini", "[S]\r\nK=v\r\n");
  if (c.throughLink) {
    fs::create_symlink("shared/real.ini", ini_);
  } else {
    WriteBytes(ini_, "[S]\r\nK=v\r\n");
  }
  ChangeWatch watch;
  watch.Watch(ini_.string());
  ASSERT_TRUE(watch.Watching());
  ASSERT_TRUE(watch.Unchanged());
  c.change(folder_.Path());
  EXPECT_FALSE(watch.Unchanged());
  EXPECT_TRUE(watch.Unchanged()) << "reported again with nothing new";
}

void SameSizeInPlace(const fs::path& file) {
  const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  Require(fd >= 0 && pwrite(fd, "[S]\r\nK=w\r\n", 10, 0) == 10 && close(fd) == 0, "rewrite " + file.string());
}

const ChangeCase kChanges[] = {
    {"SameSizeInPlace", false, [](const fs::path& d) { SameSizeInPlace(d / "TOOLS.INI"); }},
    {"ReplacedByRename", false,
     [](const fs::path& d) {
       WriteBytes(d / "new.ini", "[S]\r\nK=w\r\n");
       fs::rename(d / "new.ini", d / "TOOLS.INI");
     }},
    {"Removed", false, [](const fs::path& d) { fs::remove(d / "TOOLS.INI"); }},
    {"ModeChanged", false, [](const fs::path& d) { fs::permissions(d / "TOOLS.INI", fs::perms::owner_read); }},
    {"TargetRewrittenInItsFolder", true, [](const fs::path& d) { SameSizeInPlace(d / "shared/real.ini"); }},
    {"LinkPointedElsewhere", true,
     [](const fs::path& d) {
       WriteBytes(d / "shared/other.ini", "[S]\r\nK=w\r\n");
       fs::remove(d / "TOOLS.INI");
       fs::create_symlink("shared/other.ini", d / "TOOLS.INI");
     }},
};

INSTANTIATE_TEST_SUITE_P(All, ReportTest, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return info.param.name; });

TEST_F(ChangeWatchTest, ReportsTheFileAppearing) {
  ChangeWatch watch;
  watch.Watch(ini_.string());
  ASSERT_TRUE(watch.Unchanged());
  WriteBytes(ini_, "[S]\r\n");
  EXPECT_FALSE(watch.Unchanged());
}

TEST_F(ChangeWatchTest, TakesWhatWasAbsorbedAsKnown) {
  WriteBytes(ini_, "[S]\r\nK=v\r\n");
  ChangeWatch watch;
  watch.Watch(ini_.string());
  SameSizeInPlace(ini_);
  watch.Absorb();
  EXPECT_TRUE(watch.Unchanged());
}

// Where the kernel cannot tell, or cannot be asked, nothing is watched and every look says "may have
// changed": the caller stats the file.
struct BlindCase {
  std::string name;
  std::function<void()> blind;
};

void PrintTo(const BlindCase& c, std::ostream* out) { *out << c.name; }

class BlindTest : public ChangeWatchTest, public ::testing::WithParamInterface<BlindCase> {};

TEST_P(BlindTest, SaysMayHaveChangedEveryTime) {
  WriteBytes(ini_, "[S]\r\nK=v\r\n");
  const std::vector<long> watched = profile::testing::WatchedFileSystems();
  GetParam().blind();
  ChangeWatch watch;
  watch.Watch(ini_.string());
  const bool watching = watch.Watching();
  const bool first = watch.Unchanged();
  const bool second = watch.Unchanged();
  profile::testing::WatchedFileSystems() = watched;
  EXPECT_FALSE(watching);
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
}

const BlindCase kBlind[] = {
    {"FileSystemNotTrusted", [] { profile::testing::WatchedFileSystems().clear(); }},
    {"FolderCannotBeWatched",
     [] {
       profile::testing::ActiveSyscalls().fcntl = [](int fd, int command, int argument) {
         if (command != F_NOTIFY) return fcntl(fd, command, argument);
         errno = EINVAL;
         return -1;
       };
     }},
    {"FileSystemCannotBeTold",
     [] {
       profile::testing::ActiveSyscalls().statfs = [](const char*, struct statfs*) {
         errno = ENOSYS;
         return -1;
       };
     }},
};

INSTANTIATE_TEST_SUITE_P(All, BlindTest, ::testing::ValuesIn(kBlind),
                         [](const auto& info) { return info.param.name; });

// A child has its parent's watch but not its signals, and a test that moves to another working directory
// leads a relative path elsewhere: both look again.
TEST_F(ChangeWatchTest, ForkedChildLooksItself) {
  WriteBytes(ini_, "[S]\r\nK=v\r\n");
  ChangeWatch watch;
  watch.Watch(ini_.string());
  ASSERT_TRUE(watch.Unchanged());
  const pid_t child = fork();
  Require(child >= 0, "fork");
  if (child == 0) _exit(watch.Unchanged() ? 1 : 0);
  int status = 0;
  Require(waitpid(child, &status, 0) == child, "waitpid");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child took the parent's watch for its own";
}

TEST_F(ChangeWatchTest, MoveToAnotherWorkingFolderLooksAgain) {
  WriteBytes(ini_, "[S]\r\nK=v\r\n");
  ChangeWatch watch;
  watch.Watch(ini_.string());
  ASSERT_TRUE(watch.Unchanged());
  profile::testing::WorkingFolderChanged();
  EXPECT_FALSE(watch.Unchanged());
}

}  // namespace
