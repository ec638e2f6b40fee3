// The part of the Windows API that this program calls, for systems without Windows.
// Text is UTF-16 code units here as there: WCHAR is char16_t, and TEXT("...") makes a UTF-16 literal.
// The calls are implemented in platform/*_posix.cpp, the profile calls on our own engine.
#pragma once

#include <cstdint>

using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using DWORD = std::uint32_t;
using BOOL = int;
using HINSTANCE = struct InstanceHandle*;
using HMODULE = HINSTANCE;

#define TRUE 1
#define FALSE 0
#define TEXT(text) u##text

// Last-error codes, with the platform's values.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_READ_FAULT = 30;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_IO_DEVICE = 1117;
inline constexpr DWORD ERROR_DISK_QUOTA_EXCEEDED = 1295;

DWORD GetLastError();
void SetLastError(DWORD error);

// A handle of the running executable for a null name; a null handle (ERROR_MOD_NOT_FOUND) for any other.
HMODULE GetModuleHandleW(LPCWSTR moduleName);
// The process's command line as one text: the arguments joined by blanks and quoted by Windows' rules
// (platform/command_line_posix.h).
LPWSTR GetCommandLineW();

// Copies the value of `keyName` in section `appName` of `fileName` into `returned` (at most size-1 units,
// terminated) and returns the count copied; copies `defaultValue` when the file, section or key is absent.
// Last error: ERROR_FILE_NOT_FOUND for a missing file, ERROR_MORE_DATA for a cut value, and a code such as
// ERROR_ACCESS_DENIED or ERROR_READ_FAULT when the file is there but could not be read.
// Only non-null section and key names are supported.
DWORD GetPrivateProfileStringW(LPCWSTR appName, LPCWSTR keyName, LPCWSTR defaultValue,
                               LPWSTR returned, DWORD size, LPCWSTR fileName);
// Sets `keyName` in section `appName` of `fileName` to `value`, adding the key, the section or the file as
// needed. Returns FALSE, with the file unchanged and the reason as the last error, when it cannot.
// Only non-null section, key and value are supported.
BOOL WritePrivateProfileStringW(LPCWSTR appName, LPCWSTR keyName, LPCWSTR value, LPCWSTR fileName);

// The program's wide console entry; main() converts the arguments and calls it.
int wmain(int argc, WCHAR* argv[], WCHAR* envp[]);
