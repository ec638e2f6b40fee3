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

// Our writers' lock on one name of a folder: an flock on a lock file next to it that only its creator can
// open, so that a process that cannot write there cannot hold us up. Released (and its file removed) on
// destruction.
class WriterLock {
 public:
  WriterLock() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock();

  // Takes the lock, waiting up to the lock timeout for other writers (EAGAIN then). When the folder takes no
  // new file from us (EACCES, EPERM, EROFS on creating the lock file, or an append-only or immutable folder:
  // EPERM) nothing is created and the result is 0 with Held() false; Refusal() tells why. A lock file that
  // its holder left behind is what a crashed run leaves, and only a run that held the lock makes temporary
  // files: taking over such a lock file, it removes them (RemoveLeftovers). One that another user's run
  // left, which we cannot open, is removed when no process holds it; where we may not remove it (a
  // sticky folder), the write is refused at once (EPERM), not after the wait.
  Errno Take(int folder, const std::string& name);
  bool Held() const { return fd_ >= 0; }
  Errno Refusal() const { return refusal_; }
  // Leaves the lock file behind on release, as a crashed run would: something of ours stays in the folder
  // that the next run must remove.
  void LeaveBehind() { leaveBehind_ = true; }

 private:
  int OpenLockFile(int folder, bool& created, bool& refused) const;
  Attempt RemoveAbandoned(int folder) const;
  Attempt LockFile(int folder, int fd, bool& busy) const;
  void RemoveIfSame(int folder, int fd) const;

  int folder_ = -1;
  int fd_ = -1;
  std::string lockName_;
  Errno refusal_ = 0;
  bool leaveBehind_ = false;
};

// ".<name>.tmp-<pid>-<6 letters or digits>": the names our writers give their temporary files.
std::string TempPrefix(const std::string& name);

// Gives `temp` the owner, group, mode, ACL, extended attributes and inode flags of `original`, and checks
// that they came out the same. EPERM for one that could not be carried over.
Errno CopyMetadata(int original, const struct stat& originalStatus, int temp);

}  // namespace profile::posix
