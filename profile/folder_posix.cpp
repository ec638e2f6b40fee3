// The folder of a file: which file a path names there (through its links, as the kernel would go, and in
// whichever case of its letters the folder holds it), and what our writers share there: the lock that
// serialises them on one name, and the temporary files a crashed one left behind.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "profile/store_posix.h"

namespace profile {

namespace posix {

namespace {

constexpr std::size_t kListing = 32 * 1024;

// The folder and the name in it: "." for a bare name, "/" for a name at the root.
Errno SplitPath(const std::string& path, Target& target) {
  if (path.empty()) return ENOENT;
  const std::size_t slash = path.rfind('/');
  target.folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  target.name = path.substr(slash + 1);  // npos + 1 == 0
  const bool namesFolder = target.name.empty() || target.name == "." || target.name == "..";
  return namesFolder ? EISDIR : 0;
}

// Calls `visit(name)` for every entry of the open folder but "." and "..".
Errno ListFolder(int folder, const std::function<void(std::string_view name)>& visit) {
  // The listing starts where the descriptor stands: a fresh one for each listing.
  UniqueFd listing(Calls().openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (listing.Get() < 0) return errno;
  alignas(dirent64) char buffer[kListing];
  for (;;) {
    const ssize_t filled = Calls().getdents64(listing.Get(), buffer, sizeof buffer);
    if (filled < 0 && errno == EINTR) continue;
    if (filled < 0) return errno;
    if (filled == 0) return 0;
    for (std::size_t at = 0; at < static_cast<std::size_t>(filled);) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") visit(name);
      at += entry->d_reclen;
    }
  }
}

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

// Errors of creating a file that say the folder takes no new files from us.
bool IsRefusal(Errno error) { return error == EACCES || error == EPERM || error == EROFS; }

// Errors of opening the lock file that say something is at its name that we may not open: another user's
// lock file, or something planted there.
bool IsNotOurs(Errno error) { return error == EACCES || error == EPERM || error == ELOOP || error == EISDIR; }

// Whether any process holds an flock on a file of inode number `inode`, as /proc/locks lists them; true when
// that cannot be read, so that only a lock file provably nobody holds is taken for abandoned. Only the inode
// number is compared: /proc/locks names the device of the file system, which is not always the one stat
// gives (btrfs subvolumes), and a lock on another file system's file of the same number only makes us wait.
bool SomeoneLocks(ino_t inode) {
  UniqueFd locks(Calls().openat(AT_FDCWD, "/proc/locks", O_RDONLY | O_CLOEXEC, 0));
  if (locks.Get() < 0) return true;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t count = Calls().pread(locks.Get(), chunk, sizeof chunk, static_cast<off_t>(text.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return true;
    if (count == 0) break;
    text.append(chunk, static_cast<std::size_t>(count));
  }
  // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a waiter's line has "->" after the number.
  const std::string wanted = ":" + std::to_string(inode) + " ";
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = std::min(text.find('\n', begin), text.size());
    const std::string_view line(text.data() + begin, end - begin);
    if (line.find(" FLOCK ") != std::string_view::npos && line.find(wanted) != std::string_view::npos) return true;
    begin = end + 1;
  }
  return false;
}

// Under our lock no writer of ours is busy on `name`, so every temporary file of ours next to it is what a
// crashed run left: removed where we may remove it. A leftover that cannot be removed stays, and stops
// nothing.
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

}  // namespace

Errno ResolveTarget(const std::string& path, Target& target) {
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    char text[PATH_MAX];  // the kernel follows no longer link
    const ssize_t count = Calls().readlinkat(AT_FDCWD, current.c_str(), text, sizeof text);
    if (count < 0 && (errno == EINVAL || errno == ENOENT)) {  // not a link, or nothing there
      target.throughLinks = hop > 0;
      return SplitPath(current, target);
    }
    if (count < 0) return errno;
    if (static_cast<std::size_t>(count) == sizeof text) return ENAMETOOLONG;
    const std::string_view link(text, static_cast<std::size_t>(count));
    current = link.starts_with('/') ? std::string(link) : current.substr(0, current.rfind('/') + 1) + std::string(link);
  }
  return ELOOP;
}

// The kernel refuses to follow a link before it looks at what the link names, so a dangling link it would
// not follow gives its refusal here, and one it would follow gives ENOENT.
Attempt CheckKernelView(const std::string& path, const struct stat* found) {
  UniqueFd file(Calls().openat(AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC, 0));
  if (file.Get() < 0) {
    if (errno == ENOENT) return found ? Attempt::Changed() : Attempt();
    return errno;
  }
  struct stat status;
  if (Calls().fstat(file.Get(), &status) != 0) return errno;
  return found && SameFile(status, *found) ? Attempt() : Attempt::Changed();
}

std::string TempPrefix(const std::string& name) { return "." + name + ".tmp-"; }

Attempt NameHolds(int folder, const std::string& name, const struct stat& mine) {
  struct stat named;
  if (Calls().fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Attempt::Changed() : Attempt(errno);
  }
  return SameFile(mine, named) ? Attempt() : Attempt::Changed();
}

WriterLock::~WriterLock() {
  if (fd_ < 0) return;
  // Removed while still held: a writer that opened this file meanwhile finds it gone once it gets the lock,
  // and takes a new one. Nothing to add when it fails: the next writer takes the file over. Closing lets go.
  if (!leaveBehind_) Calls().unlinkat(folder_, lockName_.c_str(), 0);
  Calls().close(fd_);
}

Errno WriterLock::Take(int folder, const std::string& name) {
  // A folder where we could create but never remove or rename (append-only), or not even create
  // (immutable), would keep every temporary file we made: refused before anything is made.
  int flags = 0;
  if (Calls().ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
    refusal_ = EPERM;
    return 0;
  }
  lockName_ = "." + name + ".lock";
  bool takenOver = false;  // a lock file that a crashed run left behind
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
    if (fd.Get() < 0 && errno != ELOOP && errno != EISDIR) {
      const Attempt removed = RemoveAbandoned(folder);
      if (!removed) {
        takenOver = true;
        continue;
      }
      if (removed.Error()) {
        refusal_ = removed.Error();
        return 0;
      }
    }
    if (fd.Get() >= 0) {
      bool busy = false;
      const Attempt locked = LockFile(folder, fd.Get(), busy);
      if (!locked && !busy) {
        folder_ = folder;
        fd_ = fd.Release();
        if (takenOver || !created) RemoveLeftovers(folder, name);
        return 0;
      }
      if (locked.IsChanged()) continue;
      if (locked) {
        // A lock file we made a moment ago and could not lock is not left behind. Had another writer of ours
        // locked it in that moment, the worst that follows is a failure it reports: its check of the file
        // before the rename still stands.
        if (created) RemoveIfSame(folder, fd.Get());
        return locked.Error();
      }
    }
    if (!patience.Wait()) return EAGAIN;
  }
}

