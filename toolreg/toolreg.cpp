#include "toolreg/toolreg.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <new>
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

// How much of the `count` units a read returned is the value as seen through the buffer: up to its
// terminator, which a value holding a NUL has early.
std::size_t SeenLength(const WCHAR* units, std::size_t count) {
  return std::min(WideView(units, count).find(WCHAR{0}), count);
}

}  // namespace

bool ReadProfileText(RegistryRun& run, LPCWSTR section, LPCWSTR key) {
  SetLastError(ERROR_SUCCESS);
  const DWORD count = GetPrivateProfileStringW(section, key, TEXT(""), run.buffer, kReadBufferUnits, kRegistryPath);
  DWORD error = GetLastError();
  run.value = WideView(run.buffer, SeenLength(run.buffer, std::min<DWORD>(count, kReadBufferUnits - 1)));
  // A value came back, so the file was read, whatever code the call left on its way.
  return !run.value.empty() || !IsReadFailure(error);
}

WriteGuard beforeEachWrite = nullptr;

bool WriteProfileText(LPCWSTR section, LPCWSTR key, LPCWSTR value) {
  if (beforeEachWrite != nullptr && !beforeEachWrite(kRegistryPath, section, key, value)) return false;
  return WritePrivateProfileStringW(section, key, value, kRegistryPath) != FALSE;
}

bool ContainsText(WideView value, LPCWSTR marker) { return !value.empty() && value.find(marker) != WideView::npos; }

NumberedKey::NumberedKey(LPCWSTR keyPrefix, std::uint64_t index) : text_(keyPrefix), index_(index) {
  prefixSize_ = text_.size();
  char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
  const char* end = std::to_chars(std::begin(digits), std::end(digits), index).ptr;
  text_.append(std::cbegin(digits), end);
}

// Decimal counting: trailing nines turn to zeros and the digit before them goes up, or a new leading 1.
NumberedKey& NumberedKey::operator++() {
  ++index_;
  std::size_t at = text_.size();
  while (at > prefixSize_ && text_[at - 1] == '9') text_[--at] = '0';
  if (at == prefixSize_) {
    text_.insert(at, 1, '1');
  } else {
    ++text_[at - 1];
  }
  return *this;
}

std::optional<NumberedEntry> FindNumberedEntry(RegistryRun& run, const RegistrationStep& step) {
  for (NumberedKey key(step.keyPrefix, 0);; ++key) {
    if (!ReadProfileText(run, step.section, key.c_str())) return std::nullopt;
    if (run.value.empty() || ContainsText(run.value, step.marker)) return NumberedEntry{key.Index(), WideText(run.value)};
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
  NumberedKey key(step.keyPrefix, index);
  do {
    ++key;
    if (!ReadProfileText(run, step.section, key.c_str())) return RegistryResult::ReadFailed;
    if (ContainsText(run.value, step.marker)) duplicates.push_back(key.Text());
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
