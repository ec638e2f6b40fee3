// An in-memory stand-in for the profile calls, linked in their place: it records every call and can
// fail one, so the run's order of reads and writes and its reaction to failures can be checked.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fake {

struct Call {
  bool write;
  std::u16string section;
  std::u16string key;
  std::u16string value;  // the value written, or the value returned
};

// Each hook is consulted before each call, read or write, with the call's index (the calls made before it).
struct Profile {
  std::map<std::pair<std::u16string, std::u16string>, std::u16string> entries;
  std::vector<Call> calls;
  // The last error the call leaves, or ERROR_SUCCESS to leave it as it is. The call itself does its work.
  std::function<DWORD(std::size_t)> lastErrorFor = [](std::size_t) { return ERROR_SUCCESS; };
  // Writes only: a failing write changes nothing and returns FALSE.
  std::function<bool(std::size_t)> writeFails = [](std::size_t) { return false; };
  // The call throws std::bad_alloc before it does anything, as an allocation of the caller's would there.
  std::function<bool(std::size_t)> throwsBadAlloc = [](std::size_t) { return false; };
};

Profile& Current();

}  // namespace fake
