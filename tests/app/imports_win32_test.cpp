// qvreg.exe as it ships: for its own machine, stripped, without a link time, and loadable by every
// Windows from Vista on with no DLL beyond the system's KERNEL32 and msvcrt. A missing DLL or function
// shows on a user's machine only as a failed start, so the headers and the import table are read from the
// file itself.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/images_win32.h"
#include "support/scratch_win32.h"

namespace {

using winsupport::ImageCase;
using winsupport::ImagesUnderTest;
using winsupport::ReadBytes;

template <typename T>
T At(const std::string& image, std::size_t offset) {
  if (offset > image.size() || image.size() - offset < sizeof(T)) throw std::out_of_range("past the image's end");
  T value;
  std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}

std::string NameAt(const std::string& image, std::size_t offset) {
  if (offset >= image.size()) throw std::out_of_range("name past the image's end");
  return std::string(image.c_str() + offset);
}

// The parts of a 32-bit (PE32) or 64-bit (PE32+) program's headers that the tests look at.
struct Headers {
  IMAGE_FILE_HEADER file;
  WORD subsystemMajor;
  WORD subsystemMinor;
  WORD systemMajor;
  WORD systemMinor;
  IMAGE_DATA_DIRECTORY imports;
  std::vector<IMAGE_SECTION_HEADER> sections;
  bool wideThunks;  // PE32+: import thunks are 64 bits wide
};

template <typename NtHeaders>
Headers HeadersAs(const std::string& image, std::size_t at) {
  auto nt = At<NtHeaders>(image, at);
  Headers headers{nt.FileHeader,
                  nt.OptionalHeader.MajorSubsystemVersion,
                  nt.OptionalHeader.MinorSubsystemVersion,
                  nt.OptionalHeader.MajorOperatingSystemVersion,
                  nt.OptionalHeader.MinorOperatingSystemVersion,
                  nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT],
                  {},
                  sizeof(NtHeaders) == sizeof(IMAGE_NT_HEADERS64)};
  std::size_t sections = at + offsetof(NtHeaders, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
  for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
    headers.sections.push_back(At<IMAGE_SECTION_HEADER>(image, sections + i * sizeof(IMAGE_SECTION_HEADER)));
  }
  return headers;
}

Headers ReadHeaders(const std::string& image) {
  auto at = static_cast<std::size_t>(At<IMAGE_DOS_HEADER>(image, 0).e_lfanew);
  if (At<DWORD>(image, at) != IMAGE_NT_SIGNATURE) throw std::runtime_error("not a Windows program");
  WORD magic = At<WORD>(image, at + offsetof(IMAGE_NT_HEADERS32, OptionalHeader.Magic));
  if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) return HeadersAs<IMAGE_NT_HEADERS64>(image, at);
  if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) return HeadersAs<IMAGE_NT_HEADERS32>(image, at);
  throw std::runtime_error("unknown optional header");
}

// Where the bytes at address `rva` lie in the file.
std::size_t FileOffset(const Headers& headers, DWORD rva) {
  for (const IMAGE_SECTION_HEADER& section : headers.sections) {
    if (rva >= section.VirtualAddress && rva - section.VirtualAddress < section.SizeOfRawData) {
      return section.PointerToRawData + (rva - section.VirtualAddress);
    }
  }
  throw std::out_of_range("address outside every section");
}

// The functions a program imports, by DLL, as its import table names them.
std::map<std::string, std::set<std::string>> Imports(const std::string& image) {
  const Headers headers = ReadHeaders(image);
  const std::size_t thunkSize = headers.wideThunks ? 8 : 4;
  std::map<std::string, std::set<std::string>> imports;
  for (std::size_t entry = FileOffset(headers, headers.imports.VirtualAddress);;
       entry += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    auto descriptor = At<IMAGE_IMPORT_DESCRIPTOR>(image, entry);
    if (descriptor.Name == 0) break;
    std::set<std::string>& functions = imports[NameAt(image, FileOffset(headers, descriptor.Name))];
    DWORD lookup = descriptor.OriginalFirstThunk != 0 ? descriptor.OriginalFirstThunk : descriptor.FirstThunk;
    for (std::size_t thunk = FileOffset(headers, lookup);; thunk += thunkSize) {
      ULONGLONG value = headers.wideThunks ? At<ULONGLONG>(image, thunk) : At<DWORD>(image, thunk);
      if (value == 0) break;
      const ULONGLONG byOrdinal = headers.wideThunks ? IMAGE_ORDINAL_FLAG64 : IMAGE_ORDINAL_FLAG32;
      // By ordinal: a number, not a name; listed so that the test sees it.
      functions.insert((value & byOrdinal) != 0
                           ? "#" + std::to_string(value & 0xffff)
                           : NameAt(image, FileOffset(headers, static_cast<DWORD>(value)) + sizeof(WORD)));
    }
  }
  return imports;
}

