// A file system of a given kind, made in an image file and mounted for a test's lifetime (root only): the
// kernel's own through a loop device, or a FUSE program's, as an IDE under a compatibility layer may find
// its folder on a Windows partition.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

enum class FileSystem {
  Ext2Seconds,  // ext2 with 128-byte inodes: times in whole seconds
  Btrfs,
  Xfs,
  ExfatFuse,  // exfat-fuse: every file root's with mode 0777, no links, no RENAME_NOREPLACE
  NtfsFuse,   // ntfs-3g: no inode flags (EINVAL), no RENAME_NOREPLACE
};

const char* NameOf(FileSystem kind);

class MountedImage {
 public:
  // Makes the image under `root` and mounts it at root/mnt, open to every user.
  MountedImage(const std::filesystem::path& root, FileSystem kind);
  ~MountedImage();
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

  const std::filesystem::path& Path() const { return mount_; }
  // Why the file system could not be mounted here (no root, a missing tool), or "" when it is.
  const std::string& Skip() const { return skip_; }

 private:
  std::filesystem::path mount_;
  std::string loopDevice_;
  bool mounted_ = false;
  std::string skip_;
};

}  // namespace testsupport
