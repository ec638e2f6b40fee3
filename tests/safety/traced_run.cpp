#include "traced_run.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "support/run_cases.h"
#include "plausible_errors.h"

namespace safety {

namespace fs = std::filesystem;
using namespace runcases;

std::string MultiWriteBefore() {
  return "; kept as it is\r\n" +
         Ini({{"UV2", {"CDB0=" + kOtherDb, "CDB1=UV4\\B.CDB(\"B\")"}},
              {"C51", {"TDRV0=" + kOtherDrv, "TDRV1=" + kOldDrv, "TDRV2=BIN\\X.dll(\"X\")", "TDRV3=" + kOldDrv,
                       "TDRV4=" + kDrvAccepted}}}) +
         "[Other]\r\nKey=Value\r\n";
}

std::string MultiWriteAfter() {
  return "; kept as it is\r\n" +
         Ini({{"UV2", {"CDB0=" + kOtherDb, "CDB1=UV4\\B.CDB(\"B\")", "CDB2=" + kDb}},
              {"C51", {"TDRV0=" + kOtherDrv, "TDRV1=" + kDrv, "TDRV2=BIN\\X.dll(\"X\")", "TDRV3=", "TDRV4="}}}) +
         "[Other]\r\nKey=Value\r\n";
}

void PlaceFixture(const fs::path& folder, const std::string& bytes) {
  const fs::path file = folder / "TOOLS.INI";
  testsupport::WriteBytes(file, bytes);
  if (setxattr(file.c_str(), "user.origin", "ide", 3, 0) != 0 && errno != ENOTSUP) {
    throw std::runtime_error("setxattr " + file.string());
  }
  testsupport::WaitUntilSettled(file);
}

std::string QvregPath() { return QVREG_EXE; }

namespace {

// strace's quoting of a string (with -x): \\ \" \n \r \t \f \v \xHH and octal \NNN; `text` starts at the quote.
std::string Unquote(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 1; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'x') {
      bytes += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (c >= '0' && c <= '7') {
      std::size_t digits = 1;
      while (digits < 3 && text[i + digits] >= '0' && text[i + digits] <= '7') ++digits;
      bytes += static_cast<char>(std::stoi(std::string(text.substr(i, digits)), nullptr, 8));
      i += digits - 1;
    } else {
      static const std::map<char, char> kNamed = {{'n', '\n'}, {'r', '\r'}, {'t', '\t'}, {'f', '\f'}, {'v', '\v'}};
      bytes += kNamed.count(c) ? kNamed.at(c) : c;
    }
  }
  return bytes;
}

// "1234  openat(AT_FDCWD, ...) = 3" into name, arguments and result; false for lines that are no call.
bool ParseLine(std::string_view line, TracedCall& call) {
  const std::size_t pidEnd = line.find_first_not_of("0123456789");
  if (pidEnd != std::string_view::npos && pidEnd > 0) line.remove_prefix(line.find_first_not_of(' ', pidEnd));
  const std::size_t open = line.find('(');
  const std::size_t equals = line.rfind(" = ");  // strace pads short calls: "close(3)      = 0"
  const std::size_t close = equals == std::string_view::npos ? equals : line.rfind(')', equals);
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  const std::string_view name = line.substr(0, open);
  if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string_view::npos) {
    return false;
  }
  call.name = name;
  call.args = line.substr(open + 1, close - open - 1);
  const std::string_view rest = line.substr(equals + 3);
  call.result = rest.substr(0, rest.find(' '));
  return true;
}

bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }
bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Gives each call its profile call and counts the replacements, keeping what was written to each temp file.
class StepTracker {
 public:
  explicit StepTracker(std::string before) { versions_.push_back(std::move(before)); }

