// Reading and replacing a whole file on a POSIX file system without ever exposing a partial text:
// a replacement goes to a temporary file in the same folder, is flushed, and is renamed over the old
// file under a lock on the folder, so a reader sees either the old bytes or the new ones.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include <sys/types.h>

struct stat;

namespace profile {

// What identifies one version of a file cheaply: one stat.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// A file's bytes as read at one moment; `exists` is false for a missing file (empty bytes). `reused`:
// RewriteFile found the version the caller said it holds, and left `bytes` empty.
struct Snapshot {
  bool exists = false;
  FileStamp stamp;
  std::string bytes;
  bool reused = false;
};

// errno-style result: 0 on success, else the errno that stopped the operation.
using Errno = int;

// Largest file we read or write; anything bigger is refused with EFBIG.
inline constexpr std::int64_t kMaxFileSize = 256ll << 20;

// Stats `path` (following links). 0 and the stamp, ENOENT when it is missing, or the error.
Errno StatFile(const std::string& path, FileStamp& stamp);

// Reads the whole file at `path` (following links). A missing file (ENOENT, or ENOTDIR on the way) gives 0 with
// exists == false. Fails with EISDIR/EINVAL for anything that is not a regular file, EFBIG above kMaxFileSize,
// EAGAIN when the file kept changing while it was read, or the errno of the failing call. Never blocks on a
// FIFO. Takes no lock: a rename-replace leaves the old or the new file, never a mix.
Errno ReadSnapshot(const std::string& path, Snapshot& snapshot);

// Decides the new bytes from the current snapshot, whose bytes it may take: returns nullptr when nothing
// is to change, else bytes that stay valid and unchanged until RewriteFile returns.
using Rewrite = std::function<const std::string*(Snapshot& current)>;

// Replaces the file at `path` (the final target when it is a symlink, which stays a link) with the bytes that
// `rewrite` makes of its current contents, read under the folder's lock. When `known` is given and the file
// under the lock still has that stamp, its bytes are not read: the snapshot says `reused`, and the caller
// edits the copy it holds. Only the first attempt trusts `known`; a retry reads the file. On success `stamp`
// (if given) receives the stamp of the file as it now stands (the old one when nothing changed; zero when it
// does not exist). On failure the file is unchanged and no temporary file is left; the result is the errno
// (EACCES for a file without write permission, also for root; EISDIR/EINVAL for a file that is not regular;
// EPERM when the owner or group cannot be kept; ELOOP after 40 symlinks; EFBIG above kMaxFileSize; EAGAIN
// when another writer of ours held the folder's lock for about 2 s, or when the file kept changing under
// writers that do not take the lock). When rewrite returns nullptr nothing on disk is touched. A file with
// several hard links is replaced, so `path` gets the new bytes and the other names keep the old ones; mode,
// owner, group, ACL and user.* attributes are kept. The one failure that leaves the new file in place is an
// error from flushing the folder after the rename (EIO and the like). `rewrite` runs under the lock, and
// again when the file changed before the rename.
Errno RewriteFile(const std::string& path, const Rewrite& rewrite, FileStamp* stamp,
                  const FileStamp* known = nullptr);

namespace testing {

// The system calls of ReadSnapshot, StatFile and RewriteFile, each with the signature of the POSIX call
// of the same name (openat with its mode always given). A test may replace entries to record calls or
// make them fail; it must put the old table back.
struct Syscalls {
  int (*openat)(int folder, const char* name, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);
  ssize_t (*write)(int fd, const void* bytes, size_t size);
  int (*fsync)(int fd);
  int (*fstat)(int fd, struct ::stat* status);
  int (*fstatat)(int folder, const char* name, struct ::stat* status, int flags);
  ssize_t (*readlinkat)(int folder, const char* name, char* buffer, size_t size);
  int (*flock)(int fd, int operation);
  int (*faccessat)(int folder, const char* name, int mode, int flags);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  ssize_t (*flistxattr)(int fd, char* names, size_t size);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
  int (*renameat)(int from_folder, const char* from, int to_folder, const char* to);
  int (*renameat2)(int from_folder, const char* from, int to_folder, const char* to, unsigned flags);
  int (*linkat)(int from_folder, const char* from, int to_folder, const char* to, int flags);
  int (*unlinkat)(int folder, const char* name, int flags);
};

// The table in use: the real calls unless a test replaced some.
Syscalls& ActiveSyscalls();

}  // namespace testing

}  // namespace profile
