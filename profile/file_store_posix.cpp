// Reads and replaces whole files with plain POSIX calls. Invariant: the target changes only by one
// rename of a complete, flushed temporary file from its own folder, made while we hold an flock on that
// folder and after the target was seen to be still the version the new bytes were made from; every failure
// before that rename removes the temporary file and leaves the target as it was.
#include "profile/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>  // renameat2 and RENAME_NOREPLACE
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "profile/file_store_syscalls.h"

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
      .flock = ::flock,
      .faccessat = ::faccessat,
      .fchown = ::fchown,
      .fchmod = ::fchmod,
      .ioctl = [](int fd, unsigned long request, int* argument) { return ::ioctl(fd, request, argument); },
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

}  // namespace testing

namespace {

using Clock = std::chrono::steady_clock;

const testing::Syscalls& Sys() { return testing::ActiveSyscalls(); }

constexpr int kMaxLinkHops = 40;  // the kernel's own limit for one path
constexpr int kMaxReads = 4;      // one read and 3 re-reads of a file that keeps changing
constexpr int kMaxAttempts = 4;   // one write and 3 more when the file changed before our rename
constexpr int kMaxTempNames = 16;  // random names collide only when someone plants them
constexpr int kMaxSizeQueries = 3;
constexpr std::size_t kEditRoom = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
constexpr auto kLongestLockPause = std::chrono::milliseconds(50);
constexpr std::string_view kAccessAcl = "system.posix_acl_access";
// Inode flags a new file can carry over. Immutable and append-only files are never replaced (the rename
// fails), so those two are left out; no-copy-on-write is set while the file is still empty, as it must be.
constexpr int kCopiedFlags = (FS_FL_USER_MODIFIABLE & ~(FS_IMMUTABLE_FL | FS_APPEND_FL)) | FS_NOCOW_FL;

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
    if (fd_ >= 0) Sys().close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::int64_t Nanoseconds(const timespec& time) {
  return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

std::int64_t WallClockNs() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

FileStamp StampOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_size), Nanoseconds(status.st_mtim),
          Nanoseconds(status.st_ctim)};
}

// The step in which the file system keeps this file's times, as far as its times show it: two seconds when
// they hold whole seconds (one-second and two-second file systems), else the step of their last non-zero
// digit and at least two ticks of the clock the kernel stamps files with.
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

Errno KindError(const struct stat& status) {
  if (S_ISREG(status.st_mode)) return 0;
  return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
}

// A 64-bit digest of a byte stream, the same however the stream comes in pieces: it tells a file's bytes
// from those it had under the same stamp, without holding them twice.
class Digest {
 public:
  void Add(std::string_view bytes) {
    length_ += bytes.size();
    while (!bytes.empty() && filled_ != 0) TakeByte(bytes);
    while (bytes.size() >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data(), 8);
      Mix(word);
      bytes.remove_prefix(8);
    }
    while (!bytes.empty()) TakeByte(bytes);
  }

  std::uint64_t Value() const {
    std::uint64_t state = state_ ^ pending_ ^ length_ * 0xC2B2AE3D27D4EB4Full;
    state ^= state >> 33;
    state *= 0xFF51AFD7ED558CCDull;
    return state ^ state >> 33;
  }

 private:
  void Mix(std::uint64_t word) { state_ = (std::rotl(state_, 27) ^ word) * 0x9E3779B97F4A7C15ull; }
  void TakeByte(std::string_view& bytes) {
    pending_ |= std::uint64_t{static_cast<unsigned char>(bytes.front())} << (8 * filled_);
    bytes.remove_prefix(1);
    if (++filled_ == 8) {
      Mix(pending_);
      pending_ = 0;
      filled_ = 0;
    }
  }

  std::uint64_t state_ = 0x243F6A8885A308D3ull;
  std::uint64_t pending_ = 0;
  unsigned filled_ = 0;
  std::uint64_t length_ = 0;
};

// Calls `take(piece)` for the open file's bytes from offset 0 to its end, `kChunk` at a time.
template <typename Take>
Errno ReadPieces(int fd, Take take) {
  std::string buffer(kChunk, '\0');
  for (off_t offset = 0;;) {
    const ssize_t count = Sys().pread(fd, buffer.data(), buffer.size(), offset);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    if (count == 0) return 0;
    if (!take(std::string_view(buffer.data(), static_cast<std::size_t>(count)))) return 0;
    offset += count;
  }
}

