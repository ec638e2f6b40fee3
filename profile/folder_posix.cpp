// The folder of a file: which file a path names there (through its links, as the kernel would go, and in
// whichever case of its letters the folder holds it), and what our writers share there: the lock that
// serialises them on one name, their temporary files, and the sweep of what a killed one left behind.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <stdio.h>  // renameat2, RENAME_EXCHANGE and RENAME_NOREPLACE
#include <sys/random.h>

#include <algorithm>
#include <charconv>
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

constexpr std::size_t kLetters = 6;

// Errors of creating a file that say the folder takes no new files from us.
bool IsRefusal(Errno error) { return error == EACCES || error == EPERM || error == EROFS; }

// What a name next to the file `name` is to our writers: nothing of theirs, a temporary file, or a version
// named for the exchange, with the inodes its name gives.
struct OurName {
  enum Kind { None, Temp, ForExchange } kind = None;
  ino_t ours = 0;
  ino_t replaced = 0;
};

// Exactly TempName(name, 6 letters or digits), or that and "-<digits>-<digits>". The prefix is compared as it
// is: a temporary file of `tools.ini` is not one of `TOOLS.INI`.
OurName ParseName(std::string_view entry, const std::string& name) {
  const std::string prefix = TempName(name, "");
  if (!entry.starts_with(prefix)) return {};
  entry.remove_prefix(prefix.size());
  if (entry.size() < kLetters || !std::all_of(entry.begin(), entry.begin() + kLetters, IsAsciiAlnum)) return {};
  entry.remove_prefix(kLetters);
  if (entry.empty()) return {OurName::Temp};
  OurName parsed{OurName::ForExchange};
  for (ino_t* number : {&parsed.ours, &parsed.replaced}) {
    if (!entry.starts_with('-') || entry.size() < 2 || entry[1] < '0' || entry[1] > '9') return {};
    const auto [end, error] = std::from_chars(entry.data() + 1, entry.data() + entry.size(), *number);
    if (error != std::errc()) return {};
    entry.remove_prefix(static_cast<std::size_t>(end - entry.data()));
  }
  return entry.empty() ? parsed : OurName{};
}

// The lock file's owner and mode: the folder's owner, read and write for each class of users that may write
// the folder, and for nobody else, who then cannot open it and so cannot hold it. Only root can give a file
// away, and only a member of the folder's group can give it that group. Set before the file takes its name.
// Best effort: a file system that keeps one owner and mode for every file (exFAT through FUSE) keeps them.
void SetLockMode(int folder, int fd, struct stat file) {
  struct stat place;
  if (Calls().fstat(folder, &place) != 0) return;
  const bool groupWrites = (place.st_mode & S_IWGRP) != 0;
  const uid_t owner = geteuid() == 0 ? place.st_uid : file.st_uid;
  const gid_t group = groupWrites ? place.st_gid : file.st_gid;
  if ((owner != file.st_uid || group != file.st_gid) && Calls().fchown(fd, owner, group) == 0) file.st_gid = group;
  const mode_t mode = S_IRUSR | S_IWUSR | (groupWrites && file.st_gid == place.st_gid ? S_IRGRP | S_IWGRP : 0) |
                      ((place.st_mode & S_IWOTH) != 0 ? S_IROTH | S_IWOTH : 0);
  if ((file.st_mode & 07777) != mode) Calls().fchmod(fd, mode);
}

