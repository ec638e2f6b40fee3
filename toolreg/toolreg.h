// The adjustment of the IDE's tool registry file: its path, single-entry access, the table of registration
// steps, and the run that takes them one after the other.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using WideText = std::basic_string<WCHAR>;
using WideView = std::basic_string_view<WCHAR>;

// ".\TOOLS.INI": the file in the working directory. Constant-initialised, so it exists before any
// object whose construction runs code, the application object included.
extern const WCHAR kRegistryPath[];

// The run reads every value through a buffer of the platform's path length (MAX_PATH), terminator
// included: a longer value is seen cut to its first 259 units, and every test is made on what was seen.
inline constexpr DWORD kReadBufferUnits = 260;

// One registration step: a numbered entry list (`keyPrefix` followed by 0, 1, 2, ... in `section`) and
// the entry the run keeps in it. The list's first entry that contains `marker` is the maker's; it stays
// when it contains `accepted` or is exactly `written`, and is set to `written` otherwise. A list without
// such an entry gets `written` in its first empty entry, where the list ends. With `clearsLaterDuplicates`,
// the entries after it that contain `marker` are then emptied. All matching is exact and case-sensitive.
struct RegistrationStep {
  LPCWSTR section;
  LPCWSTR keyPrefix;
  LPCWSTR marker;
  LPCWSTR accepted;
  LPCWSTR written;
  bool clearsLaterDuplicates;
};

inline constexpr RegistrationStep kDeviceDatabase = {
    .section = TEXT("UV2"), .keyPrefix = TEXT("CDB"), .marker = TEXT("Quorvane MCU Database"),
    .accepted = TEXT("UV4\\QV.CDB(\"Quorvane MCU Database\")"),
    .written = TEXT("C51\\Quorvane\\CDB\\QV.CDB(\"Quorvane MCU Database\")"), .clearsLaterDuplicates = false};

inline constexpr RegistrationStep kTargetDriver = {
    .section = TEXT("C51"), .keyPrefix = TEXT("TDRV"), .marker = TEXT("\\QV-"),
    .accepted = TEXT("BIN\\QV-WIRE.dll(\"QV-WIRE Driver\")"),
    .written = TEXT("Quorvane\\BIN\\QV-WIRE.dll(\"QV-WIRE Driver\")"), .clearsLaterDuplicates = true};

// The steps of a run, in the order it takes them. The tests take a new row from here; what else it
// touches, the README's contributor notes name.
inline constexpr RegistrationStep kRegistrationSteps[] = {kDeviceDatabase, kTargetDriver};

// The read buffer of one run, and the value that its last read saw through it, which lies in the buffer:
// a run is never copied, so that no value is ever seen in another run's buffer.
struct RegistryRun {
  RegistryRun() = default;
  RegistryRun(const RegistryRun&) = delete;
  RegistryRun& operator=(const RegistryRun&) = delete;

  WCHAR buffer[kReadBufferUnits] = {};
  WideView value;  // valid until the next read
};

enum class RegistryResult {
  Adjusted,     // the run went through (whatever it had to change)
  ReadFailed,   // the file is there but could not be read; nothing more was written
  WriteFailed,  // a write failed; the file is as the last successful write left it
};

// Reads `key` of `section` through the run's buffer into `run.value` (empty when the file, section or key
// is absent; cut to 259 units when longer). False when the value came back empty with a last error that
// says the file is there but could not be read.
bool ReadProfileText(RegistryRun& run, LPCWSTR section, LPCWSTR key);

// Writes `value` to `key` of `section`, adding key, section or file as needed. False when it failed.
// When beforeEachWrite is set, it is called first, with the registry path, and the write made only if it
// says yes.
bool WriteProfileText(LPCWSTR section, LPCWSTR key, LPCWSTR value);

// Set by the Windows program, whose system writer rewrites the file in place: its journal keeps what each
// write replaces (platform/run_journal.h). Unset, writes go straight to the file.
using WriteGuard = bool (*)(LPCWSTR registryPath, LPCWSTR section, LPCWSTR key, LPCWSTR value);
extern WriteGuard beforeEachWrite;

// Whether `value` holds `marker` as a contiguous run of code units (exact, case-sensitive).
bool ContainsText(WideView value, LPCWSTR marker);

// The key of entry `index` of a list: "CDB" and 7 give "CDB7" (decimal, no leading zeros). Going on to
// the next entry counts its digits up in place, so a list of many entries neither formats nor allocates
// a key for each.
class NumberedKey {
 public:
  NumberedKey(LPCWSTR keyPrefix, std::uint64_t index);

  // Makes this the key of the next entry.
  NumberedKey& operator++();

  std::uint64_t Index() const { return index_; }
  const WideText& Text() const { return text_; }
  LPCWSTR c_str() const { return text_.c_str(); }

 private:
  WideText text_;
  std::size_t prefixSize_;
  std::uint64_t index_;
};

// An entry of a numbered list as the run saw it.
struct NumberedEntry {
  std::uint64_t index;
  WideText value;  // empty when absent; cut to 259 units when longer
};

// Reads the entries of `step`'s list from index 0 on until one is empty or contains the step's marker, and
// returns that one. Nothing when a read failed.
std::optional<NumberedEntry> FindNumberedEntry(RegistryRun& run, const RegistrationStep& step);

// Takes one step as RegistrationStep describes it. An entry that already holds the accepted or the written
// form is not written again: the write would change nothing, and a read-only file would still refuse it.
// ReadFailed on a failed read (nothing more is written), WriteFailed when a write failed (the file as the
// last successful write left it).
RegistryResult RegisterStep(RegistryRun& run, const RegistrationStep& step);

// Empties every entry of `step`'s list that contains its marker among the entries after `index`, up to the
// first empty one; other entries stay. It reads the whole stretch before it writes, and empties from the
// last such entry back, so that a run cut short never hides a remaining one from the next. Results as for
// RegisterStep.
RegistryResult ClearLaterDuplicates(RegistryRun& run, const RegistrationStep& step, std::uint64_t index);

// The steps by name: RegisterStep with kDeviceDatabase and with kTargetDriver (which clears the later
// drivers of the maker too), and the clearing pass of kTargetDriver.
RegistryResult RegisterDeviceDatabase(RegistryRun& run);
RegistryResult RegisterTargetDriver(RegistryRun& run);
RegistryResult ClearDuplicateDrivers(RegistryRun& run, std::uint64_t index);

// The whole run: every step of kRegistrationSteps in order. Stops at the first failure. Never throws:
// running out of memory ends it as ReadFailed.
RegistryResult AdjustToolRegistry();
