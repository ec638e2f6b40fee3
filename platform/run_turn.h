// A run's turn at the registry file. Windows' own profile writer rewrites the whole file in place with
// nothing between processes, so two of our runs at once there would each take the other's half-written
// file for the whole: our runs on one file take turns, held from construction to destruction. The turn is
// a named mutex for the file's folder as the file system identifies it (volume serial number and file
// index of an open handle), so every name of that folder (another drive letter, a folder link, a path in
// another spelling) leads to the same turn. Elsewhere the engine's writers' lock serves, and a turn is
// always taken.
#pragma once

#include <windows.h>

enum class Turn {
  Taken,        // the run may go on
  Unreachable,  // the file's full path does not fit the 259 units the profile calls take, or its folder
                // could not be opened: nothing waited for
  Busy,         // another run held its turn for the whole wait
};

class RunTurn {
 public:
  // Waits up to `waitMs` for another run of ours on the file at `registryPath`: as long as the engine's
  // runs wait for each other, long enough for one to write the largest file on a slow disk.
  explicit RunTurn(LPCWSTR registryPath, DWORD waitMs = 60'000);
  ~RunTurn();
  RunTurn(const RunTurn&) = delete;
  RunTurn& operator=(const RunTurn&) = delete;

  Turn State() const { return state_; }

 private:
  void* mutex_ = nullptr;
  Turn state_ = Turn::Taken;
};
