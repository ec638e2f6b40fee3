// A real file system that keeps times in whole seconds: ext2 with 128-byte inodes, in an image mounted
// through a loop device (root only). Another program's save at the same size within the second of our
// read keeps the stamp we hold; our next write must still edit their version, not ours.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/mounted_image.h"
#include "support/scratch.h"
#include "toolreg/toolreg.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadBytes;
using testsupport::Require;
using testsupport::ScratchFolder;
using testsupport::WriteBytes;

TEST(CoarseTimeTest, SameSizeSaveWithinTheSecondSurvivesOurNextWrite) {
  ScratchFolder root;
  testsupport::MountedImage seconds(root.Path(), testsupport::FileSystem::Ext2Seconds);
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
