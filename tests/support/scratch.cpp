/*
 * Runs programs and inspects files for tests without leaving traces behind. RunProgram ties much
 * of it together: it makes a scratch folder for the outputs, forks, lets ExecChild turn the child
 * into the program, then waits and reads the output files back. Clean-up in RemoveAll and the
 * destructors ignores errors, while reading and writing helpers throw. The functions that take a
 * Syscalls table swap single entries in it, so the store under test sees coarser times or refused
 * leases while the disk stays as it is.
 */
#include "support/scratch.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <random>
#include <sstream>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <mutex>
#include <thread>

#include "profile/file_store.h"

namespace testsupport {

namespace fs = std::filesystem;

void Require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A value that is not a number parses as 0, so QVREG_SEED=abc replays seed 0 instead of drawing a
// fresh one.
unsigned TestSeed() {
  const char* given = std::getenv("QVREG_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::printf("random seed %u (QVREG_SEED=%u replays it)\n", seed, seed);
  return seed;
}

profile::Errno RewriteFile(const std::string& path, const profile::Rewrite& rewrite,
                           std::optional<profile::FileVersion>* now) {
  for (int attempts = 0; attempts < 4; ++attempts) {
    const profile::Attempt attempt = profile::RewriteFileOnce(path, rewrite, now, nullptr);
    // Only an attempt that found the file changed is repeated; success and every other error go
    // back to the caller at once.
    if (!attempt.IsChanged()) return attempt.Error();
  }
  return EAGAIN;
}

// Each char becomes one unit without decoding, so the text must really be ASCII: a UTF-8 sequence
// of two bytes would give two wrong units.
std::u16string Wide(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string Describe(const fs::path& root) {
  std::vector<std::string> lines;
  // A folder the caller may not list (a test may take that away) shows as its own line only.
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
    struct stat s;
    // lstat describes a symbolic link itself, so a dangling link does not fail here and a link's
    // target is not mistaken for the entry.
    Require(lstat(entry.path().c_str(), &s) == 0, "lstat " + entry.path().string());
    std::ostringstream line;
    line << entry.path().lexically_relative(root).string() << " mode=" << std::oct << s.st_mode << std::dec
         << " owner=" << s.st_uid << ":" << s.st_gid << " ino=" << s.st_ino;
    if (!S_ISDIR(s.st_mode)) {
      line << " links=" << s.st_nlink << " size=" << s.st_size << " mtime=" << s.st_mtim.tv_sec << "."
           << s.st_mtim.tv_nsec << " ctime=" << s.st_ctim.tv_sec << "." << s.st_ctim.tv_nsec;
    }
    // ReadBytes throws on a file it cannot open, so an unreadable one is marked instead and the
    // rest of the tree is still described.
    if (S_ISREG(s.st_mode) && access(entry.path().c_str(), R_OK) != 0) {
      line << " bytes=(unreadable)";
    } else if (S_ISREG(s.st_mode)) {
      const std::string bytes = ReadBytes(entry.path());
      line << " bytes=";
      // Unsigned, so that a byte such as 0xEF prints as \xef and not as a negative int. Line
      // breaks and backslashes are escaped too (\xa, \x5c), which keeps the contents on one line.
      for (unsigned char c : bytes.substr(0, 1000)) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
          line << c;
        } else {
          line << "\\x" << std::hex << int{c} << std::dec;
        }
      }
      // The hash covers the whole contents, so a change beyond the first 1000 bytes still alters
      // the line.
      if (bytes.size() > 1000) line << "... hash " << std::hash<std::string>{}(bytes);
    }
    if (S_ISLNK(s.st_mode)) line << " link=" << fs::read_symlink(entry.path()).string();
    lines.push_back(line.str());
  }
  // Directory iteration has no defined order; sorting makes two descriptions of the same tree
  // compare equal.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

ScratchFolder::ScratchFolder() {
  // mkdtemp writes the chosen name over the X's, so it needs a buffer of our own that it may
  // change.
  std::string pattern = (fs::temp_directory_path() / "qvreg-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // mkdtemp creates the folder with mode 0700, which would shut out a program run as
  // RunAs::Nobody.
  chmod(path_.c_str(), 0777);
}

ScratchFolder::~ScratchFolder() { RemoveAll(path_); }

WorkingFolder::WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) {
  fs::current_path(folder);
}

WorkingFolder::~WorkingFolder() {
  // The overload with an error code is used because an exception leaving a destructor would end
  // the test program.
  std::error_code ignored;
  fs::current_path(previous_, ignored);
}

namespace {

void DropNanoseconds(struct stat* status) { status->st_mtim.tv_nsec = status->st_ctim.tv_nsec = 0; }

int FstatInSeconds(int fd, struct stat* status) {
  const int result = fstat(fd, status);
  DropNanoseconds(status);
  return result;
}

int FstatatInSeconds(int folder, const char* name, struct stat* status, int flags) {
  const int result = fstatat(folder, name, status, flags);
  DropNanoseconds(status);
  return result;
}

}  // namespace

void KeepWholeSeconds(profile::testing::Syscalls& table) {
  table.fstat = FstatInSeconds;
  table.fstatat = FstatatInSeconds;
}

void WithoutLeases(profile::testing::Syscalls& table) {
  table.fcntl = [](int fd, int command, int argument) {
    // Releasing a lease and all other commands still reach the real fcntl; only taking a lease is
    // refused.
    if (command != F_SETLEASE || argument == F_UNLCK) return fcntl(fd, command, argument);
    errno = EACCES;
    return -1;
  };
}

int HoldWriterLock(const fs::path& folder, const std::string& name) {
  const fs::path lock = folder / ("." + name + ".lock");
  // The default name gives ".TOOLS.INI.lock". An flock lock belongs to this open of the file, so
  // it also holds off a lock taken through another open in the same process.
  const int fd = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  Require(fd >= 0 && flock(fd, LOCK_EX) == 0, "lock " + lock.string());
  return fd;
}

void StartOfASecond() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // At 0.3 s into a second this sleeps 0.72 s and wakes about 20 ms into the next one.
  std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec + 20'000'000));
}

