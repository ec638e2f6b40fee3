// The symbol of the import pointer through which a program calls a function of a system DLL, for a test
// build that defines the pointer itself and so takes the call: `__imp_Name` on 64-bit Windows, and on
// 32-bit `__imp__Name@N`, the stdcall name with the bytes of its arguments.
#pragma once

#if defined(_WIN64)
#define IMPORT_POINTER(name, argumentBytes) "__imp_" #name
#else
#define IMPORT_POINTER(name, argumentBytes) "__imp__" #name "@" #argumentBytes
#endif