// A save of another program that a killed run's exchange brought out under `entry` (`saved` its status),
// while the name still holds the new version it exchanged in: exchanged back, as the run would have done.
// Done when `entry` then holds that version; Changed when the name holds something else, and the save stays
// where it is. In a sticky folder only a file that its owner could have saved over the name goes back in (the
// file's owner's, the folder's or root's): anyone may put a file under our names there.
Attempt PutBackLeftover(int folder, const std::string& name, const std::string& entry, const struct stat& saved,
                        ino_t ours) {
  struct stat named;
  struct stat place;
  if (Calls().fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || Calls().fstat(folder, &place) != 0) {
    return errno == ENOENT ? Attempt::Changed() : Attempt(errno);
  }
  if (!S_ISREG(named.st_mode) || named.st_ino != ours) return Attempt::Changed();
  const bool couldSave = saved.st_uid == named.st_uid || saved.st_uid == place.st_uid || saved.st_uid == 0;
  if ((place.st_mode & S_ISVTX) != 0 && !couldSave) return Attempt::Changed();
  if (Calls().renameat2(folder, entry.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) return errno;
  return FlushFolder(folder);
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

std::string LockName(const std::string& name) { return "." + name + ".lock"; }

Errno FlushFolder(int folder) { return Calls().fsync(folder) == 0 || errno == EINVAL ? 0 : errno; }

std::string TempName(const std::string& name, std::string_view letters) {
  return "." + name + ".tmp-" + std::string(letters);
}

std::string ExchangeName(const std::string& temp, ino_t ours, ino_t replaced) {
  return temp + "-" + std::to_string(ours) + "-" + std::to_string(replaced);
}

Errno CreateTemp(int folder, const std::string& name, mode_t mode, std::string& temp, UniqueFd& fd) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr int kMaxTempNames = 16;  // random names collide only when someone plants them
  for (int tries = 0; tries < kMaxTempNames; ++tries) {
    unsigned char random[kLetters];
    if (getrandom(random, sizeof random, 0) != sizeof random) return errno == 0 ? EIO : errno;
    std::string letters;
    for (unsigned char byte : random) letters += kAlphabet[byte % kAlphabet.size()];
    // Named before the file exists: running out of memory must not leave a file without its name here.
    temp = TempName(name, letters);
    // O_EXCL: whatever someone planted at the name (a link to another file) is never written through.
    fd.Reset(Calls().openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.Get() >= 0) return 0;
    const Errno error = errno;
    temp.clear();
    if (error != EEXIST) return error;
  }
  return EEXIST;
}

Attempt PlaceNew(int folder, const std::string& from, const std::string& to, bool& linked) {
  linked = false;
  if (Calls().renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return Attempt::Changed();
  if (errno != EINVAL && errno != ENOSYS) return errno;
  linked = Calls().linkat(folder, from.c_str(), folder, to.c_str(), 0) == 0;
  if (linked) return 0;
  if (errno == EEXIST) return Attempt::Changed();
  return errno == EPERM || errno == ENOTSUP ? Attempt(ENOTSUP) : Attempt(errno);
}

Attempt NameHolds(int folder, const std::string& name, const struct stat& mine) {
  struct stat named;
  if (Calls().fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Attempt::Changed() : Attempt(errno);
  }
  return SameFile(mine, named) ? Attempt() : Attempt::Changed();
}

Errno Sweep(int folder, const std::string& name, bool& left) {
  left = false;
  std::vector<std::pair<std::string, OurName>> found;
  if (ListFolder(folder, [&](std::string_view entry) {
        if (const OurName parsed = ParseName(entry, name); parsed.kind != OurName::None) found.emplace_back(entry, parsed);
      }) != 0) {
    return 0;  // whatever is there stays for the next writer, who sweeps again
  }
  Errno error = 0;
  for (const auto& [entry, parsed] : found) {
    struct stat status;
    if (Calls().fstatat(folder, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      left = left || errno != ENOENT;
      continue;
    }
    if (!S_ISREG(status.st_mode)) continue;  // nothing we make
    if (parsed.kind == OurName::ForExchange && status.st_ino != parsed.ours && status.st_ino != parsed.replaced) {
      const Attempt putBack = PutBackLeftover(folder, name, entry, status, parsed.ours);
      if (putBack.IsChanged()) continue;  // the name holds a newer file: the save stays where it is
      if (putBack.Error()) {
        error = error != 0 ? error : putBack.Error();
        left = true;
        continue;
      }
    }
    if (Calls().unlinkat(folder, entry.c_str(), 0) != 0 && errno != ENOENT) left = true;
  }
  return error;
}

WriterLock::~WriterLock() {
  if (fd_ < 0) return;
  // Removed while still held, and only while the name still names it: a lock file that someone put there
  // since is not ours to remove. A writer that opened ours meanwhile finds it gone once it gets the lock, and
  // starts again. Closing lets go.
  if (!leaveBehind_ && !NameHolds(folder_, lockName_, locked_)) Calls().unlinkat(folder_, lockName_.c_str(), 0);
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
  return Acquire(folder, name, true);
}

Errno WriterLock::TakeLeftBehind(int folder, const std::string& name) { return Acquire(folder, name, false); }

Errno WriterLock::Acquire(int folder, const std::string& name, bool create) {
  folder_ = folder;
  lockName_ = LockName(name);
  // Every try that does not take the lock (another writer holds it, or the file left its name as we came)
  // is followed by a pause, of a millisecond at first.
  for (Patience patience; fd_ < 0;) {
    Attempt taken = Attempt::Changed();
    UniqueFd fd(Calls().openat(folder, lockName_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (fd.Get() >= 0) {
      taken = LockExisting(fd);
    } else if (errno == ENOENT) {
      if (!create) return 0;
      taken = PlaceLockFile(name);
      if (refusal_ != 0) return 0;
    } else if (errno == EACCES || errno == EPERM) {
      return create ? EACCES : 0;  // no lock of ours to wait for: see Take
    } else if (errno != EINTR && errno != ELOOP && errno != ENXIO) {  // a link or a socket planted there may go
      return errno;
    }
    if (taken.Error()) return taken.Error();
    if (fd_ < 0 && !patience.Wait()) return EAGAIN;
  }
  bool left = false;
  const Errno error = Sweep(folder, name, left);
  if (left) LeaveBehind();
  return error;
}

// Locks the lock file open at `fd`, and keeps it: Changed while another writer holds it, when it is no file
// (something planted there, which may go away), or when the name no longer names it once it is locked (its
// holder removed it on the way out).
Attempt WriterLock::LockExisting(UniqueFd& fd) {
  struct stat mine;
  if (Calls().fstat(fd.Get(), &mine) != 0) return errno;
  if (!S_ISREG(mine.st_mode)) return Attempt::Changed();
  if (Calls().flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK || errno == EINTR ? Attempt::Changed() : Attempt(errno);
  }
  if (Attempt named = NameHolds(folder_, lockName_, mine)) return named;
  Keep(fd, mine);
  return 0;
}

// Makes the lock file under a temporary name, locks it (nobody else can know it yet) and gives it its owner
// and mode, then gives it its name where none is there yet, and keeps it: Changed when one is, or when a sweep
// took our temporary file away. Where the file system can neither refuse an existing name in a rename nor
// link, it is created at its name, with the one owner and mode that such a file system gives every file.
Attempt WriterLock::PlaceLockFile(const std::string& name) {
  std::string temp;
  UniqueFd fd;
  if (Errno error = CreateTemp(folder_, name, 0600, temp, fd)) {
    if (IsRefusal(error)) refusal_ = error;
    return refusal_ != 0 ? Attempt() : Attempt(error);
  }
  struct stat mine;
  bool linked = false;
  Attempt placed = Calls().fstat(fd.Get(), &mine) == 0 ? Attempt() : Attempt(errno);
  if (!placed && Calls().flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    placed = errno == EWOULDBLOCK || errno == EINTR ? Attempt::Changed() : Attempt(errno);
  }
  if (!placed) {
    SetLockMode(folder_, fd.Get(), mine);
    placed = PlaceNew(folder_, temp, lockName_, linked);
  }
  if (placed || linked) Calls().unlinkat(folder_, temp.c_str(), 0);
  if (placed.Error() == ENOENT) return Attempt::Changed();
  if (placed.Error() == ENOTSUP) {
    fd.Reset(Calls().openat(folder_, lockName_.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Get() < 0) return errno == EEXIST ? Attempt::Changed() : Attempt(errno);
    return LockExisting(fd);
  }
  if (placed) return placed;
  Keep(fd, mine);
  return 0;
}

void WriterLock::Keep(UniqueFd& fd, const struct stat& locked) {
  locked_ = locked;
  fd_ = fd.Release();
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
