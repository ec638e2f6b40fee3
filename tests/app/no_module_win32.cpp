// Test build seam: the running executable's module handle cannot be obtained. The program calls
// GetModuleHandleW through the import pointer that <windows.h> declares; defining the pointer here
// keeps the linker from taking kernel32's.
#include <windows.h>

#include "support/import_pointer_win32.h"

namespace {
HMODULE WINAPI FailingGetModuleHandle(LPCWSTR) {
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}
}  // namespace

extern "C" {
HMODULE(WINAPI* moduleHandleImport)(LPCWSTR) __asm__(IMPORT_POINTER(GetModuleHandleW, 4)) = FailingGetModuleHandle;
}
