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

// The hooks take the index of a call (how many calls came before it) and are consulted before it does
// anything: lastErrorFor and throwsBadAlloc before every call, read or write; writeFails before each write.
struct Profile {
  std::map<std::pair<std::u16string, std::u16string>, std::u16string> entries;
  std::vector<Call> calls;
  // The last error the call leaves, or ERROR_SUCCESS to leave it as it is. The call itself does its work.
  std::function<DWORD(std::size_t)> lastErrorFor = [](std::size_t) { return ERROR_SUCCESS; };
  // A failing write changes nothing and returns FALSE.
  std::function<bool(std::size_t)> writeFails = [](std::size_t) { return false; };
  // The call throws std::bad_alloc instead, as an allocation of the caller's would at that point.
  std::function<bool(std::size_t)> throwsBadAlloc = [](std::size_t) { return false; };
};

Profile& Current();

}  // namespace fake