// Reads from offset 0 to the end of file, whatever the size said before, straight into `bytes`. One
// byte of room past `expected` lets the read of a file of that size end with its zero-byte read.
Errno ReadToEnd(int fd, std::int64_t expected, std::string& bytes) {
  std::size_t filled = 0;
  bytes.resize(static_cast<std::size_t>(expected) + 1);
  for (;;) {
    if (filled == bytes.size()) bytes.resize(std::min<std::size_t>(filled * 2, kMaxFileSize + 1));
    const ssize_t count = Sys().pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
    if (static_cast<std::int64_t>(filled) > kMaxFileSize) return EFBIG;
  }
  bytes.resize(filled);
  return 0;
}

Errno CheckReadable(const struct stat& status) {
  if (Errno error = KindError(status)) return error;
  return status.st_size > kMaxFileSize ? EFBIG : 0;
}

// Reads the open file whole. A writer that does not take our lock may be rewriting it in place, so the
// read counts only when size and times are the same after it as before.
Errno ReadStable(int fd, Snapshot& snapshot, struct stat& status) {
  if (Sys().fstat(fd, &status) != 0) return errno;
  for (int pass = 0; pass < kMaxReads; ++pass) {
    if (Errno error = CheckReadable(status)) return error;
    const std::int64_t takenNs = WallClockNs();
    // The bytes usually become a document that is edited in place: room for a few inserted lines spares
    // it a move of the whole file.
    snapshot.bytes.reserve(static_cast<std::size_t>(status.st_size) + kEditRoom);
    if (Errno error = ReadToEnd(fd, status.st_size, snapshot.bytes)) return error;
    struct stat after;
    if (Sys().fstat(fd, &after) != 0) return errno;
    const bool stable = StampOf(after) == StampOf(status) &&
                        static_cast<std::int64_t>(snapshot.bytes.size()) == after.st_size;
    status = after;
    if (stable) {
      snapshot.state = FileState::Read;
      snapshot.version = {StampOf(after), takenNs};
      return 0;
    }
  }
  return EAGAIN;
}

// Where a path's final name lives: the folder to lock and the name in it.
struct Target {
  std::string folder;
  std::string name;
};

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Errno SplitPath(const std::string& path, Target& target) {
  if (path.empty()) return ENOENT;
  target.folder = FolderOf(path);
  target.name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  const bool namesFolder = target.name.empty() || target.name == "." || target.name == "..";
  return namesFolder ? EISDIR : 0;
}

// The link's text; EINVAL when `path` is not a link, ENOENT when nothing is there.
Errno ReadLink(const std::string& path, std::string& text) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t count = Sys().readlinkat(AT_FDCWD, path.c_str(), buffer.data(), buffer.size());
    if (count < 0) return errno;
    if (static_cast<std::size_t>(count) < buffer.size()) {
      text.assign(buffer.data(), static_cast<std::size_t>(count));
      return 0;
    }
    buffer.resize(buffer.size() * 2);  // may have been cut: read again with room to spare
  }
}

// Follows the chain of symlinks at `path` to the file that is really written. A dangling link ends at
// the name it points to, where the file will be created.
Errno ResolveTarget(const std::string& path, Target& target) {
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    std::string text;
    const Errno error = ReadLink(current, text);
    if (error == EINVAL || error == ENOENT) return SplitPath(current, target);
    if (error) return error;
    current = text.starts_with('/') ? text : FolderOf(current) + "/" + text;
  }
  return ELOOP;
}

// Serialises our own writers of every file in the folder. The lock belongs to the open folder and the
// kernel drops it with the process, so a crash leaves nothing stale.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // Released when the write is done, not whenever the folder's descriptor gets closed.
  ~FolderLock() {
    if (folder_ >= 0) Sys().flock(folder_, LOCK_UN);
  }

  Errno Take(int folder) {
    const Clock::time_point deadline = Clock::now() + testing::LockTimeout();
    std::chrono::milliseconds pause(1);
    for (;;) {
      if (Sys().flock(folder, LOCK_EX | LOCK_NB) == 0) {
        folder_ = folder;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return errno;
      if (Clock::now() >= deadline) return EAGAIN;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kLongestLockPause);
    }
  }

 private:
  int folder_ = -1;
};

