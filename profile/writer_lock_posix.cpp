// What our writers share in a folder: the lock that serialises them on one name, and the temporary files a
// crashed one left behind.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "profile/store_posix.h"

namespace profile::posix {

namespace {

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Exactly TempPrefix(name) + "<pid>-<6 letters or digits>".
bool IsTempName(std::string_view entry, const std::string& name) {
  const std::string prefix = TempPrefix(name);
  if (!entry.starts_with(prefix)) return false;
  entry.remove_prefix(prefix.size());
  const std::size_t dash = entry.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  const std::string_view pid = entry.substr(0, dash);
  const std::string_view suffix = entry.substr(dash + 1);
  return std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) && suffix.size() == 6 &&
         std::all_of(suffix.begin(), suffix.end(), IsAsciiAlnum);
}

// A folder where we could create but never remove or rename (append-only), or not even create (immutable),
// would keep every temporary file we made: refused before anything is made.
bool LocksItsNames(int folder) {
  int flags = 0;
  return Calls().ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// Errors of creating a file that say the folder takes no new files from us.
bool IsRefusal(Errno error) { return error == EACCES || error == EPERM || error == EROFS; }

// Errors of opening the lock file that say something is at its name that we may not open: another user's
// lock file, or something planted there.
bool IsNotOurs(Errno error) { return error == EACCES || error == EPERM || error == ELOOP || error == EISDIR; }

}  // namespace

std::string TempPrefix(const std::string& name) { return "." + name + ".tmp-"; }

WriterLock::~WriterLock() {
  if (fd_ < 0) return;
  // Removed while still held: a writer that opened this file meanwhile finds it gone once it gets the lock,
  // and takes a new one. Nothing to add when it fails: the next writer reuses the file. Closing lets go.
  Calls().unlinkat(folder_, lockName_.c_str(), 0);
  Calls().close(fd_);
}

Errno WriterLock::Take(int folder, const std::string& name) {
  if (LocksItsNames(folder)) {
    refusal_ = EPERM;
    return 0;
  }
  lockName_ = "." + name + ".lock";
  Patience patience;
  for (;;) {
    bool created = false;
    bool refused = false;
    UniqueFd fd(OpenLockFile(folder, created, refused));
    if (fd.Get() < 0 && errno == EINTR) continue;
    if (refused) {
      refusal_ = errno;
      return 0;
    }
    if (fd.Get() < 0 && !IsNotOurs(errno)) return errno;
    if (fd.Get() >= 0) {
      bool busy = false;
      const Attempt error = LockFile(folder, fd.Get(), busy);
      if (error == 0 && !busy) {
        folder_ = folder;
        fd_ = fd.Release();
        return 0;
      }
      if (error == kChanged) continue;
      if (error) {
        // A lock file we made a moment ago and could not lock is not left behind. Had another writer of ours
        // locked it in that moment, the worst that follows is a failure it reports: its check of the file
        // before the rename still stands.
        if (created) RemoveIfSame(folder, fd.Get());
        return error;
      }
    }
    if (!patience.Wait()) return EAGAIN;
  }
}

// Mode 0600: only its creator (and root) can open it, so only a writer of this folder can lock it. Read
// access is all that flock needs, and all that a umask may leave. `refused` when the folder takes no new
// file from us (not writable, a read-only file system): nothing is locked, nothing can be replaced there.
int WriterLock::OpenLockFile(int folder, bool& created, bool& refused) const {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  constexpr int kTries = 16;  // a file system that always answers so is not waited on for ever
  for (int tries = 1;; ++tries) {
    int fd = Calls().openat(folder, lockName_.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    created = fd >= 0;
    refused = fd < 0 && IsRefusal(errno);
    if (fd >= 0 || errno != EEXIST) return fd;
    fd = Calls().openat(folder, lockName_.c_str(), kFlags, 0);
    if (fd >= 0 || errno != ENOENT || tries == kTries) return fd;
    // Its holder removed it on the way out, between our two opens.
  }
}

// 0 with `busy` when another writer holds it; kChanged when the name no longer holds this file (the writer
// before us removed it on its way out). Even a file we just created may have gone so: another writer can
// open it before we lock it, lock it, write and remove it.
Attempt WriterLock::LockFile(int folder, int fd, bool& busy) const {
  struct stat mine;
  if (Calls().fstat(fd, &mine) != 0) return errno;
  busy = !S_ISREG(mine.st_mode);  // something planted there: it may go away, or hold us up
  if (busy) return 0;
  if (Calls().flock(fd, LOCK_EX | LOCK_NB) != 0) {
    busy = errno == EWOULDBLOCK || errno == EINTR;
    return busy ? 0 : errno;
  }
  return NameHolds(folder, lockName_, mine);
}

void WriterLock::RemoveIfSame(int folder, int fd) const {
  struct stat mine;
  if (Calls().fstat(fd, &mine) == 0 && NameHolds(folder, lockName_, mine) == 0) Calls().unlinkat(folder, lockName_.c_str(), 0);
}

void RemoveLeftovers(int folder, const std::string& name) {
  std::vector<std::string> found;
  if (ListFolder(folder, [&](std::string_view entry) {
        if (IsTempName(entry, name)) found.emplace_back(entry);
      }) != 0) {
    return;  // they stay for a later run
  }
  for (const std::string& entry : found) {
    struct stat status;
    if (Calls().fstatat(folder, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
    Calls().unlinkat(folder, entry.c_str(), 0);
  }
}

}  // namespace profile::posix
