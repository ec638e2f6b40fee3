// Reads and replaces whole files with plain POSIX calls. Invariant: the target changes only by one
// rename of a complete, flushed temporary file from its own folder, made while we hold an flock on that
// folder; every failure before that rename removes the temporary file and leaves the target as it was.
#include "profile/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2 and RENAME_NOREPLACE
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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
      .flistxattr = ::flistxattr,
      .fgetxattr = ::fgetxattr,
      .fsetxattr = ::fsetxattr,
      .renameat = ::renameat,
      .renameat2 = ::renameat2,
      .linkat = ::linkat,
      .unlinkat = ::unlinkat,
  };
  return table;
}

}  // namespace testing

namespace {

using Clock = std::chrono::steady_clock;

const testing::Syscalls& Sys() { return testing::ActiveSyscalls(); }

constexpr int kMaxLinkHops = 40;
constexpr int kMaxReads = 4;     // one read and 3 re-reads of a file that keeps changing
constexpr int kMaxAttempts = 4;  // one write and 3 more when the file changed before our rename
constexpr int kMaxTempNames = 16;
constexpr int kMaxSizeQueries = 3;
constexpr std::size_t kEditRoom = 64 * 1024;
constexpr auto kLockTimeout = std::chrono::seconds(2);
constexpr auto kLongestLockPause = std::chrono::milliseconds(20);
constexpr std::string_view kAccessAcl = "system.posix_acl_access";

// Not an errno: the file changed between our read and our rename, so the whole write starts again.
constexpr Errno kStale = -1;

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

FileStamp StampOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_size), Nanoseconds(status.st_mtim),
          Nanoseconds(status.st_ctim)};
}

void SetStamp(FileStamp* stamp, const FileStamp& value) {
  if (stamp) *stamp = value;
}