std::string TempPrefix(const std::string& name) { return "." + name + ".tmp-"; }

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Exactly ".<name>.tmp-<pid>-<6 letters or digits>", the names our writers give their temporary files.
bool IsTempName(std::string_view entry, const std::string& name) {
  const std::string prefix = TempPrefix(name);
  if (!entry.starts_with(prefix)) return false;
  entry.remove_prefix(prefix.size());
  const std::size_t dash = entry.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  const std::string_view pid = entry.substr(0, dash);
  const std::string_view suffix = entry.substr(dash + 1);
  return std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         suffix.size() == 6 && std::all_of(suffix.begin(), suffix.end(), IsAsciiAlnum);
}

Errno ListTempNames(int folder, const std::string& name, std::vector<std::string>& found) {
  const int fd = Sys().openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(fd), closedir);
  if (!listing) {
    const Errno error = errno;
    Sys().close(fd);
    return error;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing.get());
    if (!entry) return errno;
    if (IsTempName(entry->d_name, name)) found.emplace_back(entry->d_name);
  }
}

// Under the folder's lock no writer of ours is busy here, so a temporary file of ours is what a crashed
// run left behind. Only regular files of our own user are removed.
Errno RemoveLeftovers(int folder, const std::string& name) {
  std::vector<std::string> found;
  if (Errno error = ListTempNames(folder, name, found)) return error;
  const uid_t euid = geteuid();
  for (const std::string& entry : found) {
    struct stat status;
    if (Sys().fstatat(folder, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != euid) continue;
    if (Sys().unlinkat(folder, entry.c_str(), 0) != 0 && errno != ENOENT) return errno;
  }
  return 0;
}

// The file as taken under the lock. `status` and `fd` are set only when it exists; the descriptor stays
// open to copy the file's attributes and to check its bytes again before the rename. `digest` is set when
// the version is racy: its stamp alone could not tell a change before the rename.
struct Current {
  Snapshot snapshot;
  struct stat status = {};
  UniqueFd fd;
  std::optional<std::uint64_t> digest;
};

// Compares the open file with the held bytes, which it has under the same stamp. Equal only when every byte
// is the same and the file did not change while it was read.
Errno CompareHeld(int fd, const Held& held, Current& current) {
  const std::int64_t takenNs = WallClockNs();
  Digest digest;
  std::size_t offset = 0;
  bool same = true;
  const Errno error = ReadPieces(fd, [&](std::string_view piece) {
    same = offset + piece.size() <= held.bytes.size() && held.bytes.substr(offset, piece.size()) == piece;
    offset += piece.size();
    digest.Add(piece);
    return same;
  });
  if (error) return error;
  struct stat after;
  if (Sys().fstat(fd, &after) != 0) return errno;
  if (!same || offset != held.bytes.size() || StampOf(after) != held.version.stamp) return kChanged;
  current.snapshot.state = FileState::Held;
  current.snapshot.version = {held.version.stamp, takenNs};
  current.digest = digest.Value();
  return 0;
}

Errno TakeHeld(int fd, const Held& held, Current& current) {
  if (StampOf(current.status) != held.version.stamp) return kChanged;
  if (!IsSettled(held.version)) return CompareHeld(fd, held, current);
  current.snapshot.state = FileState::Held;
  current.snapshot.version = held.version;
  return 0;
}

Errno TakeTarget(int folder, const std::string& name, const Held* held, Current& current) {
  const int fd = Sys().openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0 && errno == ENOENT) return held ? kChanged : 0;
  if (fd < 0) return errno == ELOOP ? kChanged : errno;  // ELOOP: the name became a link after we resolved it
  current.fd.Reset(fd);
  if (Sys().fstat(fd, &current.status) != 0) return errno;
  if (Errno error = CheckReadable(current.status)) return error;
  if (held) return TakeHeld(fd, *held, current);
  if (Errno error = ReadStable(fd, current.snapshot, current.status)) return error;
  if (!IsSettled(current.snapshot.version)) {
    Digest digest;
    digest.Add(current.snapshot.bytes);
    current.digest = digest.Value();
  }
  return 0;
}

bool InOurGroups(gid_t group) {
  if (group == getegid()) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int filled = getgroups(count, groups.data());
  return filled > 0 && std::find(groups.begin(), groups.begin() + filled, group) != groups.begin() + filled;
}