  // A read that makes system calls at all begins with a look at the file by its name: the stat that tells
  // whether it changed. A write begins with the look for links on the way to the file; so does a read's look
  // for a lock file that a killed run left next to it, which the stat of that name follows (`next`).
  void Add(TracedCall& call, const TracedCall* next) {
    const bool statOfFile = call.name == "newfstatat" && StartsWith(call.args, "AT_FDCWD, \"./TOOLS.INI\"") &&
                            (call.args.ends_with(", 0") || call.args.ends_with(", AT_SYMLINK_NOFOLLOW"));
    if (!inWrite_ && statOfFile) step_ = "R" + std::to_string(++reads_);
    const bool readsLock = next && next->name == "newfstatat" && Has(next->args, "\"./.TOOLS.INI.lock\"");
    if (!inWrite_ && call.name == "readlinkat" && StartsWith(call.args, "AT_FDCWD, \"./TOOLS.INI\"") && !readsLock) {
      step_ = "W" + std::to_string(++writes_);
      inWrite_ = true;
      folderFd_ = tempFd_ = "";
    }
    call.step = step_;
    call.inWrite = inWrite_;
    call.renamesBefore = static_cast<int>(versions_.size()) - 1;
    call.versionOnFailure = call.renamesBefore - (looking_ ? 1 : 0);
    if (inWrite_) Follow(call);
  }

  std::vector<std::string> Versions() const { return versions_; }

 private:
  void Follow(const TracedCall& call) {
    const std::string fd = call.args.substr(0, call.args.find(','));
    if (call.name == "openat" && folderFd_.empty() && Has(call.args, "O_DIRECTORY")) folderFd_ = call.result;
    if (call.name == "openat" && Has(call.args, "O_CREAT")) {
      tempFd_ = call.result;
      temp_.clear();
    }
    if (call.name == "write" && fd == tempFd_) {
      temp_ += Unquote(call.args.substr(call.args.find('"'))).substr(0, std::stoul(call.result));
    }
    // Our writers rename their own files among themselves too; a version is a rename onto the file.
    const bool ontoTheFile = Has(call.args, ", \"TOOLS.INI\"");
    if ((call.name == "renameat" || call.name == "renameat2") && call.result == "0" && ontoTheFile) {
      versions_.push_back(temp_);
      exchanged_ = Has(call.args, "RENAME_EXCHANGE");
    }
    // After the exchange the folder is flushed, then what came out is looked at, then removed.
    if (call.name == "fsync" && exchanged_) looking_ = true;
    if (call.name == "unlinkat" && looking_) looking_ = exchanged_ = false;
    if (call.name == "close" && call.args == folderFd_) inWrite_ = looking_ = exchanged_ = false;
  }

  std::vector<std::string> versions_;
  std::string step_;
  int reads_ = 0;
  int writes_ = 0;
  bool inWrite_ = false;
  bool exchanged_ = false;
  bool looking_ = false;
  std::string folderFd_;
  std::string tempFd_;
  std::string temp_;
};

CleanRun ParseTrace(const std::string& trace, const std::string& before) {
  CleanRun run;
  StepTracker tracker(before);
  std::map<std::string, int> counts;
  std::vector<TracedCall> calls;
  for (std::size_t start = 0; start < trace.size();) {
    std::size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    TracedCall call;
    if (ParseLine(std::string_view(trace).substr(start, end - start), call)) {
      call.ordinal = ++counts[call.name];
      calls.push_back(std::move(call));
    }
    start = end + 1;
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    tracker.Add(calls[i], i + 1 < calls.size() ? &calls[i + 1] : nullptr);
    if (!calls[i].step.empty()) run.calls.push_back(calls[i]);
  }
  run.versions = tracker.Versions();
  return run;
}

// Memory and exit calls, and the return from a signal handler: killing there is killing before the next
// call, their number depends on the allocator or on when signals come rather than on the path, and the
// return from a handler has nothing to fail.
bool IsNotFileWork(const std::string& name) {
  return name == "brk" || name == "mmap" || name == "munmap" || name == "mremap" || name == "exit_group" ||
         name == "rt_sigreturn";
}

// The first two errors a call can return (plausible_errors.h): a process per case makes the whole list too
// slow. Calls that cannot fail on our path give none.
std::vector<std::string> PlausibleErrors(const TracedCall& call) {
  const std::string& n = call.name;
  if (n == "getpid" || n == "geteuid" || n == "getegid" || n == "getgroups" || IsNotFileWork(n)) {
    return {};
  }
  Subject subject = Subject::Other;
  if (n == "openat" && Has(call.args, "O_CREAT")) subject = Subject::TempFile;
  if (n == "openat" && Has(call.args, "O_DIRECTORY")) subject = Subject::Folder;
  if ((n == "flistxattr" || n == "fgetxattr") && call.args.ends_with(", 0")) subject = Subject::SizeQuery;
  std::vector<std::string> names;
  for (int error : safety::PlausibleErrors(n, subject)) {
    if (names.size() < 2) names.push_back(strerrorname_np(error));
  }
  return names;
}


