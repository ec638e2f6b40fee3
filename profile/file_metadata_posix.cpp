// Carrying a file's owner, mode, ACL, extended attributes and inode flags over to the file that replaces it.
// What counts is what the new file ends up with: some file systems take an owner, a mode or a flag without a
// word and keep their own.
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <optional>
#include <string>

#include "profile/store_posix.h"

namespace profile::posix {

namespace {

constexpr int kMaxSizeQueries = 3;
constexpr std::string_view kAccessAcl = "system.posix_acl_access";

// Inode flags an owner may set (chattr). Immutable and append-only files are never replaced (the rename
// fails), so those two are left out; no-copy-on-write is set while the file is still empty, as it must be.
// Data journaling needs a privilege: without it such a file is refused rather than quietly changed.
constexpr int kCopiedFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                             FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_DIRSYNC_FL | FS_TOPDIR_FL |
                             FS_NOCOW_FL | FS_DAX_FL | FS_PROJINHERIT_FL;

// The extended flags that have no inode flag of their own (XFS): allocation hints and no-defrag.
constexpr unsigned kCopiedXflags =
    FS_XFLAG_REALTIME | FS_XFLAG_EXTSIZE | FS_XFLAG_NODEFRAG | FS_XFLAG_FILESTREAM | FS_XFLAG_COWEXTSIZE;

// The answers of a file system that has no inode flags at all (NTFS through FUSE says EINVAL).
bool HasNoFlags(Errno error) { return error == ENOTTY || error == ENOTSUP || error == EINVAL || error == ENOSYS; }

// Calls `query(buffer, size)` the way the xattr calls want it: first for the size, then for the bytes;
// again when the value grew in between.
template <typename Query>
Errno QuerySized(Query query, std::string& bytes) {
  for (int attempt = 0; attempt < kMaxSizeQueries; ++attempt) {
    const ssize_t size = query(nullptr, 0);
    if (size < 0) return errno;
    bytes.assign(static_cast<std::size_t>(size), '\0');
    if (size == 0) return 0;
    const ssize_t filled = query(bytes.data(), bytes.size());
    if (filled >= 0) {
      bytes.resize(static_cast<std::size_t>(filled));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
  return ERANGE;
}

Errno ListAttributes(int fd, std::string& names) {
  const Errno error =
      QuerySized([&](char* buffer, std::size_t size) { return Calls().flistxattr(fd, buffer, size); }, names);
  if (error == ENOTSUP) names.clear();  // a file system without them
  return error == ENOTSUP ? 0 : error;
}

// The value of attribute `name` of `fd`, or nullopt when it has none.
Errno GetAttribute(int fd, const std::string& name, std::optional<std::string>& value) {
  std::string bytes;
  const Errno error = QuerySized(
      [&](char* buffer, std::size_t size) { return Calls().fgetxattr(fd, name.c_str(), buffer, size); }, bytes);
  if (error == ENODATA) {
    value.reset();
    return 0;
  }
  if (!error) value = std::move(bytes);
  return error;
}

// Every attribute the original has that we can see (user.*, the ACL, and trusted.* and security.* when we
// may read them), unless the new file already carries the same value (a label given on creation). One that
// cannot be set refuses the write.
Errno CopyAttributes(int from, int to, const std::string& names) {
  for (std::size_t start = 0; start < names.size();) {
    const std::string name = names.c_str() + start;
    start += name.size() + 1;
    std::optional<std::string> value;
    std::optional<std::string> present;
    if (Errno error = GetAttribute(from, name, value)) return error;
    if (!value) continue;  // removed since it was listed
    if (Errno error = GetAttribute(to, name, present)) return error;
    if (present == value) continue;
    if (Calls().fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0) return errno;
  }
  return 0;
}

bool HasName(const std::string& names, std::string_view wanted) {
  for (std::size_t start = 0; start < names.size();) {
    const std::string_view name = names.c_str() + start;
    if (name == wanted) return true;
    start += name.size() + 1;
  }
  return false;
}

// The new file inherits the folder's default ACL, which may grant more than the original does: an original
// without an ACL gives a new file without one. Asked first, since a file system without ACLs may refuse the
// removal outright (exFAT through FUSE says EPERM).
Errno DropInheritedAcl(int temp, const std::string& originalNames) {
  if (HasName(originalNames, kAccessAcl)) return 0;
  const std::string name(kAccessAcl);
  if (Calls().fgetxattr(temp, name.c_str(), nullptr, 0) < 0) {
    return errno == ENODATA || errno == ENOTSUP ? 0 : errno;
  }
  if (Calls().fremovexattr(temp, name.c_str()) == 0) return 0;
  return errno == ENODATA ? 0 : errno;
}

Errno GetFlags(int fd, int& flags) { return Calls().ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno; }

// Inode flags such as no-dump, no-atime or no-compression.
Errno CopyFlags(int from, int to) {
  int original = 0;
  int present = 0;
  if (Errno error = GetFlags(from, original)) return HasNoFlags(error) ? 0 : error;
  if (Errno error = GetFlags(to, present)) return error;
  if ((original & kCopiedFlags) == (present & kCopiedFlags)) return 0;
  int wanted = (present & ~kCopiedFlags) | (original & kCopiedFlags);
  if (Calls().ioctl(to, FS_IOC_SETFLAGS, &wanted) != 0) return errno;
  if (Errno error = GetFlags(to, present)) return error;
  return (present & kCopiedFlags) == (original & kCopiedFlags) ? 0 : EPERM;
}

Errno GetXattr(int fd, fsxattr& attributes) {
  return Calls().ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0 ? 0 : errno;
}

bool SameXattr(const fsxattr& a, const fsxattr& b) {
  return (a.fsx_xflags & kCopiedXflags) == (b.fsx_xflags & kCopiedXflags) && a.fsx_extsize == b.fsx_extsize &&
         a.fsx_cowextsize == b.fsx_cowextsize && a.fsx_projid == b.fsx_projid;
}

// The extended flags, their sizes and the project the original has; nothing when it has none of them.
Errno CopyXflags(int from, int to) {
  fsxattr original = {};
  if (Errno error = GetXattr(from, original)) return HasNoFlags(error) ? 0 : error;
  const unsigned copied = original.fsx_xflags & kCopiedXflags;
  if (copied == 0 && original.fsx_projid == 0) return 0;
  fsxattr present = {};
  if (Errno error = GetXattr(to, present)) return error;
  fsxattr wanted = present;
  wanted.fsx_xflags = (present.fsx_xflags & ~kCopiedXflags) | copied;
  wanted.fsx_extsize = copied & FS_XFLAG_EXTSIZE ? original.fsx_extsize : present.fsx_extsize;
  wanted.fsx_cowextsize = copied & FS_XFLAG_COWEXTSIZE ? original.fsx_cowextsize : present.fsx_cowextsize;
  wanted.fsx_projid = original.fsx_projid;
  if (SameXattr(wanted, present)) return 0;
  if (Calls().ioctl(to, FS_IOC_FSSETXATTR, &wanted) != 0) return errno;
  if (Errno error = GetXattr(to, present)) return error;
  return SameXattr(wanted, present) ? 0 : EPERM;
}

bool SameOwnerAndMode(const struct stat& a, const struct stat& b) {
  return a.st_uid == b.st_uid && a.st_gid == b.st_gid && (a.st_mode & 07777) == (b.st_mode & 07777);
}

}  // namespace

// Owner first: changing it clears set-user-ID and set-group-ID bits, which the mode then restores. The ACL
// goes after the mode because it carries the mask that the group bits of the mode would otherwise set.
Errno CopyMetadata(int original, const struct stat& originalStatus, int temp) {
  struct stat status;
  if (Calls().fstat(temp, &status) != 0) return errno;
  const bool sameOwner = status.st_uid == originalStatus.st_uid && status.st_gid == originalStatus.st_gid;
  if (!sameOwner && Calls().fchown(temp, originalStatus.st_uid, originalStatus.st_gid) != 0) return errno;
  std::string names;
  if (Errno error = ListAttributes(original, names)) return error;
  if (Errno error = DropInheritedAcl(temp, names)) return error;
  // Only what differs is set: a file system that gives every file one owner and mode refuses to set even
  // those to anyone but root.
  if (Calls().fstat(temp, &status) != 0) return errno;
  const bool sameMode = (status.st_mode & 07777) == (originalStatus.st_mode & 07777);
  if (!sameMode && Calls().fchmod(temp, originalStatus.st_mode & 07777) != 0) return errno;
  if (Errno error = CopyAttributes(original, temp, names)) return error;
  if (Errno error = CopyFlags(original, temp)) return error;
  if (Errno error = CopyXflags(original, temp)) return error;
  if (Calls().fstat(temp, &status) != 0) return errno;
  return SameOwnerAndMode(status, originalStatus) ? 0 : EPERM;
}

}  // namespace profile::posix
