// Reads and replaces whole files with plain POSIX calls, in the order file_store.h gives. Invariant: the file
// at the name changes only by an exchange (or rename) with a complete, flushed temporary file from its own
// folder, made under our writers' lock; and whatever the exchange brings out is either the version the new
// bytes were made from, unwritten since (by its lease, or byte for byte), or is put back.
#include "profile/file_store.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_EXCHANGE and RENAME_NOREPLACE
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <utility>

#include "profile/store_posix.h"

namespace profile {

namespace {

using namespace posix;

constexpr int kMaxReads = 4;     // one read and 3 re-reads of a file that keeps changing
constexpr int kMaxPutBacks = 4;  // saves renamed onto the name one after the other while we put one back
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kEditRoom = 64 * 1024;

// Calls `take(piece)` for the open file's bytes from offset 0 to its end, a chunk at a time, until `take`
// returns false.
Errno ReadPieces(int fd, const std::function<bool(std::string_view piece)>& take) {
  std::string buffer(kChunk, '\0');
  for (off_t offset = 0;;) {
    const ssize_t count = Calls().pread(fd, buffer.data(), buffer.size(), offset);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    if (count == 0) return 0;
    if (!take(std::string_view(buffer.data(), static_cast<std::size_t>(count)))) return 0;
    offset += count;
  }
}

// Whether the open file holds exactly `expected`, one piece after the other, as read a chunk at a time.
Attempt HoldsExactly(int fd, std::initializer_list<std::string_view> expected) {
  auto piece = expected.begin();
  std::size_t offset = 0;  // into *piece
  auto nextPiece = [&] {
    while (piece != expected.end() && offset == piece->size()) {
      ++piece;
      offset = 0;
    }
  };
  bool same = true;
  const Errno error = ReadPieces(fd, [&](std::string_view chunk) {
    while (same && !chunk.empty()) {
      nextPiece();
      same = piece != expected.end();  // else the file holds more
      if (!same) break;
      const std::size_t count = std::min(chunk.size(), piece->size() - offset);
      same = chunk.substr(0, count) == piece->substr(offset, count);
      chunk.remove_prefix(count);
      offset += count;
    }
    return same;
  });
  if (error) return error;
  nextPiece();
  return same && piece == expected.end() ? Attempt() : Attempt::Changed();
}

// Reads from offset 0 to the end of file, whatever the size said before, straight into `bytes`. One
// byte of room past `expected` lets the read of a file of that size end with its zero-byte read.
Errno ReadToEnd(int fd, std::int64_t expected, std::string& bytes) {
  std::size_t filled = 0;
  bytes.resize(static_cast<std::size_t>(expected) + 1);
  for (;;) {
    if (filled == bytes.size()) bytes.resize(std::min<std::size_t>(filled * 2, kMaxFileSize + 1));
    const ssize_t count = Calls().pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
    if (static_cast<std::int64_t>(filled) > kMaxFileSize) return EFBIG;
  }
  bytes.resize(filled);
  return 0;
}

// Regular files only, up to kMaxFileSize.
Errno CheckReadable(const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  return status.st_size > kMaxFileSize ? EFBIG : 0;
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

// The kernel's own file systems on a disk or in memory, where every writer of a file goes through the one
// inode that a lease is on. The kernel grants leases elsewhere too, but there writers can pass it by: a FUSE
// file system's in the folder underneath it, a network file system's on other machines, a layered one's in
// its layers.
bool LeaseSeesEveryWriter(int fd) {
  struct statfs fileSystem;
  if (Calls().fstatfs(fd, &fileSystem) != 0) return false;
  switch (static_cast<unsigned long>(fileSystem.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// A read lease on an open file: the kernel grants it only while nobody has the file open for writing, and
// breaks it at the next such open, which then waits until we let go (or the kernel's lease-break time
// ends). Where no lease can be had (not the file's owner, leases turned off, a file system without them),
// or where writers can pass it by, nothing is watched and the caller must do without. Closing the file lets go
// as well.
class WriterWatch {
 public:
  // Waits while another program has `fd` open for writing (EAGAIN after the lock timeout), then watches it.
  Errno Start(int fd) {
    if (!LeaseSeesEveryWriter(fd)) return 0;
    // A broken lease signals its holder, with SIGIO unless told otherwise, and SIGIO ends a process. SIGURG
    // is ignored unless someone handles it, and nothing here does: whether a writer came is asked.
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

  bool Watching() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::int64_t LastChangeNs(const FileStamp& stamp) { return std::max(stamp.modifiedNs, stamp.changedNs); }

// Long enough for a program to write its file after truncating it; see ReadSnapshot.
std::int64_t QuietNs() { return std::chrono::nanoseconds(testing::QuietPeriod()).count(); }

// Whether the file had been left alone long enough, when its bytes were taken, that a save in progress
// would have changed it since: its last change lies a second (plus the time step) before.
bool IsQuiet(const FileVersion& version) {
  return QuietNs() == 0 || LastChangeNs(version.stamp) + TimeStepNs(version.stamp) + QuietNs() <= version.takenNs;
}

// Moments until `version` is quiet, at least 0 and at most a second plus the time step, however far in the
// future the file's times lie.
std::int64_t QuietInNs(const FileVersion& version) {
  const std::int64_t since = std::min(LastChangeNs(version.stamp), version.takenNs);
  return std::max<std::int64_t>(0, since + TimeStepNs(version.stamp) + QuietNs() - WallClockNs());
}

// Reads the open file whole. A writer that does not take our lock may be rewriting it in place, so the
// read counts only when size and times are the same after it as before.
Errno ReadStable(int fd, Snapshot& snapshot, struct stat& status) {
  for (int pass = 0; pass < kMaxReads; ++pass) {
    if (Errno error = CheckReadable(status)) return error;
    const std::int64_t takenNs = WallClockNs();
    // The bytes usually become a document that is edited in place: room for a few inserted lines spares
    // it a move of the whole file.
    snapshot.bytes.reserve(static_cast<std::size_t>(status.st_size) + kEditRoom);
    if (Errno error = ReadToEnd(fd, status.st_size, snapshot.bytes)) return error;
    struct stat after;
    if (Calls().fstat(fd, &after) != 0) return errno;
    const bool stable = StampOf(after) == StampOf(status) &&
                        static_cast<std::int64_t>(snapshot.bytes.size()) == after.st_size;
    status = after;
    if (stable) {
      snapshot.state = FileState::BytesRead;
      snapshot.version = {StampOf(after), takenNs};
      return 0;
    }
  }
  return EAGAIN;
}

// Reads the open file whole once nobody is writing it: under a read lease, which keeps new writers waiting
// until the read is done; without one, once it has been left alone for a while (see ReadSnapshot).
Errno ReadFinished(int fd, Snapshot& snapshot, struct stat& status, WriterWatch& watch) {
  if (Errno error = watch.Start(fd)) return error;
  if (Calls().fstat(fd, &status) != 0) return errno;
  for (int pass = 0; pass < kMaxReads; ++pass) {
    if (Errno error = ReadStable(fd, snapshot, status)) return error;
    if (watch.Watching() || IsQuiet(snapshot.version)) return 0;
    SleepNs(QuietInNs(snapshot.version));
    if (Calls().fstat(fd, &status) != 0) return errno;
    if (StampOf(status) == snapshot.version.stamp) return 0;
  }
  return EAGAIN;
}

// The file as taken under the lock: the one the new bytes are made from. `status` and `fd` are set only
// when it exists; the descriptor stays open to copy the file's attributes and to tell, after the exchange,
// whether it was written since: by its lease, or else by its bytes, compared with those it was taken with,
// which `edit` tells from the new ones once the rewrite has made them.
struct TakenFile {
  Snapshot snapshot;
  struct stat status = {};
  UniqueFd fd;
  WriterWatch watch;  // on fd, whose closing ends the lease
  NewBytes edit;

  bool Exists() const { return snapshot.state != FileState::Missing; }
};

// Whether the file, open and under its lease where one is granted, is the version the caller holds: the
// same stamp, and, while that stamp is racy, the same bytes, unchanged while they were read.
Attempt TakeHeld(int fd, const HeldVersion& held, TakenFile& taken) {
  if (StampOf(taken.status) != held.version.stamp) return Attempt::Changed();
  taken.snapshot.state = FileState::SameAsHeld;
  if (IsSettled(held.version)) {
    taken.snapshot.version = held.version;
    return 0;
  }
  const std::int64_t takenNs = WallClockNs();
  if (Attempt same = HoldsExactly(fd, {held.bytes})) return same;
  struct stat after;
  if (Calls().fstat(fd, &after) != 0) return errno;
  if (StampOf(after) != held.version.stamp) return Attempt::Changed();
  taken.snapshot.version = {held.version.stamp, takenNs};
  return 0;
}

Attempt TakeTarget(int folder, const std::string& name, const HeldVersion* held, TakenFile& taken) {
  const int fd = Calls().openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0 && errno == ENOENT) return held ? Attempt::Changed() : Attempt();
  // ELOOP: the name became a link after we resolved it.
  if (fd < 0) return errno == ELOOP ? Attempt::Changed() : Attempt(errno);
  taken.fd.Reset(fd);
  if (Calls().fstat(fd, &taken.status) != 0) return errno;
  if (Errno error = CheckReadable(taken.status)) return error;
  if (held) {
    if (Errno error = taken.watch.Start(fd)) return error;
    if (Calls().fstat(fd, &taken.status) != 0) return errno;  // as it is once its writers are done
    return TakeHeld(fd, *held, taken);
  }
  return ReadFinished(fd, taken.snapshot, taken.status, taken.watch);
}

// Whether the taken file is still as it was taken: nobody opened it for writing under its lease (a broken
// lease, or one the kernel cannot tell of, says someone did), or, with none, it holds the bytes it was taken
// with.
Attempt StillAsTaken(const TakenFile& taken) {
  if (taken.watch.Watching()) {
    return Calls().fcntl(taken.fd.Get(), F_GETLEASE, 0) == F_RDLCK ? Attempt() : Attempt::Changed();
  }
  const NewBytes& edit = taken.edit;
  return HoldsExactly(taken.fd.Get(), {edit.bytes.substr(0, edit.at), edit.replaced,
                                       edit.bytes.substr(edit.at + edit.inserted)});
}

// Whether `name` holds the taken file, still as it was taken.
Attempt HoldsTaken(int folder, const std::string& name, const TakenFile& taken) {
  struct stat status;
  if (Calls().fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Attempt::Changed() : Attempt(errno);
  }
  return SameFile(status, taken.status) ? StillAsTaken(taken) : Attempt::Changed();
}

// Through links, the kernel's view of `path` must be ours before anything is made in the folder, and again
// once the file is taken under the lock. A name that became a link since is not taken (ELOOP: Changed).
Attempt CheckKernelViewOfName(const std::string& path, int folder, const Target& target) {
  struct stat status;
  if (Calls().fstatat(folder, target.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return CheckKernelView(path, &status);
  }
  return errno == ENOENT ? CheckKernelView(path, nullptr) : Attempt(errno);
}

// The rename only needs a writable folder, so these checks keep what an in-place writer would respect.
Errno CheckMayReplace(int folder, const std::string& name, const TakenFile& taken, std::string_view bytes) {
  if (static_cast<std::int64_t>(bytes.size()) > kMaxFileSize) return EFBIG;
  if (!taken.Exists()) return 0;
  if (Calls().faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  // Root passes every access check, but a file without any write bit is still meant to stay as it is.
  return geteuid() != 0 || (taken.status.st_mode & 0222) != 0 ? 0 : EACCES;
}

// A new file next to the target, under a name of our own (TempName), and once written under the name that
// says what it is (ExchangeName). Whatever has that name when it goes (our file, or the old one that an
// exchange brought out) is removed, unless it was renamed to the target's name. Should that fail, the lock's
// file stays to tell the next run, which removes it.
class TempFile {
 public:
  TempFile(int folder, WriterLock& lock) : folder_(folder), lock_(lock) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.Reset();
    if (!name_.empty() && Calls().unlinkat(folder_, name_.c_str(), 0) != 0) lock_.LeaveBehind();
  }

  int Fd() const { return fd_.Get(); }
  const std::string& Name() const { return name_; }
  void Renamed() { name_.clear(); }

  Errno Create(const std::string& target, mode_t mode) { return CreateTemp(folder_, target, mode, name_, fd_); }

  Errno NameForExchange(ino_t ours, ino_t replaced) {
    std::string next = ExchangeName(name_, ours, replaced);
    if (Calls().renameat(folder_, name_.c_str(), folder_, next.c_str()) != 0) return errno;
    name_.swap(next);
    return 0;
  }

  // Linux frees the descriptor even when close fails, so it is given up before, and never closed twice.
  int ReleaseFd() { return fd_.Release(); }

 private:
  int folder_;
  WriterLock& lock_;
  std::string name_;
  UniqueFd fd_;
};

// A new file has 0666 less the umask. Whatever the umask takes, the user who made it can read and write it:
// otherwise the next write could not even read it.
Errno LetCreatorReadAndWrite(int fd) {
  struct stat status;
  if (Calls().fstat(fd, &status) != 0) return errno;
  if ((status.st_mode & 0600) == 0600) return 0;
  return Calls().fchmod(fd, (status.st_mode & 07777) | 0600) == 0 ? 0 : errno;
}

// Fills the temporary file completely and flushes it. A failed fsync is never retried: the kernel may
// have dropped the dirty pages already, so a second fsync could succeed without the data.
Errno WriteTemp(const TakenFile& taken, std::string_view bytes, TempFile& temp, struct stat& written) {
  const Errno metadata =
      taken.Exists() ? CopyMetadata(taken.fd.Get(), taken.status, temp.Fd()) : LetCreatorReadAndWrite(temp.Fd());
  if (metadata) return metadata;
  while (!bytes.empty()) {
    const ssize_t count = Calls().write(temp.Fd(), bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return count < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  if (Calls().fsync(temp.Fd()) != 0) return errno;
  if (Calls().fstat(temp.Fd(), &written) != 0) return errno;
  // The close may carry a delayed write error (NFS), so it is checked.
  return Calls().close(temp.ReleaseFd()) == 0 ? 0 : errno;
}

// Whether the file at `name` in `folder` holds exactly `bytes`.
Attempt HoldsBytes(int folder, const std::string& name, std::string_view bytes) {
  UniqueFd file(Calls().openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (file.Get() < 0) return errno;
  return HoldsExactly(file.Get(), {bytes});
}

// After an exchange brought out another program's save instead of the file we took, exchanges again until
// what comes out is what we put in last: ours first, then, should yet another save be renamed onto the name
// meanwhile, the one we put back, which that newer save replaces. Changed when the saves stand. EAGAIN when
// ours was written to meanwhile, since neither that change nor the save put back may be dropped in silence,
// or when saves kept coming.
Attempt PutBack(int folder, const std::string& name, const TempFile& temp, const struct stat& ours,
                std::string_view bytes) {
  struct stat placed = ours;  // what the name holds as far as we know
  for (int round = 0; round < kMaxPutBacks; ++round) {
    struct stat goingIn;
    if (Calls().fstatat(folder, temp.Name().c_str(), &goingIn, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (Calls().renameat2(folder, temp.Name().c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) return errno;
    if (Errno error = FlushFolder(folder)) return error;
    const Attempt cameOut = NameHolds(folder, temp.Name(), placed);
    if (cameOut.Error()) return cameOut;
    if (cameOut.IsChanged()) {  // a newer save replaced what we put in: it goes back in next
      placed = goingIn;
      continue;
    }
    if (round > 0) return Attempt::Changed();
    const Attempt ourBytes = HoldsBytes(folder, temp.Name(), bytes);
    return ourBytes.IsChanged() ? Attempt(EAGAIN) : ourBytes ? ourBytes : Attempt::Changed();
  }
  return EAGAIN;
}

// Where the file system cannot exchange (exFAT and NTFS through FUSE, NFS), the look before is the only one:
// a plain rename follows, and a save into the replaced file after it is not at the name, whether that file
// is gone or lives on under another (a hard link; `.fuse_hidden` on FUSE): it fails the write.
Attempt PublishByRename(int folder, const std::string& name, const TakenFile& taken, TempFile& temp,
                        const struct stat& written) {
  if (Calls().renameat(folder, temp.Name().c_str(), folder, name.c_str()) != 0) {
    const Errno error = errno;
    // On NFS a rename can report an error although it happened.
    if (NameHolds(folder, name, written)) return error;
  }
  temp.Renamed();
  if (Errno error = FlushFolder(folder)) return error;
  const Attempt late = StillAsTaken(taken);
  return late.IsChanged() ? Attempt(EAGAIN) : late;
}

// Exchanges the new file with the one at the name; what comes out must be the file we took, unwritten
// since, or it is put back. The same look just before the exchange keeps what a change found there would
// cost off the disk: nobody then sees our file for the moment of the flush before it is taken back. The
// look after comes after the folder's flush, so that a save that reaches the file we took while the flush
// waits for the disk is seen too.
Attempt PublishOver(int folder, const std::string& name, const TakenFile& taken, TempFile& temp,
                    const struct stat& written, std::string_view bytes) {
  if (Attempt changed = HoldsTaken(folder, name, taken)) return changed;
  if (Calls().renameat2(folder, temp.Name().c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
    const Errno error = errno;
    if (error == EINVAL || error == ENOSYS) return PublishByRename(folder, name, taken, temp, written);
    // A network file system can report an error although the exchange happened.
    if (NameHolds(folder, name, written)) return error;
  }
  if (Errno error = FlushFolder(folder)) return error;
  const Attempt cameOut = HoldsTaken(folder, temp.Name(), taken);
  if (!cameOut) return 0;  // the taken file goes with the temporary name
  const Attempt putBack = PutBack(folder, name, temp, written, bytes);
  // A look that failed, with the old file put back: its error, as for any failure before the exchange.
  return cameOut.Error() && putBack.IsChanged() ? cameOut : putBack;
}

// Where a file system can neither refuse an existing name in the rename (RENAME_NOREPLACE) nor link (FAT-like
// file systems through FUSE), the name is checked under our lock and then renamed onto: another program that
// creates the file in between loses it.
Attempt PublishByCheckedRename(int folder, const std::string& temp, const std::string& name) {
  struct stat status;
  if (Calls().fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return Attempt::Changed();
  if (errno != ENOENT) return errno;
  return Calls().renameat(folder, temp.c_str(), folder, name.c_str()) == 0 ? Attempt() : Attempt(errno);
}

// A new file must not overwrite one that appeared meanwhile (PlaceNew); where a link placed it, the temporary
// name goes with `temp`.
Attempt PublishNew(int folder, const std::string& name, TempFile& temp, const struct stat& written) {
  bool linked = false;
  Attempt published = PlaceNew(folder, temp.Name(), name, linked);
  if (published.Error() == ENOTSUP) published = PublishByCheckedRename(folder, temp.Name(), name);
  // On NFS a rename can report an error although it happened.
  if (published.IsChanged() || (published && NameHolds(folder, name, written))) return published;
  if (!linked) temp.Renamed();
  return FlushFolder(folder);
}

// The version now at `name` when it is provably the file we put there, untouched since: the same inode with
// the size and modification time it had before, which changed only its change time. A change within the
// same time step hides from this, so the version is taken as of the moment before the exchange and stays
// racy until a later look at its bytes.
std::optional<FileVersion> PublishedVersion(int folder, const std::string& name, const struct stat& written,
                                            std::int64_t publishedNs) {
  struct stat status;
  if (Calls().fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  const bool untouched = SameFile(status, written) && status.st_size == written.st_size &&
                         Nanoseconds(status.st_mtim) == Nanoseconds(written.st_mtim);
  if (!untouched) return std::nullopt;
  return FileVersion{StampOf(status), publishedNs};
}

// The new file beside the old one, then published in its place.
Attempt Replace(int folder, const std::string& name, const TakenFile& taken, WriterLock& lock,
                std::optional<FileVersion>* now) {
  TempFile temp(folder, lock);
  if (Errno error = temp.Create(name, taken.Exists() ? 0600 : 0666)) return error;
  struct stat written;
  if (Errno error = WriteTemp(taken, taken.edit.bytes, temp, written)) return error;
  const std::int64_t publishedNs = WallClockNs();
  Attempt published = 0;
  if (taken.Exists()) {
    if (Errno error = temp.NameForExchange(written.st_ino, taken.status.st_ino)) return error;
    published = PublishOver(folder, name, taken, temp, written, taken.edit.bytes);
  } else {
    published = PublishNew(folder, name, temp, written);
  }
  if (published) return published;
  // The write is done: what follows can only cost the caller its kept version, never the success.
  if (now) *now = PublishedVersion(folder, name, written, publishedNs);
  return 0;
}

// A run of ours killed while it held the lock left the lock file: the read takes that lock over and sweeps
// what the run left first, a save to put back among it. Only as far as a read may: where it cannot, or where
// anything fails, it reads all the same, and the next write sweeps.
void SweepLeftBehind(const std::string& path) {
  Target target;
  if (ResolveTarget(path, target)) return;
  struct stat status;
  const std::string lockFile = target.folder + "/" + LockName(target.name);
  if (Calls().fstatat(AT_FDCWD, lockFile.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return;
  UniqueFd folder(Calls().openat(AT_FDCWD, target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (folder.Get() < 0) return;
  WriterLock lock;
  static_cast<void>(lock.TakeLeftBehind(folder.Get(), target.name));
}

}  // namespace

bool IsSettled(const FileVersion& version) {
  return LastChangeNs(version.stamp) + TimeStepNs(version.stamp) <= version.takenNs;
}

Errno StatFile(const std::string& path, FileStamp& stamp) {
  struct stat status;
  if (Calls().fstatat(AT_FDCWD, path.c_str(), &status, 0) != 0) return errno;
  stamp = StampOf(status);
  return 0;
}

Errno ReadSnapshot(const std::string& path, Snapshot& snapshot) {
  snapshot = Snapshot{};
  SweepLeftBehind(path);
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the kind check refuses it right after.
  const int fd = Calls().openat(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
  UniqueFd file(fd);
  struct stat status;
  if (Calls().fstat(fd, &status) != 0) return errno;
  if (Errno error = CheckReadable(status)) return error;
  WriterWatch watch;
  const Errno error = ReadFinished(fd, snapshot, status, watch);
  if (error) snapshot = Snapshot{};
  return error;
}

Attempt RewriteFileOnce(const std::string& path, const Rewrite& rewrite, std::optional<FileVersion>* now,
                        const HeldVersion* held) {
  Target target;
  if (Errno error = ResolveTarget(path, target)) return error;
  UniqueFd folder(Calls().openat(AT_FDCWD, target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (folder.Get() < 0) return errno;
  if (target.throughLinks) {
    if (Attempt refused = CheckKernelViewOfName(path, folder.Get(), target)) return refused;
  }
  WriterLock lock;
  if (Errno error = lock.Take(folder.Get(), target.name)) return error;
  TakenFile taken;
  if (Attempt notTaken = TakeTarget(folder.Get(), target.name, held, taken)) return notTaken;
  if (target.throughLinks) {
    if (Attempt refused = CheckKernelView(path, taken.Exists() ? &taken.status : nullptr)) return refused;
  }
  const std::optional<NewBytes> edit = rewrite(taken.snapshot);
  if (!edit) {
    if (now) *now = taken.snapshot.version;
    return 0;
  }
  if (!lock.Held()) return lock.Refusal();
  if (Errno error = CheckMayReplace(folder.Get(), target.name, taken, edit->bytes)) return error;
  taken.edit = *edit;
  return Replace(folder.Get(), target.name, taken, lock, now);
}

}  // namespace profile
