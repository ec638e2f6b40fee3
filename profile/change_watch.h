// Whether a file may have changed since it was last looked at, told by the kernel instead of asked: a
// directory notification on each folder on the way to the file (the file's own, and those of the links that
// lead to it) signals every change made in them (SIGIO), and a second one every write of a file's bytes there
// (SIGURG), so that while nothing happens a look costs no system call.
//
// The kernel can tell only for changes it makes itself: on local file systems (ext2/3/4, XFS, btrfs, tmpfs,
// F2FS). Elsewhere (network and FUSE file systems, whose changes by other machines or by the FUSE program are
// not reported), where a folder cannot be watched, or where SIGIO or SIGURG already belongs to someone else,
// nothing is watched and every look says "may have changed": the caller stats the file, as it would without
// a watch.
// Not reported either: changes made through a shared memory mapping, and through another hard link of the
// file in a folder that is not watched. A relative path stays in the working directory it was watched from,
// as the program never changes its own (a test that does says so: testing::WorkingFolderChanged).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace profile {

class ChangeWatch {
 public:
  ChangeWatch() = default;
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  ~ChangeWatch();

  // Watches the folders on the way to the file at `path` from now on, anew: what changes there after this
  // call makes the next Unchanged() false. Call it before the file is read.
  void Watch(const std::string& path);

  // True when nothing changed in the watched folders since Watch, Absorb or the last call; false when
  // something did (a name, a file's bytes or attributes, ours too), or when nothing is watched.
  bool Unchanged();

  // Takes everything that happened until now as known: after the caller's own change of the file, whose
  // result it checked itself.
  void Absorb();

  // A mark of the writes made to any file's bytes in the watched folders until now: two equal marks taken
  // at two moments mean nothing there was written in between. nullopt where nothing is watched.
  std::optional<unsigned> WrittenMark() const;

  bool Watching() const { return !folders_.empty(); }

 private:
  void Stop();
  bool Outdated() const;

  std::vector<int> folders_;  // notifying descriptors: of every change, and of writes
  std::string path_;
  unsigned seen_ = 0;   // the count of signals at the last look
  unsigned forks_ = 0;  // the count of forks when the watch began
  unsigned moves_ = 0;  // the count of working-folder changes when the watch began
};

namespace testing {

// The file system kinds the watch trusts, by statfs f_type; a test may change the list and put it back.
std::vector<long>& WatchedFileSystems();

// Tells every watch that the working directory changed, so that its next look says "may have changed" and
// the caller stats the path where it now leads.
void WorkingFolderChanged();

}  // namespace testing

}  // namespace profile
