/*
 * Formats a file system inside an image file with the usual command-line tools, mounts it, and
 * takes it down again on destruction. A missing privilege, tool, loop device or mount ends
 * construction early with the reason in skip_, so a test has to look at Skip() before it uses
 * Path(). The destructor goes by mounted_ and loopDevice_, which record how far construction got.
 */
#include "support/mounted_image.h"

#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/scratch.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

struct Recipe {
  const char* name;
  std::uintmax_t size;  // sparse: it takes room only where written
  const char* make;     // the image's path follows
  const char* maker;    // the program that must be there, for the message when it is not
};

Recipe RecipeOf(FileSystem kind) {
  switch (kind) {
    case FileSystem::Ext2Seconds: return {"ext2", 8u << 20, "mkfs.ext2 -q -F -I 128", "mkfs.ext2 (e2fsprogs)"};
    case FileSystem::Btrfs: return {"btrfs", 128u << 20, "mkfs.btrfs -q -f", "mkfs.btrfs (btrfs-progs)"};
    case FileSystem::Xfs: return {"xfs", 320u << 20, "mkfs.xfs -q -f", "mkfs.xfs (xfsprogs)"};
    case FileSystem::ExfatFuse: return {"exfat", 16u << 20, "mkfs.exfat", "mkfs.exfat (exfatprogs)"};
    case FileSystem::NtfsFuse: return {"ntfs", 16u << 20, "mkntfs -q -F -f", "mkntfs (ntfs-3g)"};
  }
  return {};
}

// True only for exit status 0. A command the shell cannot find exits with 127, so a missing tool
// counts as a failure like any other.
bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The loop device that losetup attached to `image`.
std::string AttachLoop(const fs::path& image) {
  // Stays empty when losetup fails, since its error text is discarded and no line arrives; the
  // constructor takes that as having no loop device.
  std::string device;
  if (FILE* out = popen(("losetup -f --show " + image.string() + " 2>/dev/null").c_str(), "r")) {
    std::array<char, 256> line{};
    if (fgets(line.data(), line.size(), out) != nullptr) device = line.data();
    pclose(out);
  }
  while (!device.empty() && device.back() == '\n') device.pop_back();
  return device;
}

}  // namespace

const char* NameOf(FileSystem kind) { return RecipeOf(kind).name; }

MountedImage::MountedImage(const fs::path& root, FileSystem kind) : mount_(root / "mnt") {
  if (geteuid() != 0) {
    skip_ = "needs root, to mount a file system image";
    return;
  }
  const Recipe recipe = RecipeOf(kind);
  const fs::path image = root / (std::string(recipe.name) + ".img");
  fs::create_directory(mount_);
  WriteBytes(image, "");
  // Growing the empty file leaves a hole, so the 320 MiB of the xfs image are not written out.
  fs::resize_file(image, recipe.size);
  if (!Run(std::string(recipe.make) + " " + image.string())) {
    skip_ = std::string(recipe.maker) + " could not make the image";
    return;
  }
  std::string mount;
  switch (kind) {
    case FileSystem::ExfatFuse:
      // exfat-fuse wants a block device.
      loopDevice_ = AttachLoop(image);
      if (loopDevice_.empty()) {
        skip_ = "no loop device here";
        return;
      }
      mount = "mount.exfat-fuse -o allow_other " + loopDevice_ + " " + mount_.string();
      break;
    case FileSystem::NtfsFuse:
      mount = "ntfs-3g -o allow_other " + image.string() + " " + mount_.string();
      break;
    default:
      mount = "mount -o loop " + image.string() + " " + mount_.string();
  }
  if (!Run(mount)) {
    skip_ = std::string("could not mount ") + recipe.name + " here (" + mount + ")";
    return;
  }
  mounted_ = true;
  // Done after mounting, so that the mode lands on the root of the new file system and not on the
  // directory beneath it. exfat-fuse may refuse, as its files have mode 0777 anyway.
  Require(chmod(mount_.c_str(), 0777) == 0 || kind == FileSystem::ExfatFuse, "chmod " + mount_.string());
}

MountedImage::~MountedImage() {
  if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
  // Checked apart from mounted_, because the device is attached before the mount is tried and must
  // be released even if that failed.
  if (!loopDevice_.empty()) {
    // The FUSE program lets go of the device once it has seen the unmount.
    for (int tries = 0; tries < 50 && !Run("losetup -d " + loopDevice_); ++tries) {
      // Fifty tries at 100 ms give the program about five seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace testsupport
