// The system-call table and the small tools every part of the POSIX store uses.
#include "profile/store_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include "profile/ascii_case.h"

namespace profile {

namespace testing {

// One table for the whole process, handed out by reference: an entry that a test replaces is used
// by each later call through Calls(), until the test puts the old one back.
Syscalls& ActiveSyscalls() {
  static Syscalls table = {
      .openat = [](int folder, const char* name, int flags, mode_t mode) {
        // openat, fcntl and ioctl are variadic in C, so a lambda with fixed arguments stands in
        // for each.
        return ::openat(folder, name, flags, mode);
      },
      .close = ::close,
      .pread = ::pread,
      .write = ::write,
      .fsync = ::fsync,
      .fstat = ::fstat,
      .fstatat = ::fstatat,
      .readlinkat = ::readlinkat,
      .getdents64 = ::getdents64,
      .flock = ::flock,
      .fcntl = [](int fd, int command, int argument) { return ::fcntl(fd, command, argument); },
      .faccessat = ::faccessat,
      .fchown = ::fchown,
      .fchmod = ::fchmod,
      .ioctl = [](int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); },
      .flistxattr = ::flistxattr,
      .fgetxattr = ::fgetxattr,
      .fsetxattr = ::fsetxattr,
      .fremovexattr = ::fremovexattr,
      .renameat = ::renameat,
      .renameat2 = ::renameat2,
      .linkat = ::linkat,
      .unlinkat = ::unlinkat,
      .statfs = ::statfs,
  };
  return table;
}

std::chrono::milliseconds& LockTimeout() {
  static std::chrono::milliseconds timeout = std::chrono::minutes(1);
  return timeout;
}

std::chrono::milliseconds& QuietPeriod() {
  static std::chrono::milliseconds period = std::chrono::seconds(1);
  return period;
}

}  // namespace testing

namespace posix {

namespace {
constexpr auto kLongestPause = std::chrono::milliseconds(50);
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kListing = 32 * 1024;
}  // namespace

// The deadline is fixed here; changing LockTimeout() later does not move it.
Patience::Patience() : deadline_(Clock::now() + testing::LockTimeout()) {}

bool Patience::Wait() {
  // Checked before the sleep and not after it, so the last pause may run past the deadline by up
  // to 50 ms.
  if (Clock::now() >= deadline_) return false;
  std::this_thread::sleep_for(pause_);
  // Pauses run 1, 2, 4, 8, 16, 32, 50, 50 ms and so on.
  pause_ = std::min(pause_ * 2, kLongestPause);
  return true;
}

// Widened before multiplying, so a 32-bit time_t cannot overflow: 1 s and 500 ns give
// 1'000'000'500.
std::int64_t Nanoseconds(const timespec& time) { return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

// Real time, comparable with file times, but it jumps when the clock is set; Patience uses the
// steady clock instead.
std::int64_t WallClockNs() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

void SleepNs(std::int64_t duration) {
  if (duration > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(duration));
}

FileStamp StampOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_size), Nanoseconds(status.st_mtim), Nanoseconds(status.st_ctim)};
}

// Inode numbers are unique only within one device, so both must match.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Attempt NameHolds(int folder, const std::string& name, const struct stat& mine) {
  struct stat named;
  // A symlink at the name is looked at itself, so even one that leads to `mine` gives kChanged.
  if (Calls().fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? kChanged : errno;
  return SameFile(mine, named) ? 0 : kChanged;
}

Errno KindError(const struct stat& status) {
  if (S_ISREG(status.st_mode)) return 0;
  return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
}

// Two seconds when the times hold whole seconds (one-second and two-second file systems), else the step of
// their last non-zero digit and at least two ticks of the clock the kernel stamps files with.
std::int64_t TimeStepNs(const FileStamp& stamp) {
  const std::int64_t modified = stamp.modifiedNs % 1'000'000'000;
  const std::int64_t changed = stamp.changedNs % 1'000'000'000;
  if (modified == 0 && changed == 0) return 2'000'000'000;
  // With parts 120'000'000 and 500'000'000 the step stops at 10'000'000, since 120'000'000 is no
  // multiple of 100'000'000. A part of zero divides by everything and leaves the choice to the
  // other.
  std::int64_t step = 1;
  while (step < 100'000'000 && modified % (step * 10) == 0 && changed % (step * 10) == 0) step *= 10;
  // These 10 ms stand if clock_getres fails.
  timespec tick = {0, 10'000'000};
  clock_getres(CLOCK_REALTIME_COARSE, &tick);
  return std::max(step, 2 * Nanoseconds(tick));
}

// pread leaves the descriptor's own position alone, so the same file can be read again from the
// start.
Errno ReadPieces(int fd, const std::function<bool(std::string_view piece)>& take) {
  std::string buffer(kChunk, '\0');
  for (off_t offset = 0;;) {
    const ssize_t count = Calls().pread(fd, buffer.data(), buffer.size(), offset);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    if (count == 0) return 0;
    // The piece points into the buffer that the next read overwrites. Stopping early also returns
    // 0, so `take` must remember that it stopped.
    if (!take(std::string_view(buffer.data(), static_cast<std::size_t>(count)))) return 0;
    // Advances by what was read, as a read may return less than a full chunk.
    offset += count;
  }
}

Errno ListFolder(int folder, const std::function<void(std::string_view name)>& visit) {
  // The listing starts where the descriptor stands: a fresh one for each listing.
  UniqueFd listing(Calls().openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (listing.Get() < 0) return errno;
  // The kernel's records are read in place, so the buffer needs their alignment.
  alignas(dirent64) char buffer[kListing];
  for (;;) {
    const ssize_t filled = Calls().getdents64(listing.Get(), buffer, sizeof buffer);
    if (filled < 0 && errno == EINTR) continue;
    // Names from earlier rounds have already been visited by then.
    if (filled < 0) return errno;
    if (filled == 0) return 0;
    for (std::size_t at = 0; at < static_cast<std::size_t>(filled);) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") visit(name);
      // Records differ in length. The name just visited lies in this buffer, so a visitor that
      // keeps it must copy it.
      at += entry->d_reclen;
    }
  }
}

// Given both ends, std::equal returns false for different lengths and never reads past the shorter
// name.
bool SameFoldedName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return FoldAsciiCase(x) == FoldAsciiCase(y); });
}

}  // namespace posix

}  // namespace profile