void RemoveAll(const fs::path& root) {
  std::error_code ignored;
  chmod(root.c_str(), 0700);
  for (auto entry = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ignored);
       entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
    // The chmod comes before the increment that descends into the folder, so the iterator can list
    // it. Links are left out because chmod follows them and would change a folder outside the
    // tree.
    if (entry->is_directory(ignored) && !entry->is_symlink(ignored)) chmod(entry->path().c_str(), 0700);
  }
  fs::remove_all(root, ignored);
}

std::vector<std::string> ScratchFolder::Names() const {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string DocText(const fs::path& path) {
  std::string text;
  for (const char c : ReadBytes(path)) {
    // Leading white space vanishes because the text is still empty, while a trailing run stays as
    // one space: "\n a \t b\n" becomes "a b ".
    const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!blank) text += c;
    else if (!text.empty() && text.back() != ' ') text += ' ';
  }
  return text;
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

void WriteBytes(const fs::path& path, const std::string& bytes, mode_t mode) {
  WriteBytes(path, bytes);
  // The mode is set after the write, so one without write permission does not stop the write, and
  // the umask does not trim it.
  Require(chmod(path.c_str(), mode) == 0, "chmod " + path.string());
}

void WaitUntilSettled(const fs::path& path) {
  for (;;) {
    timespec now;
    // The clock is read before the stat, so takenNs is not later than the moment the stamp was
    // taken.
    clock_gettime(CLOCK_REALTIME, &now);
    profile::FileVersion version;
    if (profile::StatFile(path.string(), version.stamp) != 0) throw std::runtime_error("cannot stat " + path.string());
    version.takenNs = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    if (profile::IsSettled(version)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

// Runs in the forked child and must leave by exec or _exit: a plain exit would flush stdio buffers
// copied from the parent a second time. Status 126 means that set-up failed, 127 that the exec
// did.
[[noreturn]] void ExecChild(const std::string& program, const fs::path& folder, const Launch& launch, int outFd,
                            int errFd) {
  const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0 || dup2(nullFd, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(126);
  // The program starts with the standard three alone, whatever the test runner left open.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) _exit(126);
  if (chdir(folder.c_str()) != 0) _exit(126);
  // Signals ignored by the test runner would stay ignored across exec.
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
  for (const auto& [resource, value] : launch.limits) {
    // Soft and hard limit are the same, so an unprivileged program cannot raise its own limit
    // again.
    const rlimit limit{value, value};
    if (setrlimit(resource, &limit) != 0) _exit(126);
  }
  // The user ID goes last, because without root's privileges the process could no longer change
  // its groups.
  if (launch.runAs == RunAs::Nobody &&
      (setgroups(0, nullptr) != 0 || setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
       setresuid(kNobody, kNobody, kNobody) != 0)) {
    _exit(126);
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : launch.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

}  // namespace

ProcessResult RunProgram(const std::string& program, const fs::path& folder, const Launch& launch) {
  // Runs started from several threads at once: a copy of the program still open for writing while another
  // thread forks would stay open in that child, and the exec of the copy would fail (ETXTBSY).
  static std::mutex forking;
  // Held from before the copy is made until the fork is done, then released so that the programs
  // themselves run side by side.
  std::unique_lock<std::mutex> forkingNow(forking);
  ScratchFolder outputs;
  std::string runnable = program;
  if (launch.runAs == RunAs::Nobody) {
    // The build folder may lie where an unprivileged user cannot reach, such as a private home.
    runnable = (outputs / "program").string();
    fs::copy_file(program, runnable);
    chmod(runnable.c_str(), 0755);
  }
  int outFd = -1;
  if (launch.outputToClosedPipe) {
    int ends[2];
    Require(pipe2(ends, O_CLOEXEC) == 0, "pipe");
    // With the only reading end closed, the program's first write to standard output raises
    // SIGPIPE, or fails with EPIPE if it ignores the signal.
    close(ends[0]);
    outFd = ends[1];
  } else {
    outFd = open((outputs / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  int errFd = open((outputs / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t child = fork();
  if (child == 0) ExecChild(runnable, folder, launch, outFd, errFd);
  forkingNow.unlock();
  close(outFd);
  close(errFd);
  int wstatus = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, where getrusage would mix in other children that
  // have been waited for.
  wait4(child, &wstatus, 0, &usage);
  ProcessResult result;
  // A program killed by SIGKILL (9) gives 137, the way a shell reports it.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.peakKib = usage.ru_maxrss;
  if (!launch.outputToClosedPipe) result.out = ReadBytes(outputs / "out");
  result.err = ReadBytes(outputs / "err");
  return result;
}

ProcessResult RunProgram(const std::string& program, const fs::path& folder,
                         const std::vector<std::string>& arguments, RunAs runAs) {
  return RunProgram(program, folder, Launch{arguments, runAs, {}, false});
}

}  // namespace testsupport
