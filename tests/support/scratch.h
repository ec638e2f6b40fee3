// Shared test support: a scratch folder, byte-exact file access, descriptions of what is on disk, the
// users tests run as, and running the built program.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "profile/file_store.h"
#include "profile/file_store_syscalls.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// The unprivileged user and group that permission tests drop to.
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

// Throws with `what` and errno's text when `ok` is false: for set-up steps that must not fail.
void Require(bool ok, const std::string& what);

// The seed of a test's random choices: QVREG_SEED when set, else a fresh one. Printed, so that a failure
// can be replayed with QVREG_SEED.
unsigned TestSeed();

// ASCII text as UTF-16, for section, key and file names.
std::u16string Wide(std::string_view ascii);

// A fresh folder under the system's temporary folder, open to every user, removed with its contents.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Names of the entries in the folder, sorted.
  std::vector<std::string> Names() const;

 private:
  std::filesystem::path path_;
};

// Makes `folder` the working directory for its own lifetime, so that a relative path such as
// ".\\TOOLS.INI" names the file under test; the previous one comes back afterwards.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::filesystem::path& folder);
  ~WorkingFolder();
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

// Makes the store see a file system that keeps its times in whole seconds: `table`'s fstat and fstatat
// drop the nanoseconds of the times.
void KeepWholeSeconds(profile::testing::Syscalls& table);

// Makes the store see a process that gets no read lease on the file (not its owner, or a file system without
// leases): `table`'s fcntl refuses F_SETLEASE with EACCES, so that the store goes by the file's times alone.
void WithoutLeases(profile::testing::Syscalls& table);

// Sets one of the store's durations for its own lifetime.
class StoreDuration {
 public:
  StoreDuration(std::chrono::milliseconds& setting, std::chrono::milliseconds value)
      : setting_(setting), previous_(setting) {
    setting_ = value;
  }
  ~StoreDuration() { setting_ = previous_; }
  StoreDuration(const StoreDuration&) = delete;
  StoreDuration& operator=(const StoreDuration&) = delete;

 private:
  std::chrono::milliseconds& setting_;
  std::chrono::milliseconds previous_;
};

// How long the store wants a file left alone before a read without a lease takes it.
struct QuietPeriod : StoreDuration {
  explicit QuietPeriod(std::chrono::milliseconds period) : StoreDuration(profile::testing::QuietPeriod(), period) {}
};

// How long the store waits for our other writers and for another program's writing.
struct LockTimeout : StoreDuration {
  explicit LockTimeout(std::chrono::milliseconds timeout) : StoreDuration(profile::testing::LockTimeout(), timeout) {}
};

// Takes our writers' lock on `name` in `folder` as another writer of ours would, until the descriptor it
// returns is closed.
int HoldWriterLock(const std::filesystem::path& folder, const std::string& name = "TOOLS.INI");

// Waits for the start of the next second of the wall clock, with room for the coarse clock that stamps
// files, so that what follows happens within one second.
void StartOfASecond();

// Removes `root` and everything below it, making folders writable first: a test may have taken that away,
// which stops anyone but root.
void RemoveAll(const std::filesystem::path& root);

std::string ReadBytes(const std::filesystem::path& path);
// A document's text with every run of white space as one space, so that a phrase may break across lines.
std::string DocText(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);
// The same, then the permission bits `mode`.
void WriteBytes(const std::filesystem::path& path, const std::string& bytes, mode_t mode);

// A file's bytes before and after a write of one value, holding what a text-mode reader or writer would
// damage: a byte-order mark, CRLF, a lone CR, a NUL byte, no final line break.
inline const std::string kOldFile = [] {
  using namespace std::string_literals;
  return "\xEF\xBB\xBF[Tools]\r\nTitle=Old\r\nPath=C:\\x\rNul=\0!\r\nLast"s;
}();
inline const std::string kNewFile = [] {
  using namespace std::string_literals;
  return "\xEF\xBB\xBF[Tools]\r\nTitle=New value\r\nPath=C:\\x\rNul=\0!\r\nLast"s;
}();

// The path an open descriptor stands for (from /proc/self/fd), or "" when it cannot be told.
inline std::string FdPath(int fd) {
  char path[4096];
  const ssize_t size = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  return size > 0 ? std::string(path, static_cast<std::size_t>(size)) : std::string();
}

// Everything about the entries below `root` that a write could change (not a folder's times, which any
// temporary file changes), one sorted line each, so that a failed comparison shows what differs.
std::string Describe(const std::filesystem::path& root);

// Replaces the file at `path` with what `rewrite` makes of it, starting over while other programs change it,
// four times in all, as the profile calls do: EAGAIN after that.
profile::Errno RewriteFile(const std::string& path, const profile::Rewrite& rewrite,
                           std::optional<profile::FileVersion>* now = nullptr);

// Waits until the file's stamp is settled (profile::IsSettled), so that a test's runs all take the same
// path whatever the load of the machine: a file changed moments ago is racy and has its bytes read again.
void WaitUntilSettled(const std::filesystem::path& path);

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  long peakKib = 0;  // the most memory the process held at once (resident set), in KiB
};

enum class RunAs { Caller, Nobody };

// How a program is started besides its folder.
struct Launch {
  std::vector<std::string> arguments;
  RunAs runAs = RunAs::Caller;
  std::vector<std::pair<int, rlim_t>> limits;  // resource limits (RLIMIT_*) set in the child
  bool outputToClosedPipe = false;             // standard output: a pipe that nobody reads
};

// Runs `program` in `folder`, standard input empty, and collects its outputs (standard output stays empty
// when it goes to a closed pipe).
ProcessResult RunProgram(const std::string& program, const std::filesystem::path& folder, const Launch& launch);
ProcessResult RunProgram(const std::string& program, const std::filesystem::path& folder,
                         const std::vector<std::string>& arguments = {}, RunAs runAs = RunAs::Caller);

}  // namespace testsupport
