/*
 * Serves profile reads and writes from one shared map, whatever the file name, each call
 * consulting the hooks before it logs itself so that the log's length is its index.
 */
#include "toolreg/fake_profile.h"

#include <new>

namespace fake {
Profile& Current() {
  static Profile profile;
  return profile;
}
}  // namespace fake

namespace {
DWORD lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) { lastError = error; }

namespace {
// What every call does first: the hooks that apply to reads and writes alike.
void ConsultHooks(const fake::Profile& profile) {
  const std::size_t call = profile.calls.size();
  // Thrown before the call is logged, so it leaves neither a record nor a changed entry.
  if (profile.throwsBadAlloc(call)) throw std::bad_alloc();
  if (DWORD error = profile.lastErrorFor(call); error != ERROR_SUCCESS) SetLastError(error);
}
}  // namespace

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR returned,
                               DWORD size, LPCWSTR) {
  fake::Profile& profile = fake::Current();
  ConsultHooks(profile);
  std::u16string value = defaultValue;
  if (auto found = profile.entries.find({section, key}); found != profile.entries.end()) value = found->second;
  profile.calls.push_back({false, section, key, value});
  // Keeps room for the terminator, so `size` must be at least 1: with 260, a value of 259 units
  // fits whole and one of 260 is cut to 259.
  DWORD count = value.size() < size ? static_cast<DWORD>(value.size()) : size - 1;
  value.copy(returned, count);
  returned[count] = u'\0';
  return count;
}

BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR) {
  fake::Profile& profile = fake::Current();
  ConsultHooks(profile);
  bool fails = profile.writeFails(profile.calls.size());
  // Logged even when it fails, so the failed write is still counted.
  profile.calls.push_back({true, section, key, value});
  if (fails) return FALSE;
  profile.entries[{section, key}] = value;
  return TRUE;
}
