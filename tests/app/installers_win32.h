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
  // The IDE folder holds a copy of examples/ide/TOOLS.INI.
  IdeFolderTest();

  // Runs an installer (or msiexec) with `arguments`, started in a folder of its own, not the IDE folder.
  ProcessResult RunInstaller(const std::wstring& program, const std::vector<std::wstring>& arguments) const;
  // The folder holds TOOLS.INI, the payload with the bytes of examples/installer/payload, and `more`
  // (what else the installer puts there), nothing else.
  void ExpectInstalled(const std::vector<std::wstring>& more = {}) const;
  // TOOLS.INI names the database and the driver, and still holds the other makers' entries.
  void ExpectRegistered() const;

  // TOOLS.INI's bytes and stamp, to tell afterwards whether anything wrote to it.
  struct RegistryFile {
    std::string bytes;
    std::wstring stamp;
  };
  RegistryFile ReadRegistry() const;
  // TOOLS.INI has the bytes and the stamp it had: nothing wrote to it.
  void ExpectRegistryUnchanged(const RegistryFile& before) const;

  ScratchFolder ide_;
  const std::wstring registry_ = ide_ / L"TOOLS.INI";
};

}  // namespace winsupport
