// A real file system that keeps times in whole seconds: ext2 with 128-byte inodes, in an image mounted
// through a loop device (root only). Another program's save at the same size within the second of our
// read keeps the stamp we hold; our next write must still edit their version, not ours.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/scratch.h"
#include "toolreg/toolreg.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadBytes;
using testsupport::Require;
using testsupport::ScratchFolder;
using testsupport::WriteBytes;

// The image mounted at `root`/mnt for the life of the object; Skip() says why it could not be.
class SecondsFileSystem {
 public:
  explicit SecondsFileSystem(const fs::path& root) : mount_(root / "mnt") {
    const fs::path image = root / "seconds.img";
    fs::create_directory(mount_);
    WriteBytes(image, "");
    fs::resize_file(image, 8u << 20);
    const std::string make = "mkfs.ext2 -q -F -I 128 " + image.string() + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      skip_ = "mkfs.ext2 (e2fsprogs) could not make the image";
    } else if (std::system(("mount -o loop " + image.string() + " " + mount_.string() + " 2>/dev/null").c_str()) != 0) {
      skip_ = "no loop mount here";
    } else {
      mounted_ = true;
    }
  }
  ~SecondsFileSystem() {
    if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
  }
  SecondsFileSystem(const SecondsFileSystem&) = delete;
  SecondsFileSystem& operator=(const SecondsFileSystem&) = delete;

  const fs::path& Path() const { return mount_; }
  const std::string& Skip() const { return skip_; }

 private:
  fs::path mount_;
  bool mounted_ = false;
  std::string skip_;
};

TEST(CoarseTimeTest, SameSizeSaveWithinTheSecondSurvivesOurNextWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a file system image";
  ScratchFolder root;
  SecondsFileSystem seconds(root.Path());
  if (!seconds.Skip().empty()) GTEST_SKIP() << seconds.Skip();
  std::string after;
  {
    testsupport::WorkingFolder working(seconds.Path());
    testsupport::StartOfASecond();
    WriteBytes("TOOLS.INI", "[S]\r\nK1=mine\r\nK2=old\r\n");
    RegistryRun run;
    ASSERT_TRUE(ReadProfileText(run, u"S", u"K2"));
    EXPECT_EQ(run.value, u"old");
    const int fd = open("TOOLS.INI", O_WRONLY | O_TRUNC | O_CLOEXEC);  // their save: in place, same size
    const std::string theirs = "[S]\r\nK1=mine\r\nK2=new\r\n";
    Require(fd >= 0 && write(fd, theirs.data(), theirs.size()) == static_cast<ssize_t>(theirs.size()), "save");
    Require(close(fd) == 0, "close");
    EXPECT_TRUE(WriteProfileText(u"S", u"K3", u"also"));
    after = ReadBytes("TOOLS.INI");
  }
  EXPECT_EQ(after, "[S]\r\nK1=mine\r\nK2=new\r\nK3=also\r\n");
}

}  // namespace
