// The built programs the image tests look at: this build's qvreg.exe and, when the build was told where
// it is (QVREG_X86_EXE), the 32-bit one, which cannot run here but can be read.
#pragma once

#include <windows.h>

#include <ostream>
#include <string>
#include <vector>

namespace winsupport {

struct ImageCase {
  std::string name;
  std::wstring path;
  WORD machine;  // IMAGE_FILE_MACHINE_*
};

inline void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }

const std::vector<ImageCase>& ImagesUnderTest();

}  // namespace winsupport
