// The pieces the POSIX file store is built from, shared by its sources and by nothing else. Every system
// call goes through the test seam's table (Calls()).
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "profile/file_store.h"
#include "profile/file_store_syscalls.h"

namespace profile::posix {

using Clock = std::chrono::steady_clock;

inline const testing::Syscalls& Calls() { return testing::ActiveSyscalls(); }

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  // Closing is left unchecked here: only descriptors we never wrote through, or a temporary file that is
  // being thrown away, are closed this way.
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) Calls().close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Pauses between tries of something that another process holds, 1 ms at first and up to 50 ms, until the
// deadline of the test seam's LockTimeout, counted from construction.
class Patience {
 public:
  Patience();
  // Sleeps for the next pause; false, without sleeping, once the deadline has passed.
  bool Wait();

 private:
  Clock::time_point deadline_;
  std::chrono::milliseconds pause_{1};
};

inline std::int64_t Nanoseconds(const timespec& time) { return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

inline std::int64_t WallClockNs() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

inline FileStamp StampOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_size), Nanoseconds(status.st_mtim), Nanoseconds(status.st_ctim)};
}

inline bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void SleepNs(std::int64_t duration);

// Done when `name` in `folder` is the file `mine`; Changed when it is another file or none; else the error
// of looking.
Attempt NameHolds(int folder, const std::string& name, const struct stat& mine);

// ASCII letters folded to lower case, every other byte as it is.
bool SameFoldedName(std::string_view a, std::string_view b);

inline constexpr int kMaxLinkHops = 40;  // the kernel's own limit for one path

// Where a path's final name lives: the folder and the name in it, and whether links led there.
struct Target {
  std::string folder;
  std::string name;
  bool throughLinks = false;
};

// Follows the chain of symlinks at `path` to the name that is really written. A dangling link ends at the
// name it points to, where the file will be created. ELOOP for a chain that does not end.
Errno ResolveTarget(const std::string& path, Target& target);

// Whether the kernel, resolving `path` for this process, finds the file `found` (null: nothing at all).
// Done when it does; Changed when it finds something else; its own error when it refuses to go there. Only
// a target reached through links needs asking: without one, the kernel goes where we go.
Attempt CheckKernelView(const std::string& path, const struct stat* found);

// Our writers' lock on one name of a folder: an flock on the lock file `.<name>.lock` next to it. Only a run
// that holds the lock removes that file, and it removes it only while the name still names the file it
// locked; a run that locks a file checks the same before it counts the lock as its own. The file appears at
// its name only with its final owner and mode: the folder's owner's (a root run gives it away), readable only
// by the classes of users who may write the folder, so that whoever may write there can take a crashed run's
// lock over, and nobody else can hold a run up. Released (and its file removed) on destruction.
class WriterLock {
 public:
  WriterLock() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock();

  // Takes the lock, waiting up to the lock timeout for other writers (EAGAIN then), and sweeps what killed
  // runs left (Sweep): its error, when a save could not be put back. When the folder takes no new file from
  // us (EACCES, EPERM, EROFS on creating a file, or an append-only or immutable folder: EPERM) nothing is
  // created and the result is 0 with Held() false; Refusal() tells why. A lock file that we may not open
  // (one that an earlier build left, or one of a user we share the folder with only through an ACL) is no
  // lock we can wait for: EACCES at once.
  Errno Take(int folder, const std::string& name);
  // The same where the lock file is there already, as a run killed while it held the lock leaves it: 0 with
  // Held() false when there is none, or when we may not open it.
  Errno TakeLeftBehind(int folder, const std::string& name);
  bool Held() const { return fd_ >= 0; }
  Errno Refusal() const { return refusal_; }
  // Leaves the lock file behind on release, as a killed run would: something of ours stays in the folder
  // that the next run must remove, and the lock file tells even a run that only reads.
  void LeaveBehind() { leaveBehind_ = true; }

 private:
  Errno Acquire(int folder, const std::string& name, bool create);
  Attempt LockExisting(UniqueFd& fd);
  Attempt PlaceLockFile(const std::string& name);
  void Keep(UniqueFd& fd, const struct stat& locked);

  int folder_ = -1;
  int fd_ = -1;
  struct stat locked_ = {};
  std::string lockName_;
  Errno refusal_ = 0;
  bool leaveBehind_ = false;
};

// ".<name>.lock": the lock file of our writers on the file `name` (WriterLock).
std::string LockName(const std::string& name);

// Flushes the open folder. Some file systems cannot and say EINVAL, which counts as done; any other error
// means a rename there may not survive a power loss, although it has happened.
Errno FlushFolder(int folder);

// ".<name>.tmp-<6 letters or digits>": a file our writers make next to the file `name`: a new version being
// written, or a lock file being made. Nothing but our writers ever puts a file under such a name.
std::string TempName(const std::string& name, std::string_view letters);

// Creates a file of `mode` (less the umask) next to the file `name` under a temporary name of its own, which
// nothing has yet: `temp` and `fd`. The error of creating it otherwise.
Errno CreateTemp(int folder, const std::string& name, mode_t mode, std::string& temp, UniqueFd& fd);

// Gives the file at `from` the name `to` where nothing has that name yet: Changed when something has. Where
// the file system cannot refuse an existing name in a rename (RENAME_NOREPLACE) a link does, and `linked`
// says that `from` still names the file too; ENOTSUP where it can do neither (FAT-like file systems through
// FUSE).
Attempt PlaceNew(int folder, const std::string& from, const std::string& to, bool& linked);

// The name a new version takes for the exchange, once written: the temporary name followed by "-<inode of the
// new file>-<inode of the file it replaces>". Whatever an exchange brings out under it is one of those two,
// or another program's save, and a sweep can tell which.
std::string ExchangeName(const std::string& temp, ino_t ours, ino_t replaced);

// Under our lock no writer of ours is busy on `name`, so every file of ours next to it is what a killed run
// left. Removes each one it can prove is ours: a temporary file, a new version that was never published, the
// file an exchange brought out. A save of another program that our exchange brought out goes back in while
// the name still holds the new version that replaced it; otherwise it stays where it is. The error of putting
// a save back, or 0; a file it cannot remove stays, and `left` says so.
Errno Sweep(int folder, const std::string& name, bool& left);

// Gives `temp` the owner, group, mode, ACL, extended attributes and inode flags of `original`, and checks
// that they came out the same. EPERM for one that could not be carried over.
Errno CopyMetadata(int original, const struct stat& originalStatus, int temp);

}  // namespace profile::posix
