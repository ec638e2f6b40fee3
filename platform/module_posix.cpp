// Alone in its file so that a test build can put a failing GetModuleHandleW in its place at link time.
#include <windows.h>

namespace {
// Stands for the running executable; only its address matters.
struct InstanceHandleStorage {
  char unused;
} runningExecutable;
}  // namespace

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (moduleName != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(&runningExecutable);
}
