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

using winsupport::BuildPath;
using winsupport::IdeFolderTest;
using winsupport::ProcessResult;
using winsupport::ReadBytes;
using winsupport::RunProgram;
using winsupport::ScratchFolder;
using winsupport::Stamp;

const std::wstring kPackage = BuildPath(EXAMPLE_MSI);

std::wstring Msiexec() {
  WCHAR system[MAX_PATH + 1];
  UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);
  return std::wstring(system, length) + L"\\msiexec.exe";
}

// Windows Installer keeps a product installed in its own records, here the shared Wine prefix's: each test
// removes it before and after, or the next install would be a repair of the last test's folder.
class MsiInstallerTest : public IdeFolderTest {
 protected:
  MsiInstallerTest() { Run(L"/x"); }
  ~MsiInstallerTest() override { Run(L"/x"); }

  ProcessResult Install() { return Run(L"/i"); }

  // What the last run's log says the custom action returned: "1" when it succeeded; a failure is "3" on
  // Windows, "0" under Wine 8. Empty when it did not run. A deferred action ends twice in the log, when it
  // is scheduled and when it runs: the last one counts.
  std::string Registration() const {
    const std::string log = ReadBytes(log_);
    const std::string marker = ": RegisterWithIde. Return value ";
    const std::size_t at = log.rfind(marker);
    return at == std::string::npos ? std::string() : log.substr(at + marker.size(), 1);
  }

 private:
  // A silent msiexec run on the package for the IDE folder, logged; msiexec itself starts elsewhere.
  ProcessResult Run(const std::wstring& action) {
    ScratchFolder elsewhere;
    return RunProgram(Msiexec(), elsewhere.Path(),
                      {action, kPackage, L"/qn", L"IDEFOLDER=" + ide_.Path() + L"\\", L"/l*v", log_});
  }

  ScratchFolder logs_;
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
  const std::wstring stamp = Stamp(registry_);

  const DWORD status = Install().status;
  // ERROR_INSTALL_FAILURE on Windows; Wine 8's msiexec reports ERROR_FUNCTION_FAILED.
  EXPECT_TRUE(status == ERROR_INSTALL_FAILURE || status == ERROR_FUNCTION_FAILED) << status;
  const std::string registration = Registration();
  EXPECT_NE(registration, "1");
  EXPECT_NE(registration, "") << "the log does not show the custom action";
  ExpectOnlyTheSample(stamp);

  ASSERT_TRUE(SetFileAttributesW(registry_.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(Install().status, 0u);
  ExpectInstalled({L"qvreg.exe"});
  ExpectRegistered();
}

// The product is installed by then: msiexec runs the install on it again, qvreg.exe included.
TEST_F(MsiInstallerTest, SecondInstallChangesNothing) {
  ASSERT_EQ(Install().status, 0u);
  const std::string bytes = ReadBytes(registry_);
  const std::wstring stamp = Stamp(registry_);

  EXPECT_EQ(Install().status, 0u);
  EXPECT_EQ(Registration(), "1");
  EXPECT_EQ(ReadBytes(registry_), bytes);
  EXPECT_EQ(Stamp(registry_), stamp) << "the second install wrote TOOLS.INI";
  ExpectInstalled({L"qvreg.exe"});
}

}  // namespace
