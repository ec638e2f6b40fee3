// Test build seam: the running executable's module handle cannot be obtained.
#include <windows.h>

HMODULE GetModuleHandleW(LPCWSTR) { return nullptr; }
