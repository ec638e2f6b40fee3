// The system-call table and the small tools every part of the POSIX store uses.
#include "profile/store_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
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

// Hands out the table by reference, so a test can swap single entries; Calls() reads the same
// table as const, and a swap takes effect from the next call.
Syscalls& ActiveSyscalls() {
  static Syscalls table = {
      .openat = [](int folder, const char* name, int flags, mode_t mode) {
        // openat is variadic, as are fcntl and ioctl below, so a lambda with fixed parameters
        // fills the entry.
        return ::openat(folder, name, flags, mode);
      },
      .close = ::close,
      .pread = ::pread,
      .write = ::write,
      .fsync = ::fsync,
      .fstat = ::fstat,
      .fstatat = ::fstatat,
      .fstatfs = ::fstatfs,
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

// Patience reads this once, when constructed, so a new value leaves waits already under way
// unchanged.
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

// The clock is steady, so setting the system time neither shortens nor extends a wait.
Patience::Patience() : deadline_(Clock::now() + testing::LockTimeout()) {}

bool Patience::Wait() {
  // Checked only before sleeping, so a wait can overrun the deadline by about one pause; a zero
  // timeout fails at the first call.
  if (Clock::now() >= deadline_) return false;
  std::this_thread::sleep_for(pause_);
  // The pauses run 1, 2, 4, 8, 16, 32 ms, then 64 is cut to 50 and stays there.
  pause_ = std::min(pause_ * 2, kLongestPause);
  return true;
}

void SleepNs(std::int64_t duration) {
  // A zero or negative duration returns at once.
  if (duration > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(duration));
}

bool SameFoldedName(std::string_view a, std::string_view b) {
  // Passing both ends makes names of different lengths unequal, without reading past the shorter
  // one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return FoldAsciiCase(x) == FoldAsciiCase(y); });
}

}  // namespace posix

}  // namespace profile
