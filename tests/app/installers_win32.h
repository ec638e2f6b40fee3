// What the tests of the example installers (examples/installer) share: a copy of the sample IDE folder to
// install into, and what it must hold afterwards. The payload is the build's one list (EXAMPLE_PAYLOAD).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_win32.h"

namespace winsupport {

class IdeFolderTest : public testing::Test {
 protected:
  IdeFolderTest();

  // The folder holds TOOLS.INI, the payload with the bytes of examples/installer/payload, and `more`
  // (what else the installer puts there), nothing else.
  void ExpectInstalled(const std::vector<std::wstring>& more = {}) const;
  // TOOLS.INI names the database and the driver, and still holds the other makers' entries.
  void ExpectRegistered() const;
  // TOOLS.INI is the sample's, byte for byte, and unwritten since `stamp`; nothing else is there.
  void ExpectOnlyTheSample(const std::wstring& stamp) const;

  const std::string sample_;
  ScratchFolder ide_;
  const std::wstring registry_ = ide_ / L"TOOLS.INI";
};

}  // namespace winsupport