// The rename only needs a writable folder, so these checks keep what an in-place writer would respect.
Errno CheckPolicy(int folder, const std::string& name, const struct stat& status) {
  if (Sys().faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  const uid_t euid = geteuid();
  // Root passes every access check, but a file without any write bit is still meant to stay as it is.
  if (euid == 0) return (status.st_mode & 0222) != 0 ? 0 : EACCES;
  // Our new file would be ours and in a group of ours; we could not give it back to anyone else.
  if (status.st_uid != euid || !InOurGroups(status.st_gid)) return EPERM;
  return 0;
}

Errno RandomSuffix(std::string& suffix) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6];
  std::size_t filled = 0;
  while (filled < sizeof random) {
    const ssize_t count = getrandom(random + filled, sizeof random - filled, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    filled += static_cast<std::size_t>(count);
  }
  suffix.clear();
  for (unsigned char byte : random) suffix += kAlphabet[byte % kAlphabet.size()];
  return 0;
}

// A new file next to the target, removed again unless it was published under the target's name.
class TempFile {
 public:
  explicit TempFile(int folder) : folder_(folder) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.Reset();
    if (!name_.empty()) Sys().unlinkat(folder_, name_.c_str(), 0);  // already failing: nothing to add
  }

  int Fd() const { return fd_.Get(); }
  const std::string& Name() const { return name_; }
  void Published() { name_.clear(); }

  Errno Create(const std::string& target, mode_t mode) {
    for (int tries = 0; tries < kMaxTempNames; ++tries) {
      std::string suffix;
      if (Errno error = RandomSuffix(suffix)) return error;
      // Named before the file exists: running out of memory must not leave a file without its name here.
      name_ = TempPrefix(target) + std::to_string(getpid()) + "-" + suffix;
      const int fd = Sys().openat(folder_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_.Reset(fd);
        return 0;
      }
      const Errno error = errno;
      name_.clear();
      if (error != EEXIST) return error;
    }
    return EEXIST;
  }

  // The close that may carry a delayed write error (NFS), so it is checked.
  Errno Close() {
    // Linux frees the descriptor even when close fails, so it is never closed twice.
    return Sys().close(fd_.Release()) == 0 ? 0 : errno;
  }

 private:
  int folder_;
  std::string name_;
  UniqueFd fd_;
};

