#include "platform/run_turn.h"

#include <string>

namespace {

// The identity of the folder that holds `fullPath`'s last name, as the mutex's name (which may not hold
// a backslash); empty when the folder cannot be opened. A file system whose 64-bit file indexes are not
// unique (ReFS) only makes some folders take turns they did not need.
std::wstring FolderTurnName(const std::wstring& fullPath) {
  const std::wstring folder = fullPath.substr(0, fullPath.find_last_of(L'\\') + 1);
  HANDLE handle = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL known = GetFileInformationByHandle(handle, &info);
  CloseHandle(handle);
  if (!known) return {};
  std::wstring name = L"qvreg-TOOLS.INI-";
  for (DWORD part : {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow}) {
    for (int shift = 28; shift >= 0; shift -= 4) name += L"0123456789abcdef"[(part >> shift) & 0xF];
  }
  return name;
}

}  // namespace

RunTurn::RunTurn(LPCWSTR registryPath, DWORD waitMs) {
  const DWORD size = GetFullPathNameW(registryPath, 0, nullptr, nullptr);
  if (size == 0 || size > MAX_PATH) {  // the size counts the terminator
    state_ = Turn::Unreachable;
    return;
  }
  std::wstring fullPath(size, L'\0');
  fullPath.resize(GetFullPathNameW(registryPath, size, fullPath.data(), nullptr));
  const std::wstring name = FolderTurnName(fullPath);
  if (name.empty()) {
    state_ = Turn::Unreachable;
    return;
  }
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