// Another user's lock file, which we cannot open, is removed when no process holds it: a run of theirs that
// crashed left it, and it would stop ours for good. Done when it is gone; Changed while someone holds it
// (or it is no file: something planted, which may go away); the error of removing it otherwise (a folder
// we may not write, a sticky folder and another user's file).
Attempt WriterLock::RemoveAbandoned(int folder) const {
  struct stat status;
  if (Calls().fstatat(folder, lockName_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Attempt() : Attempt(errno);
  }
  if (!S_ISREG(status.st_mode) || SomeoneLocks(status.st_ino)) return Attempt::Changed();
  if (Calls().unlinkat(folder, lockName_.c_str(), 0) == 0 || errno == ENOENT) return 0;
  return errno;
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

// Done with `busy` when another writer holds it; Changed when the name no longer holds this file (the
// writer before us removed it on its way out). Even a file we just created may have gone so: another
// writer can open it before we lock it, lock it, write and remove it.
Attempt WriterLock::LockFile(int folder, int fd, bool& busy) const {
  struct stat mine;
  if (Calls().fstat(fd, &mine) != 0) return errno;
  busy = !S_ISREG(mine.st_mode);  // something planted there: it may go away, or hold us up
  if (busy) return 0;
  if (Calls().flock(fd, LOCK_EX | LOCK_NB) != 0) {
    busy = errno == EWOULDBLOCK || errno == EINTR;
    return busy ? Attempt() : Attempt(errno);
  }
  struct stat named;
  if (Calls().fstatat(folder, lockName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Attempt::Changed() : Attempt(errno);
  }
  return SameFile(mine, named) ? Attempt() : Attempt::Changed();
}

void WriterLock::RemoveIfSame(int folder, int fd) const {
  struct stat mine;
  if (Calls().fstat(fd, &mine) == 0 && !NameHolds(folder, lockName_, mine)) {
    Calls().unlinkat(folder, lockName_.c_str(), 0);
  }
}

}  // namespace posix

Errno NameExists(const std::string& path, bool& exists) {
  struct stat status;
  exists = posix::Calls().fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  // ENOTDIR: a file on the way, so nothing can be there, as a read finds too.
  return exists || errno == ENOENT || errno == ENOTDIR ? 0 : errno;
}

Errno FindSpelling(const std::string& path, std::string& found) {
  using namespace posix;
  found = path;
  bool exists = false;
  if (Errno error = NameExists(path, exists)) return error;
  if (exists) return 0;
  Target target;
  if (Errno error = SplitPath(path, target)) return error;
  UniqueFd folder(Calls().openat(AT_FDCWD, target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (folder.Get() < 0) return errno == ENOENT ? 0 : errno;  // no folder: the file is plainly missing
  std::vector<std::string> matches;
  if (Errno error = ListFolder(folder.Get(), [&](std::string_view entry) {
        if (SameFoldedName(entry, target.name)) matches.emplace_back(entry);
      })) {
    return error;
  }
  if (matches.size() > 1) return ENOTUNIQ;
  if (matches.size() == 1) found = path.substr(0, path.size() - target.name.size()) + matches.front();
  return 0;
}

}  // namespace profile
