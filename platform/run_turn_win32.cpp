#include "platform/run_turn.h"

#include <cstdint>
#include <string>

namespace {

// The name of the mutex for one file: its full path with letters folded as file names are, hashed, since
// a name may not hold backslashes and a path may be longer than a name. Two files whose hashes meet only
// take turns that they did not need.
std::wstring MutexName(const std::wstring& fullPath) {
  std::wstring folded(fullPath.size(), L'\0');
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, fullPath.data(), static_cast<int>(fullPath.size()),
                    folded.data(), static_cast<int>(folded.size()), nullptr, nullptr, 0) == 0) {
    folded = fullPath;
  }
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (WCHAR unit : folded) hash = (hash ^ unit) * 0x100000001B3ull;
  WCHAR digits[17];
  for (int i = 15; i >= 0; --i, hash >>= 4) digits[i] = L"0123456789abcdef"[hash & 0xF];
  digits[16] = L'\0';
  return std::wstring(L"qvreg-TOOLS.INI-") + digits;
}

}  // namespace

RunTurn::RunTurn(LPCWSTR registryPath, DWORD waitMs) {
  const DWORD size = GetFullPathNameW(registryPath, 0, nullptr, nullptr);
  if (size == 0 || size > MAX_PATH) {  // the size counts the terminator
    state_ = Turn::PathTooLong;
    return;
  }
  std::wstring fullPath(size, L'\0');
  fullPath.resize(GetFullPathNameW(registryPath, size, fullPath.data(), nullptr));
  const std::wstring name = MutexName(fullPath);
  // Runs of every session take turns, an installer's service among them; where the global namespace is
  // closed to us, the session's.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, (L"Global\\" + name).c_str());
  if (mutex == nullptr && GetLastError() == ERROR_ACCESS_DENIED) mutex = CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str());
  if (mutex == nullptr) {
    state_ = Turn::Busy;
    return;
  }
  // A run that ended without letting go (it crashed) leaves the mutex abandoned, and its turn to us.
  const DWORD waited = WaitForSingleObject(mutex, waitMs);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    CloseHandle(mutex);
    state_ = Turn::Busy;
    return;
  }
  mutex_ = mutex;
}

RunTurn::~RunTurn() {
  if (mutex_ == nullptr) return;
  ReleaseMutex(mutex_);
  CloseHandle(mutex_);
}
