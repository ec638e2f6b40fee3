// Reading and replacing a whole file on a POSIX file system, never exposing a partial text and never
// publishing over another program's save.
//
// A write, from the profile call down (file_store_posix.cpp unless named):
//  1. WritePrivateProfileStringW   the file found under its spelling, loaded   platform/profile_posix.cpp
//  2. KeptDocument::Write          the edit made on the kept document, tried again while the file changes
//                                                                              profile/kept_document.cpp
//  3. RewriteFileOnce              one attempt, in the steps below
//  4. ResolveTarget                the name really written, through links       folder_posix.cpp
//  5. WriterLock::Take             our writers take turns on that name (an flock on a lock file that only its
//                                  holder removes); the holder sweeps what a killed run left (Sweep)
//                                                                              folder_posix.cpp
//  6. TakeTarget                   the file as it is now, under a read lease where the file system's leases
//                                  see every writer: read, or proved to be the version the caller holds
//                                  (same stamp; same bytes if racy)
//  7. rewrite(current)             the caller's edit of it; nothing more happens when it changes nothing
//  8. CheckMayReplace              what an in-place writer would respect: write permission, size
//  9. Replace                      a temporary file beside it: metadata (file_metadata_posix.cpp), bytes,
//                                  fsync, close, named after itself and the file it replaces; then
//                                  PublishOver: a look that the name still holds the file of step 6, unwritten
//                                  since (the lease unbroken, or the same bytes); the exchange of the two
//                                  (RENAME_EXCHANGE); the folder flushed; the same look at what came out.
//                                  Anything else is another program's save: PutBack exchanges it back in, and
//                                  the result is Changed. Where the file system cannot exchange, the look
//                                  before a plain rename is the only one, and a save into the replaced file
//                                  after it fails the write (EAGAIN). A new file takes the name only where none
//                                  is there yet (PublishNew).
// A failure before the exchange leaves the file as it was; the one failure after it that leaves the new file
// in place is an error from flushing the folder. A run killed on the way leaves at most its lock file and
// temporary files, whose names say what they can be: the next holder of the lock removes those it can prove
// are ours, and puts back a save that our exchange brought out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace profile {

// What identifies one version of a file cheaply: one stat.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// One version of a file: its stamp, and the moment (wall clock) its bytes were taken: read, or, for a file
// we wrote, renamed into place.
struct FileVersion {
  FileStamp stamp;
  std::int64_t takenNs = 0;
};

// Whether every later change of the file must give it another stamp. File systems keep times in steps (one
// clock tick; a second or two on some), so a file changed in the same step as the one that gave it its
// stamp can keep that stamp at the same size. A stamp whose times are not at least a step older than the
// moment the bytes were taken is therefore racy: only the bytes can tell its version from a later one.
bool IsSettled(const FileVersion& version);

enum class FileState {
  Missing,     // no file: no bytes
  BytesRead,   // the bytes are the file's
  SameAsHeld,  // the file is the version the caller holds; its bytes were not read
};

// A file as taken at one moment.
struct Snapshot {
  FileState state = FileState::Missing;
  FileVersion version;
  std::string bytes;
};

// The version of the file that the caller holds, and its bytes.
struct HeldVersion {
  FileVersion version;
  std::string_view bytes;
};

// errno-style result: 0 on success, else the errno that stopped the operation.
using Errno = int;

// The result of one attempt at a file that other programs may change meanwhile: done, an errno, or
// Changed: the file is not the version the attempt was made from, nothing of it was changed, and the
// caller starts over from what is there now. False only when done.
class [[nodiscard]] Attempt {
 public:
  constexpr Attempt(Errno error = 0) : error_(error) {}
  static constexpr Attempt Changed() {
    Attempt changed;
    changed.changed_ = true;
    return changed;
  }

  bool IsChanged() const { return changed_; }
  Errno Error() const { return error_; }
  explicit operator bool() const { return changed_ || error_ != 0; }
  bool operator==(const Attempt&) const = default;

 private:
  Errno error_ = 0;
  bool changed_ = false;
};

// Largest file we read or write; anything bigger is refused with EFBIG.
inline constexpr std::int64_t kMaxFileSize = 256ll << 20;

// Stats `path` (following links). 0 and the stamp, ENOENT when it is missing, or the error.
Errno StatFile(const std::string& path, FileStamp& stamp);

