// qvreg.exe runs on a bare Windows: it needs no DLL beyond the system's KERNEL32 and msvcrt. A missing
// DLL shows on a user's machine only as a failed start, so the list is read from the file itself.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/scratch_win32.h"

namespace {

using winsupport::BuildPath;
using winsupport::ReadBytes;

template <typename T>
T At(const std::string& image, std::size_t offset) {
  if (offset > image.size() || image.size() - offset < sizeof(T)) throw std::out_of_range("past the image's end");
  T value;
  std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}

// Where the bytes at address `rva` lie in the file.
std::size_t FileOffset(const std::string& image, std::size_t sections, WORD count, DWORD rva) {
  for (WORD i = 0; i < count; ++i) {
    auto section = At<IMAGE_SECTION_HEADER>(image, sections + i * sizeof(IMAGE_SECTION_HEADER));
    if (rva >= section.VirtualAddress && rva - section.VirtualAddress < section.SizeOfRawData) {
      return section.PointerToRawData + (rva - section.VirtualAddress);
    }
  }
  throw std::out_of_range("address outside every section");
}

// The names of the DLLs a 64-bit program imports, in the order of its import table.
std::vector<std::string> ImportedDlls(const std::string& image) {
  auto headersAt = static_cast<std::size_t>(At<IMAGE_DOS_HEADER>(image, 0).e_lfanew);
  auto headers = At<IMAGE_NT_HEADERS64>(image, headersAt);
  if (headers.Signature != IMAGE_NT_SIGNATURE || headers.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    throw std::runtime_error("not a 64-bit program");
  }
  std::size_t sections = headersAt + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                         headers.FileHeader.SizeOfOptionalHeader;
  WORD count = headers.FileHeader.NumberOfSections;
  DWORD table = headers.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
  std::vector<std::string> names;
  for (std::size_t entry = FileOffset(image, sections, count, table);; entry += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    auto descriptor = At<IMAGE_IMPORT_DESCRIPTOR>(image, entry);
    if (descriptor.Name == 0) break;
    names.emplace_back(image.c_str() + FileOffset(image, sections, count, descriptor.Name));
  }
  return names;
}

TEST(ImportsTest, ProgramNeedsOnlyKernel32AndMsvcrt) {
  std::vector<std::string> dlls = ImportedDlls(ReadBytes(BuildPath(QVREG_EXE)));
  std::sort(dlls.begin(), dlls.end());
  EXPECT_EQ(dlls, (std::vector<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
}

}  // namespace
