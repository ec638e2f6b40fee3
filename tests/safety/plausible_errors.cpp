/*
 * Maps a system call's name, and what the call works on, to the errno values a fault test can
 * inject for it. The name is first reduced to one spelling, then compared down a chain of ifs
 * where the first match returns. No state is kept, so equal arguments give equal lists.
 */
#include "plausible_errors.h"

#include <cerrno>

namespace safety {

namespace {

// Without this step "pread64" would match no branch below and get only EIO, losing EINTR. The
// result may view the caller's own characters, so it must not outlive them.
std::string_view TableName(std::string_view call) {
  if (call == "pread64") return "pread";
  if (call == "newfstatat") return "fstatat";
  if (call == "faccessat2") return "faccessat";
  return call;
}

}  // namespace

std::vector<int> PlausibleErrors(std::string_view call, Subject subject) {
  const std::string_view name = TableName(call);
  if (name == "openat" && subject == Subject::TempFile) return {ENOSPC, EROFS, EACCES, EDQUOT, EEXIST, EINTR, EIO, EMFILE};
  if (name == "openat" && subject == Subject::Folder) return {EMFILE, EACCES, EINTR, EIO, ENOENT, ENOMEM};
  // Reached only by the subjects that the two openat lines above did not take, so it has to stay
  // below them.
  if (name == "openat") return {EACCES, ENOMEM, EINTR, EIO, EMFILE, ENOENT};
  if (name == "close") return {EIO, EINTR, ENOSPC, EDQUOT};
  if (name == "pread") return {EIO, EINTR};
  if (name == "write") return {ENOSPC, EDQUOT, EIO, EFBIG, EINTR};
  if (name == "fsync") return {EIO, ENOSPC, EDQUOT, EROFS, EINVAL};
  if (name == "fstat") return {EIO, ENOMEM, EOVERFLOW};
  if (name == "fstatat") return {EIO, ENOMEM, EACCES, ENOENT};
  if (name == "fstatfs") return {EIO, ENOSYS, EINTR};
  if (name == "readlinkat") return {EIO, ENOMEM, EACCES, EINVAL, ENOENT};
  if (name == "getdents64") return {EIO, ENOMEM, EINTR, ENOENT};
  if (name == "flock") return {ENOLCK, EINTR, EWOULDBLOCK};
  if (name == "fcntl") return {EAGAIN, EACCES, EINVAL, ENOLCK, ENOMEM};
  if (name == "faccessat") return {EACCES, EROFS, EPERM, EIO};
  if (name == "fchown" || name == "fchmod") return {EPERM, EROFS, EIO};
  if (name == "ioctl") return {ENOTTY, EINVAL, EPERM, ENOTSUP, EIO};
  // ERANGE means the buffer is too small, which a size query cannot report, so only the second
  // call gets it.
  if (name == "flistxattr") return subject == Subject::SizeQuery ? std::vector{EIO, ENOTSUP} : std::vector{EIO, ERANGE};
  if (name == "fgetxattr") return subject == Subject::SizeQuery ? std::vector{EIO, ENODATA} : std::vector{EIO, ERANGE};
  if (name == "fsetxattr") return {ENOSPC, EPERM, EDQUOT, EIO, ENOTSUP};
  if (name == "fremovexattr") return {ENODATA, EPERM, ENOTSUP, EIO};
  if (name == "renameat") return {EXDEV, EPERM, EACCES, EBUSY, EIO, ENOSPC, EDQUOT, EROFS};
  // The flags argument adds two errors to renameat's: EINVAL for a flag the file system lacks,
  // EEXIST under RENAME_NOREPLACE.
  if (name == "renameat2") return {EXDEV, EPERM, EACCES, EBUSY, EIO, ENOSPC, EDQUOT, EROFS, EINVAL, EEXIST};
  if (name == "linkat") return {EIO, EPERM, ENOSPC, EDQUOT, EMLINK, EEXIST};
  if (name == "unlinkat") return {EIO, EACCES, EPERM, EBUSY, EROFS};
  if (name == "getrandom") return {ENOSYS, EINTR};
  // The one list with a single entry, so a caller must not assume two.
  return {EIO};
}

}  // namespace safety
