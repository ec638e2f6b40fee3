#include "toolreg/toolreg.h"

#include <charconv>
#include <iterator>
#include <limits>
#include <new>
#include <vector>

const WCHAR kRegistryPath[] = TEXT(".\\TOOLS.INI");

namespace {

// A numbered entry list and what the run keeps in it: the first entry holding `marker` stays when it
// holds `accepted`, and is otherwise set to `value`.
struct EntryList {
  LPCWSTR section;
  LPCWSTR keyFormat;
  LPCWSTR marker;
  LPCWSTR accepted;
  LPCWSTR value;
};

constexpr EntryList kDatabases = {
    TEXT("UV2"), TEXT("CDB%d"), TEXT("Quorvane MCU Database"),
    TEXT("UV4\\QV.CDB(\"Quorvane MCU Database\")"),
    TEXT("C51\\Quorvane\\CDB\\QV.CDB(\"Quorvane MCU Database\")")};

constexpr EntryList kDrivers = {
    TEXT("C51"), TEXT("TDRV%d"), TEXT("\\QV-"),
    TEXT("BIN\\QV-WIRE.dll(\"QV-WIRE Driver\")"),
    TEXT("Quorvane\\BIN\\QV-WIRE.dll(\"QV-WIRE Driver\")")};

// Last errors that mean the file is there but could not be read. Anything else a read leaves behind
// (a missing file or key, a cut value, or whatever the platform set on the way) is not a failure:
// a false alarm would stop every install.
bool IsReadFailure(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_READ_FAULT:
    case ERROR_IO_DEVICE:
    case ERROR_FILE_TOO_LARGE:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ReadProfileText(RegistryRun& run, LPCWSTR section, LPCWSTR key) {
  SetLastError(ERROR_SUCCESS);
  GetPrivateProfileStringW(section, key, TEXT(""), run.buffer, kReadBufferUnits, kRegistryPath);
  DWORD error = GetLastError();
  run.value = run.buffer;
  // A value came back, so the file was read, whatever code the call left on its way.
  return !run.value.empty() || !IsReadFailure(error);
}

bool WriteProfileText(LPCWSTR section, LPCWSTR key, LPCWSTR value) {
  return WritePrivateProfileStringW(section, key, value, kRegistryPath) != FALSE;
}

bool ContainsText(const Text& value, LPCWSTR marker) {
  return !value.empty() && value.find(marker) != Text::npos;
}

Text FormatNumberedKey(LPCWSTR keyFormat, std::uint64_t index) {
  char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
  const char* end = std::to_chars(std::begin(digits), std::end(digits), index).ptr;
  Text key = keyFormat;
  key.replace(key.find(TEXT("%d")), 2, Text(std::cbegin(digits), end));
  return key;
}

bool FindNumberedEntry(RegistryRun& run, LPCWSTR section, LPCWSTR keyFormat, LPCWSTR marker,
                       std::uint64_t& index) {
  index = 0;
  run.key = FormatNumberedKey(keyFormat, index);
  if (!ReadProfileText(run, section, run.key.c_str())) return false;
  while (!run.value.empty() && !ContainsText(run.value, marker)) {
    ++index;
    run.key = FormatNumberedKey(keyFormat, index);
    if (!ReadProfileText(run, section, run.key.c_str())) return false;
  }
  return true;
}

namespace {

// Finds the list's first entry holding its marker, or the end of the list, and leaves it holding the
// accepted form or the value; `index` receives that entry's index.
RegistryResult RegisterFirstEntry(RegistryRun& run, const EntryList& list, std::uint64_t& index) {
  if (!FindNumberedEntry(run, list.section, list.keyFormat, list.marker, index)) {
    return RegistryResult::ReadFailed;
  }
  // An entry that already holds the value is not written again: the write would change nothing, and a
  // read-only file would still refuse it.
  const bool keep = ContainsText(run.value, list.accepted) || run.value == list.value;
  if (!keep && !WriteProfileText(list.section, run.key.c_str(), list.value)) return RegistryResult::WriteFailed;
  return RegistryResult::Adjusted;
}

}  // namespace

RegistryResult RegisterDeviceDatabase(RegistryRun& run) {
  std::uint64_t index = 0;
  return RegisterFirstEntry(run, kDatabases, index);
}

RegistryResult RegisterTargetDriver(RegistryRun& run) {
  std::uint64_t index = 0;
  RegistryResult result = RegisterFirstEntry(run, kDrivers, index);
  if (result != RegistryResult::Adjusted) return result;
  return ClearDuplicateDrivers(run, index);
}

// Reads the whole pass before it empties anything, and empties from the last duplicate back: a run cut
// short then leaves the earlier duplicates in place, so the next run's pass still reaches every later one.
RegistryResult ClearDuplicateDrivers(RegistryRun& run, std::uint64_t index) {
  std::vector<Text> duplicates;
  std::uint64_t next = index + 1;
  do {
    run.key = FormatNumberedKey(kDrivers.keyFormat, next);
    if (!ReadProfileText(run, kDrivers.section, run.key.c_str())) return RegistryResult::ReadFailed;
    ++next;
    if (ContainsText(run.value, kDrivers.marker)) duplicates.push_back(run.key);
  } while (!run.value.empty());
  for (auto key = duplicates.rbegin(); key != duplicates.rend(); ++key) {
    if (!WriteProfileText(kDrivers.section, key->c_str(), TEXT(""))) return RegistryResult::WriteFailed;
  }
  return RegistryResult::Adjusted;
}

RegistryResult AdjustToolRegistry() {
  try {
    RegistryRun run;
    RegistryResult result = RegisterDeviceDatabase(run);
    if (result != RegistryResult::Adjusted) return result;
    return RegisterTargetDriver(run);
  } catch (const std::bad_alloc&) {
    // The profile calls never throw, so this is the run's own memory: keys, values and the list of
    // duplicates, which all serve reading the lists. No write is ever left half done.
    return RegistryResult::ReadFailed;
  }
}
