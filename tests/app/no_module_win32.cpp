// Test build seam: the running executable's module handle cannot be obtained. The program calls
// GetModuleHandleW through the import pointer that <windows.h> declares; defining the pointer here
// keeps the linker from taking kernel32's.
#include <windows.h>

namespace {
HMODULE WINAPI FailingGetModuleHandle(LPCWSTR) {
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}
}  // namespace

extern "C" {
HMODULE(WINAPI* __imp_GetModuleHandleW)(LPCWSTR) = FailingGetModuleHandle;
}