Errno KindError(const struct stat& status) {
  if (S_ISREG(status.st_mode)) return 0;
  return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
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

// Reads the open file whole. A writer that does not take our lock may be rewriting it in place, so the
// read counts only when size and times are the same after it as before.
Errno ReadStable(int fd, Snapshot& snapshot, struct stat& status) {
  if (Sys().fstat(fd, &status) != 0) return errno;
  for (int pass = 0; pass < kMaxReads; ++pass) {
    if (Errno error = KindError(status)) return error;
    if (status.st_size > kMaxFileSize) return EFBIG;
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
      snapshot.exists = true;
      snapshot.stamp = StampOf(after);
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
  const bool names_folder = target.name.empty() || target.name == "." || target.name == "..";
  return names_folder ? EISDIR : 0;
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
Errno LockFolder(int folder) {
  const Clock::time_point deadline = Clock::now() + kLockTimeout;
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (Sys().flock(folder, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (Clock::now() >= deadline) return EAGAIN;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestLockPause);
  }
}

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

// The file as read under the lock. `status` and `fd` are set only when it exists; the descriptor stays
// open to copy the file's extended attributes.
struct Current {
  Snapshot snapshot;
  struct stat status = {};
  UniqueFd fd;
};

// Checks the open file as a read would; when it has the stamp `known`, the caller's copy stands in for
// its bytes.
Errno ReuseKnown(int fd, const FileStamp& known, Current& current) {
  if (Sys().fstat(fd, &current.status) != 0) return errno;
  if (Errno error = KindError(current.status)) return error;
  if (current.status.st_size > kMaxFileSize) return EFBIG;
  current.snapshot.reused = StampOf(current.status) == known;
  if (current.snapshot.reused) {
    current.snapshot.exists = true;
    current.snapshot.stamp = known;
  }
  return 0;
}

Errno ReadTarget(int folder, const std::string& name, const FileStamp* known, Current& current) {
  const int fd = Sys().openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0 && errno == ENOENT) return 0;
  if (fd < 0) return errno == ELOOP ? kStale : errno;  // ELOOP: the name became a link after we resolved it
  current.fd.Reset(fd);
  Errno error = known ? ReuseKnown(fd, *known, current) : 0;
  if (!error && !current.snapshot.reused) error = ReadStable(fd, current.snapshot, current.status);
  if (error) current.snapshot = Snapshot{};
  return error;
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
      const std::string name = TempPrefix(target) + std::to_string(getpid()) + "-" + suffix;
      const int fd = Sys().openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        name_ = name;
        fd_.Reset(fd);
        return 0;
      }
      if (errno != EEXIST) return errno;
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

bool IsCopiedAttribute(std::string_view name) { return name == kAccessAcl || name.starts_with("user."); }

Errno CopyAttribute(int from, int to, const std::string& name) {
  std::string value;
  const Errno error = QuerySized(
      [&](char* buffer, std::size_t size) { return Sys().fgetxattr(from, name.c_str(), buffer, size); }, value);
  if (error == ENODATA) return 0;  // removed since it was listed
  if (error) return error;
  if (Sys().fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0 && errno != ENOTSUP) return errno;
  return 0;
}

// The ACL and user.* attributes. The ACL goes after the mode because it carries the mask that the
// group bits of the mode would otherwise overwrite.
Errno CopyAttributes(int from, int to) {
  std::string names;
  const Errno error = QuerySized(
      [&](char* buffer, std::size_t size) { return Sys().flistxattr(from, buffer, size); }, names);
  if (error == ENOTSUP) return 0;
  if (error) return error;
  for (std::size_t start = 0; start < names.size();) {
    const std::string name = names.c_str() + start;
    start += name.size() + 1;
    if (!IsCopiedAttribute(name)) continue;
    if (Errno copy = CopyAttribute(from, to, name)) return copy;
  }
  return 0;
}

// Owner first: changing it clears set-user-ID and set-group-ID bits, which the mode then restores.
Errno CopyMetadata(const Current& current, int temp) {
  struct stat status;
  if (Sys().fstat(temp, &status) != 0) return errno;
  const struct stat& original = current.status;
  const bool same_owner = status.st_uid == original.st_uid && status.st_gid == original.st_gid;
  if (!same_owner && Sys().fchown(temp, original.st_uid, original.st_gid) != 0) return errno;
  if (Sys().fchmod(temp, original.st_mode & 07777) != 0) return errno;
  return CopyAttributes(current.fd.Get(), temp);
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
  if (current.snapshot.exists) {
    if (Errno error = CopyMetadata(current, temp.Fd())) return error;
  }
  if (Errno error = WriteAll(temp.Fd(), bytes)) return error;
  if (Sys().fsync(temp.Fd()) != 0) return errno;
  if (Sys().fstat(temp.Fd(), &written) != 0) return errno;
  return temp.Close();
}

// Writers that do not take our lock may have replaced or rewritten the file since we read it.
Errno CheckUnchanged(int folder, const std::string& name, const Current& current) {
  struct stat status;
  if (Sys().fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return errno;
    return current.snapshot.exists ? kStale : 0;
  }
  return current.snapshot.exists && StampOf(status) == current.snapshot.stamp ? 0 : kStale;
}

// A new file must not overwrite one that appeared meanwhile. File systems without RENAME_NOREPLACE get
// link + unlink, which refuses an existing name just the same.
Errno PublishNew(int folder, const std::string& temp, const std::string& name) {
  if (Sys().renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return kStale;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (Sys().linkat(folder, temp.c_str(), folder, name.c_str(), 0) != 0) return errno == EEXIST ? kStale : errno;
  // The file is published either way; a temporary name left behind is removed by the next run.
  Sys().unlinkat(folder, temp.c_str(), 0);
  return 0;
}

// On NFS a rename can report an error although it happened.
bool HoldsInode(int folder, const std::string& name, const struct stat& written) {
  struct stat status;
  return Sys().fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         status.st_dev == written.st_dev && status.st_ino == written.st_ino;
}

Errno PublishOver(int folder, const std::string& temp, const std::string& name) {
  return Sys().renameat(folder, temp.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
}

Errno Publish(int folder, const std::string& name, const Current& current, TempFile& temp,
              const struct stat& written) {
  const Errno error = current.snapshot.exists ? PublishOver(folder, temp.Name(), name)
                                              : PublishNew(folder, temp.Name(), name);
  if (error == kStale || (error && !HoldsInode(folder, name, written))) return error;
  temp.Published();
  return 0;
}

// Some file systems cannot flush a folder and say EINVAL; any other error means the rename may not
// survive a power loss, although the new file is already in place.
Errno FlushFolder(int folder) { return Sys().fsync(folder) == 0 || errno == EINVAL ? 0 : errno; }

Errno Replace(int folder, const std::string& name, const Current& current, std::string_view bytes,
              FileStamp* stamp) {
  TempFile temp(folder);
  if (Errno error = temp.Create(name, current.snapshot.exists ? 0600 : 0666)) return error;
  struct stat written;
  if (Errno error = FillTemp(current, bytes, temp, written)) return error;
  if (Errno error = CheckUnchanged(folder, name, current)) return error;
  if (Errno error = Publish(folder, name, current, temp, written)) return error;
  if (Errno error = FlushFolder(folder)) return error;
  // The write is done: a failing stat now only costs the caller its stamp (zero), never the success.
  struct stat status;
  SetStamp(stamp, Sys().fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ? StampOf(status)
                                                                                      : FileStamp{});
  return 0;
}

Errno RewriteOnce(const std::string& path, const Rewrite& rewrite, FileStamp* stamp, const FileStamp* known) {
  Target target;
  if (Errno error = ResolveTarget(path, target)) return error;
  UniqueFd folder(Sys().openat(AT_FDCWD, target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (folder.Get() < 0) return errno;
  if (Errno error = LockFolder(folder.Get())) return error;
  if (Errno error = RemoveLeftovers(folder.Get(), target.name)) return error;
  Current current;
  if (Errno error = ReadTarget(folder.Get(), target.name, known, current)) return error;
  if (current.snapshot.exists) {
    if (Errno error = CheckPolicy(folder.Get(), target.name, current.status)) return error;
  }
  const std::string* bytes = rewrite(current.snapshot);
  if (!bytes) {
    SetStamp(stamp, current.snapshot.stamp);
    return 0;
  }
  if (static_cast<std::int64_t>(bytes->size()) > kMaxFileSize) return EFBIG;
  return Replace(folder.Get(), target.name, current, *bytes, stamp);
}  // closing the folder releases the lock

}  // namespace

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

Errno RewriteFile(const std::string& path, const Rewrite& rewrite, FileStamp* stamp, const FileStamp* known) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // A retry follows a change by someone else, which a stamp alone might not tell.
    const Errno error = RewriteOnce(path, rewrite, stamp, attempt == 0 ? known : nullptr);
    if (error != kStale) return error;
  }
  return EAGAIN;
}

}  // namespace profile
