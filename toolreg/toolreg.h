// The adjustment of the IDE's tool registry file: its path, single-entry access, the search over
// numbered entry lists, and the run with its two registration steps.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

using Text = std::basic_string<WCHAR>;

// ".\TOOLS.INI": the file in the working directory. Constant-initialised, so it exists before any
// object whose construction runs code, the application object included.
extern const WCHAR kRegistryPath[];

// The run reads every value through a buffer of the platform's path length (MAX_PATH), terminator
// included: a longer value is seen cut to its first 259 units, and every test is made on what was seen.
inline constexpr DWORD kReadBufferUnits = 260;

// The working state of one run: the current key, a copy of the last value read, and the read buffer.
struct RegistryRun {
  Text key;
  Text value;
  WCHAR buffer[kReadBufferUnits] = {};
};

enum class RegistryResult {
  Adjusted,     // the run went through (whatever it had to change)
  ReadFailed,   // the file is there but could not be read; nothing more was written
  WriteFailed,  // a write failed; the file is as the last successful write left it
};

// Reads `key` of `section` into the buffer and the current value (empty when the file, section or key
// is absent; cut to 259 units when longer). False when the value came back empty with a last error that
// says the file is there but could not be read.
bool ReadProfileText(RegistryRun& run, LPCWSTR section, LPCWSTR key);

// Writes `value` to `key` of `section`, adding key, section or file as needed. False when it failed.
bool WriteProfileText(LPCWSTR section, LPCWSTR key, LPCWSTR value);

// Whether `value` holds `marker` as a contiguous run of code units (exact, case-sensitive).
bool ContainsText(const Text& value, LPCWSTR marker);

// "CDB%d" with 7 gives "CDB7".
Text FormatNumberedKey(LPCWSTR keyFormat, std::uint64_t index);

// Reads the entries key 0, 1, 2, ... of `section` until one is empty or contains `marker`, and leaves
// the run's key and value there; `index` receives that entry's index. False on a read failure.
bool FindNumberedEntry(RegistryRun& run, LPCWSTR section, LPCWSTR keyFormat, LPCWSTR marker,
                       std::uint64_t& index);

// Finds the first entry of section UV2's CDB list that names the maker's database, or the list's end, and
// leaves it holding the accepted form or the current value (written only when it holds neither). ReadFailed
// on a failed read (nothing written), WriteFailed when the write failed (the file as it was).
RegistryResult RegisterDeviceDatabase(RegistryRun& run);

// The same for the first entry of section C51's TDRV list that refers to a driver of the maker, then
// ClearDuplicateDrivers behind it. Results as for RegisterDeviceDatabase.
RegistryResult RegisterTargetDriver(RegistryRun& run);

// Empties every entry that refers to a driver of the maker (contains "\QV-") among the entries after
// `index`, up to the first empty one; other entries stay. It reads the whole stretch before it writes, and
// empties from the last such entry back, so that a run cut short never hides a remaining one from the next.
RegistryResult ClearDuplicateDrivers(RegistryRun& run, std::uint64_t index);

// The whole run: the device database step, then the target driver step. Stops at the first failure. Never
// throws: running out of memory ends it as ReadFailed.
RegistryResult AdjustToolRegistry();
