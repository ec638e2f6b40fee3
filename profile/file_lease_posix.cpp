// Telling a file that another program is still writing from one it has finished with: a read lease where
// the kernel grants one, the file's times where it does not.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "profile/store_posix.h"

namespace profile {

namespace posix {

namespace {
// Long enough for a program to write its file after truncating it; see ReadSnapshot.
std::int64_t QuietNs() { return std::chrono::nanoseconds(testing::QuietPeriod()).count(); }

std::int64_t LastChangeNs(const FileStamp& stamp) { return std::max(stamp.modifiedNs, stamp.changedNs); }
}  // namespace

Errno WriterWatch::Start(int fd) {
  Stop();
  // A broken lease signals its holder, with SIGIO unless told otherwise, and SIGIO ends a process that has
  // not asked for it. SIGURG is ignored unless someone handles it (a change watch counts it as a write).
  if (Calls().fcntl(fd, F_SETSIG, SIGURG) != 0) return 0;
  Patience patience;
  for (;;) {
    if (Calls().fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      fd_ = fd;
      return 0;
    }
    if (errno == EINTR) continue;
    // EACCES (not the owner), EINVAL (leases turned off, or none on this file system), ENOLCK, ENOMEM: the
    // caller does without.
    if (errno != EAGAIN) return 0;
    if (!patience.Wait()) return EAGAIN;  // someone keeps it open for writing
  }
}

bool WriterWatch::WriterCame() const {
  return Watching() && Calls().fcntl(fd_, F_GETLEASE, 0) != F_RDLCK;
}

void WriterWatch::Stop() {
  if (fd_ >= 0) Calls().fcntl(fd_, F_SETLEASE, F_UNLCK);
  fd_ = -1;
}

bool IsQuiet(const FileVersion& version) {
  if (QuietNs() == 0) return true;
  return LastChangeNs(version.stamp) + TimeStepNs(version.stamp) + QuietNs() <= version.takenNs;
}

std::int64_t QuietInNs(const FileVersion& version) {
  const std::int64_t since = std::min(LastChangeNs(version.stamp), version.takenNs);
  return std::max<std::int64_t>(0, since + TimeStepNs(version.stamp) + QuietNs() - WallClockNs());
}

}  // namespace posix

bool IsSettled(const FileVersion& version) {
  using posix::LastChangeNs;
  return LastChangeNs(version.stamp) + posix::TimeStepNs(version.stamp) <= version.takenNs;
}

}  // namespace profile