// Reads the whole file at `path` (following links). A missing file (ENOENT, or ENOTDIR on the way) gives 0
// with state Missing. Where a run of ours left its lock file next to the file (it was killed while it held
// the lock), the read first takes that lock and sweeps what the run left, as a write would; where it cannot,
// it reads all the same. Fails with EISDIR/EINVAL for anything that is not a regular file, EFBIG above
// kMaxFileSize, EAGAIN when the file kept changing while it was read or another program kept it open for
// writing for a minute, or the errno of the failing call. Never blocks on a FIFO. Takes no lock: a
// rename-replace leaves the old or the new file, never a mix.
//
// A program that saves in place (truncate, then write) leaves the file empty or half-written for a moment.
// So the read waits while another program has the file open for writing, as a read lease shows; where no
// lease can be had (not the file's owner, a file system whose leases do not see every writer: FUSE, network
// and layered file systems) it takes only a file that has been left alone for a second (plus the file
// system's time step), and waits for that.
Errno ReadSnapshot(const std::string& path, Snapshot& snapshot);

// The name under which the file at `path` is found as Windows finds it: `path` itself when something has
// that name, else the one entry of its folder whose name differs from it only in the case of ASCII letters,
// else `path` (a new file gets the exact name). ENOTUNIQ when several entries differ only so: guessing
// could edit the wrong file. Any failure to look up the name or list the folder is returned, never taken
// for "no other spelling".
Errno FindSpelling(const std::string& path, std::string& found);

// Whether something has the name `path` itself (a link counts, wherever it points), or the error of looking.
Errno NameExists(const std::string& path, bool& exists);

// The bytes a rewrite makes of the bytes it was given, as one splice of them: the bytes given are
// bytes[0, at) + replaced + bytes[at + inserted, end). So a write can compare the file with the bytes it
// was given, piece by piece, though the rewrite took them to make its own.
struct NewBytes {
  std::string_view bytes;
  std::size_t at = 0;
  std::size_t inserted = 0;
  std::string_view replaced;

  // All of `bytes` in place of all of `given`.
  static NewBytes Replacing(std::string_view given, std::string_view bytes) {
    return {bytes, 0, bytes.size(), given};
  }
};

// Decides the new bytes from the file as taken under the lock; may take its bytes. Returns nullopt when
// nothing is to change, else bytes (and what they replace) that stay valid and unchanged until the rewrite
// returns.
using Rewrite = std::function<std::optional<NewBytes>(Snapshot& current)>;

// Replaces the file at `path` (the final target when it is a symlink, which stays a link) with the bytes
// that `rewrite` makes of it, in the order above. Waits up to a minute for our other writers, and for
// another program that has the file open for writing. Writes only where the kernel itself would take `path`
// for this process: a link that it refuses to follow (protected symlinks in a world-writable sticky
// folder, a nosymfollow mount) gives its error (EACCES, ELOOP), also when it dangles.
//
// With `held`, the file is not read: `rewrite` is called with state SameAsHeld when the file under the lock
// is that version; otherwise the result is Changed and `rewrite` is not called. Without `held` the file is
// read.
//
// When `rewrite` returns nullopt nothing on disk is touched, and nothing is checked beyond the read: a
// write that changes nothing succeeds on a read-only file or in a folder it may not write too. Otherwise the
// new file is published only when the old one may be written (EACCES for a file without write permission,
// also for root; EPERM when its owner, group, mode, ACL, extended
// attributes or inode flags do not come out the same on the new file, or for an append-only or immutable
// folder), and only over the version `rewrite` was given (Changed otherwise).
//
// On success `now` receives the version on disk when it provably holds the bytes `rewrite` returned (or
// was given, when it returned nullopt), and nullopt when another program may have changed the file since
// (it then must be read again). On failure the result is the errno: EISDIR/EINVAL for a file that is not
// regular, ELOOP for a chain of links that does not end, EFBIG above kMaxFileSize, EAGAIN when our other
// writers held the lock, or another program the file, for a minute, EBUSY for a file mounted on its name (a
// bind mount: it cannot be replaced, and writing it in place could leave it half-written). A file with
// several hard links is replaced, so `path` gets the new bytes and the other names keep the old ones. A new
// file gets mode 0666 less the umask, and is always readable and writable by the user who made it.
Attempt RewriteFileOnce(const std::string& path, const Rewrite& rewrite, std::optional<FileVersion>* now,
                        const HeldVersion* held);

}  // namespace profile
