#include "profile/change_watch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <atomic>
#include <csignal>

#include "profile/store_posix.h"

namespace profile {

namespace testing {

std::vector<long>& WatchedFileSystems() {
  static std::vector<long> kinds = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, TMPFS_MAGIC,
                                    F2FS_SUPER_MAGIC};
  return kinds;
}

}  // namespace testing

namespace {

using posix::Calls;
using posix::FolderOf;

// How many changes and how many writes the kernel has signalled, how many times the process forked (a child
// has the parent's watch, but the signals go to the parent), and how many times a test moved to another
// working directory.
std::atomic<unsigned> signalled{0};
std::atomic<unsigned> written{0};
std::atomic<unsigned> forks{0};
std::atomic<unsigned> moves{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "counted in a signal handler");

void OnChange(int) { signalled.fetch_add(1, std::memory_order_release); }
// A file store's lease on the file, broken by a writer, signals SIGURG too: a write may follow.
void OnWrite(int) { written.fetch_add(1, std::memory_order_release); }

// A signal is taken only where nobody else has: left at its default or ignored. SA_RESTART, so that the
// calls it interrupts go on.
bool Take(int signal, void (*handler)(int)) {
  struct sigaction current = {};
  if (sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0) return false;
  if (current.sa_handler == handler) return true;
  if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) return false;
  struct sigaction mine = {};
  mine.sa_handler = handler;
  sigemptyset(&mine.sa_mask);
  mine.sa_flags = SA_RESTART;
  return sigaction(signal, &mine, nullptr) == 0;
}

bool TakeSignals() {
  static const bool taken = [] {
    pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
    return Take(SIGIO, OnChange) && Take(SIGURG, OnWrite);
  }();
  return taken;
}

// What changes a name, a file's bytes or its attributes; reads, ours among them, are not reported.
constexpr int kChanges = DN_MODIFY | DN_CREATE | DN_DELETE | DN_RENAME | DN_ATTRIB | DN_MULTISHOT;
constexpr int kWrites = DN_MODIFY | DN_MULTISHOT;

bool Trusted(const std::string& folder) {
  struct statfs kind;
  if (Calls().statfs(folder.c_str(), &kind) != 0) return false;
  const std::vector<long>& trusted = testing::WatchedFileSystems();
  return std::find(trusted.begin(), trusted.end(), static_cast<long>(kind.f_type)) != trusted.end();
}

// The folders of `path` and of each link's target after it, at most as many as the kernel follows.
std::vector<std::string> FoldersOnTheWay(const std::string& path) {
  std::string step = path;
  std::vector<std::string> folders = {FolderOf(step)};
  for (int hop = 0; hop < posix::kMaxLinkHops; ++hop) {
    struct stat status;
    if (Calls().fstatat(AT_FDCWD, step.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(status.st_mode)) break;
    char text[4096];
    const ssize_t size = Calls().readlinkat(AT_FDCWD, step.c_str(), text, sizeof text);
    if (size < 0 || static_cast<std::size_t>(size) >= sizeof text) break;
    const std::string target(text, static_cast<std::size_t>(size));
    step = target.starts_with('/') ? target : FolderOf(step) + "/" + target;
    if (std::find(folders.begin(), folders.end(), FolderOf(step)) == folders.end()) folders.push_back(FolderOf(step));
  }
  return folders;
}

// A descriptor of `folder` that signals `events` with `signal`, or -1.
int Notifying(const std::string& folder, int events, int signal) {
  const int fd = Calls().openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (Calls().fcntl(fd, F_SETSIG, signal) != 0 || Calls().fcntl(fd, F_NOTIFY, events) != 0) {
    Calls().close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void testing::WorkingFolderChanged() { moves.fetch_add(1, std::memory_order_relaxed); }

ChangeWatch::~ChangeWatch() { Stop(); }

void ChangeWatch::Stop() {
  // Closing ends the notification; the kernel lets go of it later, without waiting.
  for (int fd : folders_) Calls().close(fd);
  folders_.clear();
  path_.clear();
}

bool ChangeWatch::Outdated() const {
  return forks_ != forks.load(std::memory_order_relaxed) || moves_ != moves.load(std::memory_order_relaxed);
}

void ChangeWatch::Watch(const std::string& path) {
  Stop();
  if (!TakeSignals()) return;
  // Counted before the folders are watched: a change while they are set up is not missed.
  seen_ = signalled.load(std::memory_order_acquire);
  forks_ = forks.load(std::memory_order_relaxed);
  moves_ = moves.load(std::memory_order_relaxed);
  for (const std::string& folder : FoldersOnTheWay(path)) {
    const bool trusted = Trusted(folder);
    for (const auto& [events, signal] : {std::pair{kChanges, SIGIO}, std::pair{kWrites, SIGURG}}) {
      const int fd = trusted ? Notifying(folder, events, signal) : -1;
      if (fd < 0) {
        Stop();
        return;
      }
      folders_.push_back(fd);
    }
  }
  path_ = path;
}

bool ChangeWatch::Unchanged() {
  if (folders_.empty()) return false;
  if (Outdated()) {
    Stop();
    return false;
  }
  const unsigned now = signalled.load(std::memory_order_acquire);
  if (now == seen_) return true;
  seen_ = now;
  return false;
}

void ChangeWatch::Absorb() { seen_ = signalled.load(std::memory_order_acquire); }

std::optional<unsigned> ChangeWatch::WrittenMark() const {
  if (folders_.empty() || Outdated()) return std::nullopt;
  return written.load(std::memory_order_acquire);
}

}  // namespace profile
