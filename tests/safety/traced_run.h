// The built qvreg run under strace: a clean run recorded call by call, and runs in which one recorded call
// is made to fail or to kill the process. Cases come from the recording, so a call added to the program's
// path is covered without anyone listing it.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace safety {

// A TOOLS.INI that makes one run write four times: a database entry appended, a driver replaced and two
// later drivers emptied, between entries of other vendors that must survive every fault.
std::string MultiWriteBefore();
// What the run must leave of it.
std::string MultiWriteAfter();

// Writes the fixture into `folder`, with a user attribute that each rewrite has to carry over.
void PlaceFixture(const std::filesystem::path& folder, const std::string& bytes);

// One system call of the recorded run.
struct TracedCall {
  std::string name;    // as strace names it: "openat", "pread64", ...
  std::string args;    // the text between the parentheses
  std::string result;  // "0", "-1", "3", ...
  int ordinal = 0;     // which call of this name it is in the process, from 1: strace's when=
  std::string step;    // the profile call it belongs to: "R1", "W2", ...; empty during start-up
  bool inWrite = false;
  int renamesBefore = 0;  // TOOLS.INI replacements completed before this call
  // The version a failure of this call must leave: renamesBefore, but one less while the write looks at what
  // its exchange brought out, which it puts back when it cannot tell.
  int versionOnFailure = 0;
};

struct CleanRun {
  std::vector<TracedCall> calls;      // from the first profile call to the exit
  std::vector<std::string> versions;  // TOOLS.INI after 0, 1, 2 ... writes, as the run wrote them
  std::string unavailable;            // why strace cannot be used on this machine; empty when it can
  std::string error;                  // why recording failed; empty when it worked
};

// qvreg run once under strace on the fixture: its calls and the bytes of every version. Recorded on first
// use, once per process.
const CleanRun& RecordedRun();

// One run with a fault: before call `call`, `action` ("signal=SIGKILL", "error=EIO", ...).
struct Injection {
  std::string name;
  TracedCall call;
  std::string action;
};

// Test output names the case, not its bytes.
void PrintTo(const Injection& injection, std::ostream* out);

std::vector<Injection> KillBeforeEachCall(const CleanRun& run);
// Each error that the call can really return, for every call of a profile call that can fail.
std::vector<Injection> FailEachCall(const CleanRun& run);

// The injected run of qvreg in `folder`.
testsupport::ProcessResult RunInjected(const std::filesystem::path& folder, const Injection& injection);

std::string QvregPath();

}  // namespace safety
