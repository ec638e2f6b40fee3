// The system-call table and the small tools every part of the POSIX store uses.
#include "profile/store_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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

Syscalls& ActiveSyscalls() {
  static Syscalls table = {
      .openat = [](int folder, const char* name, int flags, mode_t mode) {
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
}  // namespace

Patience::Patience() : deadline_(Clock::now() + testing::LockTimeout()) {}

bool Patience::Wait() {
  if (Clock::now() >= deadline_) return false;
  std::this_thread::sleep_for(pause_);
  pause_ = std::min(pause_ * 2, kLongestPause);
  return true;
}

std::int64_t Nanoseconds(const timespec& time) { return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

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

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Attempt NameHolds(int folder, const std::string& name, const struct stat& mine) {
  struct stat named;
  if (Calls().fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Attempt::Changed() : Attempt(errno);
  }
  return SameFile(mine, named) ? Attempt() : Attempt::Changed();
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
  std::int64_t step = 1;
  while (step < 100'000'000 && modified % (step * 10) == 0 && changed % (step * 10) == 0) step *= 10;
  timespec tick = {0, 10'000'000};
  clock_getres(CLOCK_REALTIME_COARSE, &tick);
  return std::max(step, 2 * Nanoseconds(tick));
}

bool SameFoldedName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return FoldAsciiCase(x) == FoldAsciiCase(y); });
}

}  // namespace posix

}  // namespace profile
