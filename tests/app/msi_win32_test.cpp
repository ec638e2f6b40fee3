// The example MSI (examples/installer/qvreg-setup.wxs, built with wixl and msibuild) as an installer team
// runs it: msiexec, silently, into copies of the sample IDE folder. It installs the maker's files and
// qvreg.exe, runs qvreg.exe in the IDE folder as a deferred custom action, and rolls the install back when
// the registration fails.
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/installers_win32.h"
#include "support/scratch_win32.h"

namespace {

using winsupport::IdeFolderTest;

const std::wstring kPackage = winsupport::BuildPath(EXAMPLE_MSI);

std::wstring Msiexec() {
  WCHAR system[MAX_PATH + 1];
  UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);
  return std::wstring(system, length) + L"\\msiexec.exe";
}

// Windows Installer keeps a product installed in its own records, here the shared Wine prefix's: each test
// removes it before and after, or the next install would find it installed, in the last test's folder.
class MsiInstallerTest : public IdeFolderTest {
 protected:
  MsiInstallerTest() { Run(L"/x"); }
  ~MsiInstallerTest() override { Run(L"/x"); }

  winsupport::ProcessResult Install() { return Run(L"/i"); }

  // What the last run's log says the custom action returned: "1" when it succeeded; a failure is "3" on
  // Windows, "0" under Wine 8. Empty when it did not run. A deferred action ends twice in the log, when it
  // is scheduled and when it runs: the last one counts.
  std::string Registration() const {
    const std::string log = winsupport::ReadBytes(log_);
    const std::string marker = ": RegisterWithIde. Return value ";
    const std::size_t at = log.rfind(marker);
    return at == std::string::npos ? std::string() : log.substr(at + marker.size(), 1);
  }

 private:
  // A silent msiexec run on the package for the IDE folder, logged.
  winsupport::ProcessResult Run(const std::wstring& action) {
    return RunInstaller(Msiexec(), {action, kPackage, L"/qn", L"IDEFOLDER=" + ide_.Path() + L"\\", L"/l*v", log_});
  }

  winsupport::ScratchFolder logs_;
  const std::wstring log_ = logs_ / L"msiexec.log";
};

TEST_F(MsiInstallerTest, RegistersInTheChosenFolder) {
  EXPECT_EQ(Install().status, 0u);
  EXPECT_EQ(Registration(), "1");
  ExpectInstalled({L"qvreg.exe"});
  ExpectRegistered();
}

// Nothing of the install stays; once TOOLS.INI can be written, installing again completes it.
TEST_F(MsiInstallerTest, ReadOnlyRegistryRollsTheInstallBackUntilFixed) {
  ASSERT_TRUE(SetFileAttributesW(registry_.c_str(), FILE_ATTRIBUTE_READONLY));
  const RegistryFile before = ReadRegistry();

  const DWORD status = Install().status;
  // ERROR_INSTALL_FAILURE on Windows; Wine 8's msiexec reports ERROR_FUNCTION_FAILED.
  EXPECT_TRUE(status == ERROR_INSTALL_FAILURE || status == ERROR_FUNCTION_FAILED) << status;
  const std::string registration = Registration();
  EXPECT_NE(registration, "1");
  EXPECT_NE(registration, "") << "the log does not show the custom action";
  ExpectRegistryUnchanged(before);
  EXPECT_EQ(ide_.Files(), std::vector<std::wstring>{L"TOOLS.INI"});

  ASSERT_TRUE(SetFileAttributesW(registry_.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(Install().status, 0u);
  ExpectInstalled({L"qvreg.exe"});
  ExpectRegistered();
}

// The product is installed by then: msiexec runs the install on it again, qvreg.exe included.
TEST_F(MsiInstallerTest, SecondInstallChangesNothing) {
  ASSERT_EQ(Install().status, 0u);
  const RegistryFile first = ReadRegistry();

  EXPECT_EQ(Install().status, 0u);
  EXPECT_EQ(Registration(), "1");
  ExpectRegistryUnchanged(first);
  ExpectInstalled({L"qvreg.exe"});
}

}  // namespace