// Every function the 64-bit and 32-bit builds import, each one present in Windows Vista's KERNEL32.dll and
// msvcrt.dll. GetTickCount64 (imported by the threads runtime that -static links in) is the newest: it
// first came with Vista, so no earlier Windows can load the program. Before adding a name here, check the
// first Windows that has it, and raise the version the README names if it is later than Vista.
const std::set<std::string> kVistaKernel32 = {
    "AddVectoredExceptionHandler", "CloseHandle", "CreateEventA", "CreateFileW", "CreateMutexW", "CreateSemaphoreA", "DeleteCriticalSection", "DeleteFileW",
    "DuplicateHandle", "EnterCriticalSection", "FlushFileBuffers", "FreeLibrary", "GetACP", "GetCommandLineW", "GetConsoleMode",
    "GetConsoleOutputCP", "GetCurrentProcess", "GetCurrentProcessId", "GetCurrentThread", "GetCurrentThreadId",
    "GetFileInformationByHandle", "GetFullPathNameW", "GetHandleInformation", "GetLastError", "GetModuleHandleA", "GetModuleHandleW", "GetPrivateProfileStringW",
    "GetProcAddress", "GetProcessAffinityMask", "GetStartupInfoW", "GetStdHandle", "GetSystemTimeAsFileTime", "GetTempFileNameW", "GetTempPathW",
    "GetThreadContext", "GetThreadPriority", "GetTickCount64", "InitializeCriticalSection", "IsDBCSLeadByteEx",
    "IsDebuggerPresent", "LeaveCriticalSection", "LoadLibraryA", "LoadLibraryW", "MoveFileExW", "MultiByteToWideChar",
    "OpenProcess", "OutputDebugStringA", "RaiseException", "ReadFile", "ReleaseMutex", "ReleaseSemaphore", "RemoveVectoredExceptionHandler",
    "ResetEvent", "ResumeThread", "RtlCaptureContext", "RtlLookupFunctionEntry", "RtlUnwindEx", "RtlVirtualUnwind",
    "SetEndOfFile", "SetEvent", "SetLastError", "SetProcessAffinityMask", "SetThreadContext", "SetThreadPriority",
    "SetUnhandledExceptionFilter", "Sleep", "SuspendThread", "TlsAlloc", "TlsGetValue", "TlsSetValue",
    "TryEnterCriticalSection", "VirtualProtect", "VirtualQuery", "WaitForMultipleObjects", "WaitForSingleObject",
    "WideCharToMultiByte", "WriteConsoleW", "WriteFile", "WritePrivateProfileStringW", "__C_specific_handler",
};
const std::set<std::string> kVistaMsvcrt = {
    "___lc_codepage_func", "___mb_cur_max_func", "__iob_func", "__mb_cur_max", "__p__commode", "__p__fmode",
    "__p__wcmdln", "__set_app_type", "__setusermatherr", "__wgetmainargs", "__winitenv", "_amsg_exit",
    "_beginthreadex", "_cexit", "_close", "_commode", "_endthreadex", "_errno", "_fmode", "_initterm", "_iob",
    "_onexit", "_read", "_setjmp", "_setjmp3", "_strdup", "_ultoa", "_wcmdln", "abort", "atoi", "calloc", "exit",
    "fprintf", "fputc", "fputs", "free", "fwrite", "localeconv", "longjmp", "malloc", "memchr", "memcmp", "memcpy",
    "memmove", "memset", "printf", "realloc", "setlocale", "signal", "strchr", "strcmp", "strerror", "strlen",
    "strncmp", "vfprintf", "wcslen",
};

class ImageTest : public testing::TestWithParam<ImageCase> {
 protected:
  const std::string image_ = ReadBytes(GetParam().path);
};

TEST_P(ImageTest, IsForItsMachine) { EXPECT_EQ(ReadHeaders(image_).file.Machine, GetParam().machine); }

TEST_P(ImageTest, ProgramNeedsOnlyKernel32AndMsvcrt) {
  std::vector<std::string> dlls;
  for (const auto& [dll, functions] : Imports(image_)) dlls.push_back(dll);
  EXPECT_EQ(dlls, (std::vector<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
}

TEST_P(ImageTest, ImportsOnlyWhatVistaHas) {
  for (const auto& [dll, functions] : Imports(image_)) {
    const std::set<std::string>& known = dll == "KERNEL32.dll" ? kVistaKernel32 : kVistaMsvcrt;
    for (const std::string& function : functions) EXPECT_TRUE(known.contains(function)) << dll << " " << function;
  }
}

// The loader refuses a program that asks for a later Windows than the one it runs on.
TEST_P(ImageTest, AsksForNoWindowsAfterVista) {
  const Headers headers = ReadHeaders(image_);
  EXPECT_LE(headers.subsystemMajor * 100 + headers.subsystemMinor, 600);
  EXPECT_LE(headers.systemMajor * 100 + headers.systemMinor, 600);
}

TEST_P(ImageTest, IsStripped) {
  const Headers headers = ReadHeaders(image_);
  EXPECT_EQ(headers.file.PointerToSymbolTable, 0u);
  EXPECT_EQ(headers.file.NumberOfSymbols, 0u);
  for (const IMAGE_SECTION_HEADER& section : headers.sections) {
    std::string name(reinterpret_cast<const char*>(section.Name), strnlen(reinterpret_cast<const char*>(section.Name), 8));
    // Long names, such as those of the debug sections, stand in the symbol table: "/4" and the like.
    EXPECT_FALSE(name.starts_with(".debug") || name.starts_with("/")) << name;
  }
}

// Two builds of the same source are the same bytes only without the time of the link.
TEST_P(ImageTest, HasNoLinkTime) { EXPECT_EQ(ReadHeaders(image_).file.TimeDateStamp, 0u); }

INSTANTIATE_TEST_SUITE_P(Images, ImageTest, testing::ValuesIn(ImagesUnderTest()),
                         [](const testing::TestParamInfo<ImageCase>& info) { return info.param.name; });

}  // namespace