// Calls `query(buffer, size)` the way the xattr calls want it: first for the size, then for the bytes;
// again when the value grew in between.
template <typename Query>
Errno QuerySized(Query query, std::string& bytes) {
  for (int attempt = 0; attempt < kMaxSizeQueries; ++attempt) {
    const ssize_t size = query(nullptr, 0);
    if (size < 0) return errno;
    bytes.assign(static_cast<std::size_t>(size), '\0');
    if (size == 0) return 0;
    const ssize_t filled = query(bytes.data(), bytes.size());
    if (filled >= 0) {
      bytes.resize(static_cast<std::size_t>(filled));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
  return ERANGE;
}

Errno ListAttributes(int fd, std::string& names) {
  const Errno error = QuerySized(
      [&](char* buffer, std::size_t size) { return Sys().flistxattr(fd, buffer, size); }, names);
  if (error == ENOTSUP) names.clear();  // a file system without them
  return error == ENOTSUP ? 0 : error;
}

// The value of attribute `name` of `fd`, or nullopt when it has none.
Errno GetAttribute(int fd, const std::string& name, std::optional<std::string>& value) {
  std::string bytes;
  const Errno error = QuerySized(
      [&](char* buffer, std::size_t size) { return Sys().fgetxattr(fd, name.c_str(), buffer, size); }, bytes);
  if (error == ENODATA) {
    value.reset();
    return 0;
  }
  if (!error) value = std::move(bytes);
  return error;
}

// Every attribute the original has that we can see (user.*, the ACL, and trusted.* and security.* when we
// may read them), unless the new file already carries the same value (a label given on creation). One that
// cannot be set refuses the write.
Errno CopyAttributes(int from, int to, const std::string& names) {
  for (std::size_t start = 0; start < names.size();) {
    const std::string name = names.c_str() + start;
    start += name.size() + 1;
    std::optional<std::string> value;
    std::optional<std::string> present;
    if (Errno error = GetAttribute(from, name, value)) return error;
    if (!value) continue;  // removed since it was listed
    if (Errno error = GetAttribute(to, name, present)) return error;
    if (present == value) continue;
    if (Sys().fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0) return errno;
  }
  return 0;
}

bool HasName(const std::string& names, std::string_view wanted) {
  for (std::size_t start = 0; start < names.size();) {
    const std::string_view name = names.c_str() + start;
    if (name == wanted) return true;
    start += name.size() + 1;
  }
  return false;
}

// The new file inherits the folder's default ACL, which may grant more than the original does: an original
// without an ACL gives a new file without one.
Errno DropInheritedAcl(int temp, const std::string& originalNames) {
  if (HasName(originalNames, kAccessAcl)) return 0;
  if (Sys().fremovexattr(temp, std::string(kAccessAcl).c_str()) == 0) return 0;
  return errno == ENODATA || errno == ENOTSUP ? 0 : errno;
}

// Inode flags such as no-dump or no-atime. A file system without them answers ENOTTY or ENOTSUP.
Errno CopyFlags(int from, int to) {
  int original = 0;
  int present = 0;
  if (Sys().ioctl(from, FS_IOC_GETFLAGS, &original) != 0) return errno == ENOTTY || errno == ENOTSUP ? 0 : errno;
  if (Sys().ioctl(to, FS_IOC_GETFLAGS, &present) != 0) return errno;
  if ((original & kCopiedFlags) == (present & kCopiedFlags)) return 0;
  int wanted = (present & ~kCopiedFlags) | (original & kCopiedFlags);
  return Sys().ioctl(to, FS_IOC_SETFLAGS, &wanted) == 0 ? 0 : errno;
}

// Owner first: changing it clears set-user-ID and set-group-ID bits, which the mode then restores. The ACL
// goes after the mode because it carries the mask that the group bits of the mode would otherwise set.
Errno CopyMetadata(const Current& current, int temp) {
  struct stat status;
  if (Sys().fstat(temp, &status) != 0) return errno;
  const struct stat& original = current.status;
  const bool sameOwner = status.st_uid == original.st_uid && status.st_gid == original.st_gid;
  if (!sameOwner && Sys().fchown(temp, original.st_uid, original.st_gid) != 0) return errno;
  std::string names;
  if (Errno error = ListAttributes(current.fd.Get(), names)) return error;
  if (Errno error = DropInheritedAcl(temp, names)) return error;
  if (Sys().fchmod(temp, original.st_mode & 07777) != 0) return errno;
  if (Errno error = CopyAttributes(current.fd.Get(), temp, names)) return error;
  return CopyFlags(current.fd.Get(), temp);
}

Errno WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = Sys().write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    if (count == 0) return EIO;  // no progress and no reason: do not spin
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return 0;
}

// Fills the temporary file completely and flushes it. A failed fsync is never retried: the kernel may
// have dropped the dirty pages already, so a second fsync could succeed without the data.
Errno FillTemp(const Current& current, std::string_view bytes, TempFile& temp, struct stat& written) {
  if (current.snapshot.state != FileState::Missing) {
    if (Errno error = CopyMetadata(current, temp.Fd())) return error;
  }
  if (Errno error = WriteAll(temp.Fd(), bytes)) return error;
  if (Sys().fsync(temp.Fd()) != 0) return errno;
  if (Sys().fstat(temp.Fd(), &written) != 0) return errno;
  return temp.Close();
}

// Writers that do not take our lock may have replaced or rewritten the file since we took it. A racy
// stamp cannot show a rewrite at the same size, so then the bytes are read again.
Errno CheckUnchanged(int folder, const std::string& name, const Current& current) {
  struct stat status;
  if (Sys().fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return errno;
    return current.snapshot.state == FileState::Missing ? 0 : kChanged;
  }
  if (current.snapshot.state == FileState::Missing || StampOf(status) != current.snapshot.version.stamp) {
    return kChanged;
  }
  if (!current.digest) return 0;
  Digest digest;
  if (Errno error = ReadPieces(current.fd.Get(), [&](std::string_view piece) {
        digest.Add(piece);
        return true;
      })) {
    return error;
  }
  return digest.Value() == *current.digest ? 0 : kChanged;
}

// A new file must not overwrite one that appeared meanwhile. File systems without RENAME_NOREPLACE get
// link + unlink, which refuses an existing name just the same.
Errno PublishNew(int folder, const std::string& temp, const std::string& name) {
  if (Sys().renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return kChanged;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (Sys().linkat(folder, temp.c_str(), folder, name.c_str(), 0) != 0) return errno == EEXIST ? kChanged : errno;
  // The file is published either way; a temporary name left behind is removed by the next run.
  Sys().unlinkat(folder, temp.c_str(), 0);
  return 0;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// On NFS a rename can report an error although it happened.
bool HoldsInode(int folder, const std::string& name, const struct stat& written) {
  struct stat status;
  return Sys().fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(status, written);
}

Errno PublishOver(int folder, const std::string& temp, const std::string& name) {
  return Sys().renameat(folder, temp.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
}

Errno Publish(int folder, const std::string& name, const Current& current, TempFile& temp,
              const struct stat& written) {
  const Errno error = current.snapshot.state == FileState::Missing ? PublishNew(folder, temp.Name(), name)
                                                                   : PublishOver(folder, temp.Name(), name);
  if (error == kChanged || (error && !HoldsInode(folder, name, written))) return error;
  temp.Published();
  return 0;
}

// Some file systems cannot flush a folder and say EINVAL; any other error means the rename may not
// survive a power loss, although the new file is already in place.
Errno FlushFolder(int folder) { return Sys().fsync(folder) == 0 || errno == EINVAL ? 0 : errno; }

// The version now at `name` when it is provably the file we renamed there, untouched since: the same inode
// with the size and modification time it had before the rename, which changed only its change time. A
// change within the same time step hides from this, so the version is taken as of the moment before the
// rename and stays racy until a later look at its bytes.
std::optional<FileVersion> PublishedVersion(int folder, const std::string& name, const struct stat& written,
                                            std::int64_t renamedNs) {
  struct stat status;
  if (Sys().fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  const bool untouched = SameFile(status, written) && status.st_size == written.st_size &&
                         Nanoseconds(status.st_mtim) == Nanoseconds(written.st_mtim);
  if (!untouched) return std::nullopt;
  return FileVersion{StampOf(status), renamedNs};
}

Errno Replace(int folder, const std::string& name, const Current& current, std::string_view bytes,
              std::optional<FileVersion>* now) {
  TempFile temp(folder);
  if (Errno error = temp.Create(name, current.snapshot.state == FileState::Missing ? 0666 : 0600)) return error;
  struct stat written;
  if (Errno error = FillTemp(current, bytes, temp, written)) return error;
  if (Errno error = CheckUnchanged(folder, name, current)) return error;
  const std::int64_t renamedNs = WallClockNs();
  if (Errno error = Publish(folder, name, current, temp, written)) return error;
  if (Errno error = FlushFolder(folder)) return error;
  // The write is done: what follows can only cost the caller its kept version, never the success.
  if (now) *now = PublishedVersion(folder, name, written, renamedNs);
  return 0;
}

}  // namespace

bool IsSettled(const FileVersion& version) {
  const std::int64_t lastChange = std::max(version.stamp.modifiedNs, version.stamp.changedNs);
  return lastChange + TimeStepNs(version.stamp) <= version.takenNs;
}

Errno StatFile(const std::string& path, FileStamp& stamp) {
  struct stat status;
  if (Sys().fstatat(AT_FDCWD, path.c_str(), &status, 0) != 0) return errno;
  stamp = StampOf(status);
  return 0;
}

Errno ReadSnapshot(const std::string& path, Snapshot& snapshot) {
  snapshot = Snapshot{};
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the kind check refuses it right after.
  const int fd = Sys().openat(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
  UniqueFd file(fd);
  struct stat status;
  const Errno error = ReadStable(fd, snapshot, status);
  if (error) snapshot = Snapshot{};
  return error;
}

Errno RewriteFileOnce(const std::string& path, const Rewrite& rewrite, std::optional<FileVersion>* now,
                      const Held* held) {
  Target target;
  if (Errno error = ResolveTarget(path, target)) return error;
  UniqueFd folder(Sys().openat(AT_FDCWD, target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (folder.Get() < 0) return errno;
  FolderLock lock;
  if (Errno error = lock.Take(folder.Get())) return error;
  if (Errno error = RemoveLeftovers(folder.Get(), target.name)) return error;
  Current current;
  if (Errno error = TakeTarget(folder.Get(), target.name, held, current)) return error;
  const std::string* bytes = rewrite(current.snapshot);
  if (!bytes) {
    if (now) *now = current.snapshot.version;
    return 0;
  }
  if (current.snapshot.state != FileState::Missing) {
    if (Errno error = CheckPolicy(folder.Get(), target.name, current.status)) return error;
  }
  if (static_cast<std::int64_t>(bytes->size()) > kMaxFileSize) return EFBIG;
  return Replace(folder.Get(), target.name, current, *bytes, now);
}

Errno RewriteFile(const std::string& path, const Rewrite& rewrite, std::optional<FileVersion>* now) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const Errno error = RewriteFileOnce(path, rewrite, now, nullptr);
    if (error != kChanged) return error;
  }
  return EAGAIN;
}

}  // namespace profile
