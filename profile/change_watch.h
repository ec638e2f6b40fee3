// Whether a file may have changed since it was last looked at, told by the kernel instead of asked: an
// inotify watch on the file and on the folders that lead to it reports every change, and a signal marks
// that a report is waiting, so that while nothing happens a look costs no system call.
//
// The kernel can tell only for changes it makes itself: on local file systems (ext2/3/4, XFS, btrfs,
// tmpfs, F2FS). Elsewhere (network and FUSE file systems, whose changes by other machines or by the FUSE
// program are not reported), with inotify unavailable or out of watches, or where SIGIO already belongs to
// someone else, a watch is not kept and every look says Unknown: the caller stats the file, as it would
// without a watch. Changes made through a shared memory mapping are never reported.
#pragma once

#include <string>
#include <vector>

namespace profile {

class ChangeWatch {
 public:
  enum class Since {
    Nothing,   // no report about the file or the way to it: it is as it was
    Unknown,   // its name, its attributes or a link on the way changed, or there is no watch: stat it
    Content,   // its bytes were written (also at the same size within a tick of the file system's clock)
  };

  ChangeWatch() = default;
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  ~ChangeWatch();

  // Watches the file at `path` from now on: what changes after this call is reported by the next Changes().
  // Call it before the file is read, and again whenever the file may have been replaced (after a write).
  // Watching nothing where the kernel cannot tell (see above).
  void Watch(const std::string& path);

  // What was reported since the last call, or since Watch. Unknown when nothing is watched.
  Since Changes();

  // Lets go of the watch; Changes() says Unknown until the next Watch.
  void Stop();

  bool Watching() const { return fd_ >= 0; }

 private:
  struct Watched {
    int descriptor;
    std::string name;  // the entry of a folder that matters; empty for the file itself
  };

  bool AddWatches(const std::string& path);
  Since Classify(const char* events, long size) const;

  int fd_ = -1;
  unsigned seen_ = 0;  // the count of signals at the last look
  std::string path_;
  std::vector<Watched> watched_;
};

namespace testing {

// The file system kinds the watch trusts, by statfs f_type; a test may add its own and put the list back.
std::vector<long>& WatchedFileSystems();

}  // namespace testing

}  // namespace profile