// "W2_fsync_2": the second fsync of the second write.
std::vector<std::string> CallNames(const CleanRun& run) {
  std::vector<std::string> names;
  std::map<std::string, int> seen;
  for (const TracedCall& call : run.calls) {
    const std::string key = call.step + "_" + call.name;
    names.push_back(key + "_" + std::to_string(++seen[key]));
  }
  return names;
}

// qvreg under strace. LeakSanitizer refuses to run under ptrace, so a sanitizer build of the program runs
// there without its leak checks (every other check stays on); any other build takes no notice.
testsupport::ProcessResult RunTraced(const fs::path& folder, std::vector<std::string> straceArguments) {
  const char* options = std::getenv("ASAN_OPTIONS");
  straceArguments.insert(straceArguments.begin(), STRACE_EXE);
  straceArguments.insert(straceArguments.begin(),
                         "ASAN_OPTIONS=" + std::string(options != nullptr ? options : "") + ":detect_leaks=0");
  return testsupport::RunProgram("/usr/bin/env", folder, straceArguments);
}

// Why strace cannot trace here (not installed, or tracing refused, as in some containers), or "".
std::string StraceUnavailable() {
  if (std::string_view(STRACE_EXE).empty() || access(STRACE_EXE, X_OK) != 0) return "strace is not installed";
  testsupport::ScratchFolder work;
  const testsupport::ProcessResult probe =
      testsupport::RunProgram(STRACE_EXE, work.Path(), {"-o", "/dev/null", "/bin/true"});
  return probe.status == 0 ? "" : "strace cannot trace here: " + probe.err;
}

CleanRun Record() {
  CleanRun run;
  run.unavailable = StraceUnavailable();
  if (!run.unavailable.empty()) return run;
  try {
    testsupport::ScratchFolder work;
    fs::create_directory(work / "ide");
    // As open as the folders the injected runs take, so that they make the same calls.
    fs::permissions(work / "ide", fs::status(work.Path()).permissions());
    PlaceFixture(work / "ide", MultiWriteBefore());
    const std::string trace = (work / "trace").string();
    const testsupport::ProcessResult result =
        RunTraced(work / "ide", {"-f", "-x", "-s", "16777216", "-o", trace, QVREG_EXE});
    if (result.status != 0) throw std::runtime_error("the clean run ended with " + std::to_string(result.status));
    run = ParseTrace(testsupport::ReadBytes(trace), MultiWriteBefore());
    if (run.versions.back() != testsupport::ReadBytes(work / "ide/TOOLS.INI")) {
      throw std::runtime_error("the recorded writes do not add up to the file on disk");
    }
  } catch (const std::exception& e) {
    run.calls.clear();
    run.versions.clear();
    run.error = e.what();
  }
  return run;
}

}  // namespace

const CleanRun& RecordedRun() {
  static const CleanRun run = Record();
  return run;
}

void PrintTo(const Injection& injection, std::ostream* out) { *out << injection.name; }

std::vector<Injection> KillBeforeEachCall(const CleanRun& run) {
  const std::vector<std::string> names = CallNames(run);
  std::vector<Injection> cases;
  for (std::size_t i = 0; i < run.calls.size(); ++i) {
    if (IsNotFileWork(run.calls[i].name)) continue;
    cases.push_back({names[i], run.calls[i], "signal=SIGKILL"});
  }
  return cases;
}

std::vector<Injection> FailEachCall(const CleanRun& run) {
  const std::vector<std::string> names = CallNames(run);
  std::vector<Injection> cases;
  for (std::size_t i = 0; i < run.calls.size(); ++i) {
    for (const std::string& error : PlausibleErrors(run.calls[i])) {
      cases.push_back({names[i] + "_" + error, run.calls[i], "error=" + error});
    }
  }
  return cases;
}

testsupport::ProcessResult RunInjected(const fs::path& folder, const Injection& injection) {
  const TracedCall& call = injection.call;
  return RunTraced(folder, {"-f", "-o", "/dev/null", "-e", "trace=" + call.name, "-e",
                            "inject=" + call.name + ":" + injection.action + ":when=" + std::to_string(call.ordinal),
                            QVREG_EXE});
}

}  // namespace safety
