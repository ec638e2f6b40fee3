// Reads and replaces whole files with plain POSIX calls. Invariant: the target changes only by one rename of
// a complete, flushed temporary file from its own folder, made under our writers' lock, after the target was
// seen to be still the version the new bytes were made from, while nobody had opened it for writing since;
// every failure before that rename removes the temporary file and leaves the target as it was.
#include "profile/file_store.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2 and RENAME_NOREPLACE
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "profile/store_posix.h"
#include "profile/write_all.h"

namespace profile {

namespace {

using namespace posix;

constexpr int kMaxReads = 4;       // one read and 3 re-reads of a file that keeps changing
constexpr int kMaxAttempts = 4;    // one write and 3 more when the file changed before our rename
constexpr int kMaxTempNames = 16;  // random names collide only when someone plants them
constexpr int kMaxPutBacks = 3;    // late saves into the file we replaced, one after the other
constexpr std::size_t kEditRoom = 64 * 1024;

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

Errno CheckReadable(const struct stat& status) {
  if (Errno error = KindError(status)) return error;
  return status.st_size > kMaxFileSize ? EFBIG : 0;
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

// The file as taken under the lock (the one the new bytes are made from). `status` and `fd` are set only when
// it exists; the descriptor stays open to copy the file's attributes, to watch for writers and to check its
// bytes again before the rename. `digest` is set when the version is racy and no lease watches for writers:
// its stamp alone could not tell a change before the rename.
struct TakenFile {
  Snapshot snapshot;
  struct stat status = {};
  UniqueFd fd;
  WriterWatch watch;  // on fd, whose closing ends the lease
  std::optional<std::uint64_t> digest;
  bool ours = false;  // the caller's own version, which its mode does not refuse
};

// Compares the open file with the held bytes, which it has under the same stamp. Equal only when every byte
// is the same and the file did not change while it was read.
Attempt CompareHeld(int fd, const HeldVersion& held, TakenFile& current) {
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
  if (Calls().fstat(fd, &after) != 0) return errno;
  if (!same || offset != held.bytes.size() || StampOf(after) != held.version.stamp) return kChanged;
  current.snapshot.state = FileState::SameAsHeld;
  current.snapshot.version = {held.version.stamp, takenNs};
  if (!current.watch.Watching()) current.digest = digest.Value();
  return 0;
}

Attempt TakeHeld(int fd, const HeldVersion& held, TakenFile& current) {
  if (StampOf(current.status) != held.version.stamp) return kChanged;
  current.ours = held.ours;
  // No writer can come now; the caller may know that none came since it took its version.
  const bool vouched = current.watch.Watching() && held.stillAsTaken && held.stillAsTaken();
  if (!IsSettled(held.version) && !vouched) return CompareHeld(fd, held, current);
  current.snapshot.state = FileState::SameAsHeld;
  current.snapshot.version = held.version;
  return 0;
}

Attempt TakeTarget(int folder, const std::string& name, const HeldVersion* held, TakenFile& current) {
  const int fd = Calls().openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0 && errno == ENOENT) return held ? kChanged : 0;
  if (fd < 0) return errno == ELOOP ? kChanged : errno;  // ELOOP: the name became a link after we resolved it
  current.fd.Reset(fd);
  if (Calls().fstat(fd, &current.status) != 0) return errno;
  if (Errno error = CheckReadable(current.status)) return error;
  if (held) {
    if (Errno error = current.watch.Start(fd)) return error;
    if (Calls().fstat(fd, &current.status) != 0) return errno;  // as it is once its writers are done
    return TakeHeld(fd, *held, current);
  }
  if (Errno error = ReadFinished(fd, current.snapshot, current.status, current.watch)) return error;
  if (!IsSettled(current.snapshot.version) && !current.watch.Watching()) {
    Digest digest;
    digest.Add(current.snapshot.bytes);
    current.digest = digest.Value();
  }
  return 0;
}

// Through links, the kernel's view of `path` must be ours before anything is made in the folder, and again
// once the file is taken under the lock. A name that became a link since is not taken (ELOOP: kChanged).
Attempt CheckKernelViewOfName(const std::string& path, int folder, const Target& target) {
  if (!target.throughLinks) return 0;
  struct stat status;
  if (Calls().fstatat(folder, target.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return CheckKernelView(path, &status);
  }
  return errno == ENOENT ? CheckKernelView(path, nullptr) : errno;
}

// The rename only needs a writable folder, so these checks keep what an in-place writer would respect.
Errno CheckPolicy(int folder, const std::string& name, const TakenFile& current) {
  if (current.ours) return 0;
  if (Calls().faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  // Root passes every access check, but a file without any write bit is still meant to stay as it is.
  return geteuid() != 0 || (current.status.st_mode & 0222) != 0 ? 0 : EACCES;
}

Errno RandomSuffix(std::string& suffix) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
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
    if (!name_.empty()) Calls().unlinkat(folder_, name_.c_str(), 0);  // already failing: nothing to add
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
      const int fd = Calls().openat(folder_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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
    return Calls().close(fd_.Release()) == 0 ? 0 : errno;
  }

 private:
  int folder_;
  std::string name_;
  UniqueFd fd_;
};

// Fills the temporary file completely and flushes it. A failed fsync is never retried: the kernel may
// have dropped the dirty pages already, so a second fsync could succeed without the data.
Errno FillTemp(const TakenFile& current, std::string_view bytes, TempFile& temp, struct stat& written) {
  if (current.snapshot.state != FileState::Missing) {
    if (Errno error = CopyMetadata(current.fd.Get(), current.status, temp.Fd())) return error;
  }
  const int fd = temp.Fd();
  if (!WriteAll(bytes, Uninterrupted([fd](const char* piece, std::size_t size) { return Calls().write(fd, piece, size); }))) {
    return errno;
  }
  if (Calls().fsync(temp.Fd()) != 0) return errno;
  if (Calls().fstat(temp.Fd(), &written) != 0) return errno;
  return temp.Close();
}

// Writers that do not take our lock may have replaced or rewritten the file since we took it, or be about
// to. Under a lease nobody can have written it without opening it for writing, which broke the lease.
// Without one, a racy stamp cannot show a rewrite at the same size, so then the bytes are read again.
Attempt CheckUnchanged(int folder, const std::string& name, const TakenFile& current) {
  struct stat status;
  if (Calls().fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return errno;
    return current.snapshot.state == FileState::Missing ? 0 : kChanged;
  }
  if (current.snapshot.state == FileState::Missing || StampOf(status) != current.snapshot.version.stamp) {
    return kChanged;
  }
  if (current.watch.Watching()) return current.watch.WriterCame() ? kChanged : 0;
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

// Where a file system can neither refuse an existing name in the rename (RENAME_NOREPLACE) nor link (FAT-like
// file systems through FUSE), the name is checked under our lock and then renamed onto: another program that
// creates the file in between loses it.
Attempt PublishByCheckedRename(int folder, const std::string& temp, const std::string& name) {
  struct stat status;
  if (Calls().fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return kChanged;
  if (errno != ENOENT) return errno;
  return Calls().renameat(folder, temp.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
}

// A new file must not overwrite one that appeared meanwhile. File systems without RENAME_NOREPLACE get
// link + unlink, which refuses an existing name just the same.
Attempt PublishNew(int folder, const std::string& temp, const std::string& name) {
  if (Calls().renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return kChanged;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (Calls().linkat(folder, temp.c_str(), folder, name.c_str(), 0) != 0) {
    if (errno == EEXIST) return kChanged;
    return errno == EPERM || errno == ENOTSUP ? PublishByCheckedRename(folder, temp, name) : errno;
  }
  // The file is published either way; a temporary name left behind is removed by the next run.
  Calls().unlinkat(folder, temp.c_str(), 0);
  return 0;
}

Errno PublishOver(int folder, const std::string& temp, const std::string& name) {
  return Calls().renameat(folder, temp.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
}

Attempt Publish(int folder, const std::string& name, const TakenFile& current, TempFile& temp,
              const struct stat& written) {
  const Attempt error = current.snapshot.state == FileState::Missing ? PublishNew(folder, temp.Name(), name)
                                                                   : PublishOver(folder, temp.Name(), name);
  // On NFS a rename can report an error although it happened.
  if (error == kChanged || (error && NameHolds(folder, name, written) != 0)) return error;
  temp.Published();
  return 0;
}

// Some file systems cannot flush a folder and say EINVAL; any other error means the rename may not
// survive a power loss, although the new file is already in place.
Errno FlushFolder(int folder) { return Calls().fsync(folder) == 0 || errno == EINVAL ? 0 : errno; }

// The version now at `name` when it is provably the file we renamed there, untouched since: the same inode
// with the size and modification time it had before the rename, which changed only its change time. A
// change within the same time step hides from this, so the version is taken as of the moment before the
// rename and stays racy until a later look at its bytes.
std::optional<FileVersion> PublishedVersion(int folder, const std::string& name, const struct stat& written,
                                            std::int64_t renamedNs) {
  struct stat status;
  if (Calls().fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  const bool untouched = SameFile(status, written) && status.st_size == written.st_size &&
                         Nanoseconds(status.st_mtim) == Nanoseconds(written.st_mtim);
  if (!untouched) return std::nullopt;
  return FileVersion{StampOf(status), renamedNs};
}

Attempt Replace(int folder, const std::string& name, const TakenFile& current, std::string_view bytes,
              std::optional<FileVersion>& published) {
  TempFile temp(folder);
  if (Errno error = temp.Create(name, current.snapshot.state == FileState::Missing ? 0666 : 0600)) return error;
  struct stat written;
  if (Errno error = FillTemp(current, bytes, temp, written)) return error;
  if (Errno error = CheckUnchanged(folder, name, current)) return error;
  const std::int64_t renamedNs = WallClockNs();
  if (Errno error = Publish(folder, name, current, temp, written)) return error;
  if (Errno error = FlushFolder(folder)) return error;
  // The write is done: what follows can only cost the caller its kept version, never the success.
  published = PublishedVersion(folder, name, written, renamedNs);
  return 0;
}

// Whether a program that opened the file we replaced before our rename wrote into it after our last look:
// a save that, with the file's name gone, nobody would ever see. Another name of the file keeps it in sight.
bool SavedIntoReplaced(const TakenFile& replaced) {
  if (replaced.snapshot.state == FileState::Missing) return false;
  struct stat status;
  if (Calls().fstat(replaced.fd.Get(), &status) != 0 || status.st_nlink > 0) return false;
  if (replaced.watch.Watching()) return replaced.watch.WriterCame();
  // The rename changed its change time; a save changes the rest.
  return status.st_size != replaced.snapshot.version.stamp.size ||
         Nanoseconds(status.st_mtim) != replaced.snapshot.version.stamp.modifiedNs;
}

// Puts the save that another program made into the file we replaced in place of ours, once it is done, and
// has the caller start over from it (kChanged). When that program only opened the file, ours stands (0). A
// save into the file we put back is handled the same way, a few times at most.
Attempt PutBackLateSave(int folder, const std::string& name, TakenFile& replaced, std::string_view ours,
                      const std::optional<FileVersion>& published, int round) {
  replaced.watch.Stop();  // the writer waits for us
  Snapshot late;
  struct stat status;
  WriterWatch lateWatch;
  const Errno readError = ReadFinished(replaced.fd.Get(), late, status, lateWatch);
  lateWatch.Stop();
  if (readError) return readError;
  const FileStamp& before = replaced.snapshot.version.stamp;
  if (late.bytes.size() == static_cast<std::size_t>(before.size) && late.version.stamp.modifiedNs == before.modifiedNs) {
    return 0;
  }
  if (!published) return kChanged;  // ours may be gone already: the caller reads whatever is there now
  TakenFile next;
  const HeldVersion held{*published, ours, true};
  if (Errno error = TakeTarget(folder, name, &held, next)) return error;
  std::optional<FileVersion> again;
  if (Errno error = Replace(folder, name, next, late.bytes, again)) return error;
  if (round < kMaxPutBacks && SavedIntoReplaced(next)) {
    return PutBackLateSave(folder, name, next, late.bytes, again, round + 1);
  }
  return kChanged;
}

Attempt ReplaceAndKeepLateSaves(int folder, const std::string& name, TakenFile& current, const std::string& bytes,
                              std::optional<FileVersion>* now) {
  std::optional<FileVersion> published;
  if (Errno error = Replace(folder, name, current, bytes, published)) return error;
  Attempt error = 0;
  if (SavedIntoReplaced(current)) error = PutBackLateSave(folder, name, current, bytes, published, 1);
  if (!error && now) *now = published;
  return error;
}

}  // namespace

Errno StatFile(const std::string& path, FileStamp& stamp) {
  struct stat status;
  if (Calls().fstatat(AT_FDCWD, path.c_str(), &status, 0) != 0) return errno;
  stamp = StampOf(status);
  return 0;
}

Errno ReadSnapshot(const std::string& path, Snapshot& snapshot) {
  snapshot = Snapshot{};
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
  if (Errno error = CheckKernelViewOfName(path, folder.Get(), target)) return error;
  WriterLock lock;
  if (Errno error = lock.Take(folder.Get(), target.name)) return error;
  if (lock.Held()) RemoveLeftovers(folder.Get(), target.name);
  TakenFile current;
  if (Errno error = TakeTarget(folder.Get(), target.name, held, current)) return error;
  const bool exists = current.snapshot.state != FileState::Missing;
  if (target.throughLinks) {
    if (Errno error = CheckKernelView(path, exists ? &current.status : nullptr)) return error;
  }
  const std::string* bytes = rewrite(current.snapshot);
  if (!bytes) {
    if (now) *now = current.snapshot.version;
    return 0;
  }
  if (!lock.Held()) return lock.Refusal();
  if (exists) {
    if (Errno error = CheckPolicy(folder.Get(), target.name, current)) return error;
  }
  if (static_cast<std::int64_t>(bytes->size()) > kMaxFileSize) return EFBIG;
  return ReplaceAndKeepLateSaves(folder.Get(), target.name, current, *bytes, now);
}

Errno RetryWhileChanged(const std::function<Attempt()>& attempt) {
  for (int tries = 0; tries < kMaxAttempts; ++tries) {
    const Attempt error = attempt();
    if (error != kChanged) return error;
  }
  return EAGAIN;
}

}  // namespace profile
