#include "toolreg/toolreg.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

const WCHAR kRegistryPath[] = TEXT(".\\TOOLS.INI");

namespace {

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

// Every entry of a list is searched: the first unit is looked for in a plain loop, the rest compared only
// where it stands.
bool ContainsText(const WideText& value, LPCWSTR marker) {
  const std::basic_string_view<WCHAR> wanted(marker);
  if (value.empty() || wanted.size() > value.size()) return false;
  if (wanted.empty()) return true;
  const WCHAR* const end = value.data() + (value.size() - wanted.size()) + 1;
  for (const WCHAR* at = value.data(); at != end; ++at) {
    if (*at == wanted.front() && std::equal(wanted.begin() + 1, wanted.end(), at + 1)) return true;
  }
  return false;
}

WideText NumberedKey(LPCWSTR keyPrefix, std::uint64_t index) {
  WideText key;
  SetNumberedKey(key, keyPrefix, index);
  return key;
}

void SetNumberedKey(WideText& key, LPCWSTR keyPrefix, std::uint64_t index) {
  char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
  const char* end = std::to_chars(std::begin(digits), std::end(digits), index).ptr;
  key.assign(keyPrefix);
  key.append(std::cbegin(digits), end);
}

std::optional<NumberedEntry> FindNumberedEntry(RegistryRun& run, const RegistrationStep& step) {
  WideText key;  // one storage for every key of the list
  for (std::uint64_t index = 0;; ++index) {
    SetNumberedKey(key, step.keyPrefix, index);
    if (!ReadProfileText(run, step.section, key.c_str())) return std::nullopt;
    if (run.value.empty() || ContainsText(run.value, step.marker)) return NumberedEntry{index, run.value};
  }
}

RegistryResult RegisterStep(RegistryRun& run, const RegistrationStep& step) {
  const std::optional<NumberedEntry> entry = FindNumberedEntry(run, step);
  if (!entry) return RegistryResult::ReadFailed;
  const bool kept = ContainsText(entry->value, step.accepted) || entry->value == step.written;
  if (!kept && !WriteProfileText(step.section, NumberedKey(step.keyPrefix, entry->index).c_str(), step.written)) {
    return RegistryResult::WriteFailed;
  }
  if (!step.clearsLaterDuplicates) return RegistryResult::Adjusted;
  return ClearLaterDuplicates(run, step, entry->index);
}

// Reads the whole pass before it empties anything, and empties from the last duplicate back: a run cut
// short then leaves the earlier duplicates in place, so the next run's pass still reaches every later one.
RegistryResult ClearLaterDuplicates(RegistryRun& run, const RegistrationStep& step, std::uint64_t index) {
  std::vector<WideText> duplicates;
  std::uint64_t next = index + 1;
  WideText key;
  do {
    SetNumberedKey(key, step.keyPrefix, next++);
    if (!ReadProfileText(run, step.section, key.c_str())) return RegistryResult::ReadFailed;
    if (ContainsText(run.value, step.marker)) duplicates.push_back(key);
  } while (!run.value.empty());
  for (auto key = duplicates.rbegin(); key != duplicates.rend(); ++key) {
    if (!WriteProfileText(step.section, key->c_str(), TEXT(""))) return RegistryResult::WriteFailed;
  }
  return RegistryResult::Adjusted;
}

RegistryResult RegisterDeviceDatabase(RegistryRun& run) { return RegisterStep(run, kDeviceDatabase); }

RegistryResult RegisterTargetDriver(RegistryRun& run) { return RegisterStep(run, kTargetDriver); }

RegistryResult ClearDuplicateDrivers(RegistryRun& run, std::uint64_t index) {
  return ClearLaterDuplicates(run, kTargetDriver, index);
}

RegistryResult AdjustToolRegistry() {
  try {
    RegistryRun run;
    for (const RegistrationStep& step : kRegistrationSteps) {
      if (RegistryResult result = RegisterStep(run, step); result != RegistryResult::Adjusted) return result;
    }
    return RegistryResult::Adjusted;
  } catch (const std::bad_alloc&) {
    // The profile calls never throw, so this is the run's own memory: keys, values and the list of
    // duplicates, which all serve reading the lists. No write is ever left half done.
    return RegistryResult::ReadFailed;
  }
}
