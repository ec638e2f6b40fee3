// The run's rollback journal for the registry file. Windows' own profile writer rewrites the whole file in
// place, so a run killed in the middle of a write (an installer cancelled, the power gone) leaves the file
// cut, and a later run would take the remains for the whole. Under the run's turn:
//   1. RunJournal() puts back what a killed run left (below), before the run reads anything;
//   2. before each write, BeforeWrite() reads the file as it is and keeps it, with the write about to be
//      made, in TOOLS.INI.qvreg-journal: written to TOOLS.INI.qvreg-journal.new, flushed, and moved onto the
//      journal's name with write-through, so that the journal is always whole or not there;
//   3. the write itself (the system's WritePrivateProfileStringW);
//   4. ~RunJournal() removes the journal when the run ends, however it ended.
// A run that finds a journal makes the journaled write again on a copy of the kept bytes in the temporary
// folder. A file that is a prefix of the kept bytes or of that copy's (a cut rewrite, the empty file
// included) is a version the killed run passed through or was writing: the kept bytes go back in its place
// (for a file that did not exist, it is removed). Anything else is another program's save made since, and
// stays. Elsewhere the engine never leaves a partial file, and the journal does nothing.
#pragma once

#include <windows.h>

class RunJournal {
 public:
  explicit RunJournal(LPCWSTR registryPath);
  ~RunJournal();
  RunJournal(const RunJournal&) = delete;
  RunJournal& operator=(const RunJournal&) = delete;

  // False when a killed run's journal was found and could not be put back or removed: the run must not go
  // on, and the journal stays for the next one.
  bool Ready() const { return ready_; }

  // Step 2, as toolreg's beforeEachWrite: false when the journal could not be written (a folder we may not
  // write, for one), and the write must not be made.
  static bool BeforeWrite(LPCWSTR registryPath, LPCWSTR section, LPCWSTR key, LPCWSTR value);

 private:
  [[maybe_unused]] LPCWSTR registryPath_;  // unused where the journal does nothing
  bool ready_ = true;
};
