/*
 * Builds the list of programs on the first call and hands every caller that same list, with this
 * build's own program first.
 */
#include "app/images_win32.h"

#include <string_view>

#include "support/scratch_win32.h"

namespace winsupport {

const std::vector<ImageCase>& ImagesUnderTest() {
  static const std::vector<ImageCase> images = [] {
    constexpr WORD thisMachine = sizeof(void*) == 8 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;
    std::vector<ImageCase> list{{thisMachine == IMAGE_FILE_MACHINE_AMD64 ? "x64" : "x86", BuildPath(QVREG_EXE),
                                 thisMachine}};
    // The macro must be defined either way; empty means no second program.
    if (!std::string_view(QVREG_X86_EXE).empty()) {
      list.push_back({"x86", BuildPath(QVREG_X86_EXE), IMAGE_FILE_MACHINE_I386});
    }
    return list;
  }();
  return images;
}

}  // namespace winsupport
