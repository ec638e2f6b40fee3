// Linked into a test program, this takes the program's calls of WideCharToMultiByte (through its import
// pointer) and applies the rule Windows documents for it: for UTF-8 no flag but WC_ERR_INVALID_CHARS, for
// UTF-7 and the code pages that take no flags none at all, and for UTF-8 and UTF-7 no default character
// and no pointer to hear of its use; the call fails otherwise. Wine accepts them all, so without this no
// run under Wine would show a conversion that Windows refuses. Everything else goes to the system's call.
#include <windows.h>

#include "support/import_pointer_win32.h"

namespace {

using Conversion = int(WINAPI*)(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL);

bool TakesNoFlags(UINT codePage) {
  return codePage == CP_UTF7 || codePage == 42 || (codePage >= 50220 && codePage <= 50229) ||
         (codePage >= 57002 && codePage <= 57011);
}

int WINAPI ConvertAsWindowsDoes(UINT codePage, DWORD flags, LPCWCH text, int units, LPSTR bytes, int size,
                                LPCCH defaultCharacter, LPBOOL usedDefault) {
  static const auto system = reinterpret_cast<Conversion>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WideCharToMultiByte")));
  if ((codePage == CP_UTF8 && (flags & ~DWORD{WC_ERR_INVALID_CHARS}) != 0) || (TakesNoFlags(codePage) && flags != 0)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if ((codePage == CP_UTF8 || codePage == CP_UTF7) && (defaultCharacter != nullptr || usedDefault != nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return system(codePage, flags, text, units, bytes, size, defaultCharacter, usedDefault);
}

}  // namespace

extern "C" {
Conversion conversionImport __asm__(IMPORT_POINTER(WideCharToMultiByte, 32)) = ConvertAsWindowsDoes;
}
