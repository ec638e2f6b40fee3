// The example installer (examples/installer, built with makensis) as an installer team runs it: silently,
// into copies of the sample IDE folder. It installs the maker's files, runs qvreg.exe in the IDE folder and
// fails with the program's message when the registration fails.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/installers_win32.h"
#include "support/scratch_win32.h"

namespace {

using winsupport::BuildPath;
using winsupport::IdeFolderTest;
using winsupport::ProcessResult;
using winsupport::ReadBytes;
using winsupport::ScratchFolder;

const std::wstring kInstaller = BuildPath(EXAMPLE_INSTALLER_EXE);

// The installer's %TEMP% while it lives, where a silent run logs a failure.
class InstallerTemp {
 public:
  InstallerTemp() {
    SetEnvironmentVariableW(L"TMP", folder_.Path().c_str());
    SetEnvironmentVariableW(L"TEMP", folder_.Path().c_str());
  }
  ~InstallerTemp() {
    SetEnvironmentVariableW(L"TMP", previousTmp_.c_str());
    SetEnvironmentVariableW(L"TEMP", previousTemp_.c_str());
  }
  InstallerTemp(const InstallerTemp&) = delete;
  InstallerTemp& operator=(const InstallerTemp&) = delete;

  // What the installer logged, as UTF-16 text without its byte-order mark; nothing when it logged nothing.
  std::wstring Log() const {
    const std::wstring path = folder_ / L"qvreg-setup.log";
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
    std::string bytes = ReadBytes(path);
    if (!bytes.starts_with("\xff\xfe")) return L"(no UTF-16LE byte-order mark)";
    std::wstring text((bytes.size() - 2) / 2, L'\0');
    std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
    return text;
  }

 private:
  static std::wstring Get(LPCWSTR name) {
    WCHAR value[MAX_PATH + 1] = L"";
    GetEnvironmentVariableW(name, value, MAX_PATH + 1);
    return value;
  }

  std::wstring previousTmp_ = Get(L"TMP");
  std::wstring previousTemp_ = Get(L"TEMP");
  ScratchFolder folder_;
};

class InstallerTest : public IdeFolderTest {
 protected:
  // A silent install into the IDE folder.
  ProcessResult Install() { return RunInstaller(kInstaller, {L"/S", L"/D=" + ide_.Path()}); }

  InstallerTemp temp_;
};

TEST_F(InstallerTest, RegistersInTheChosenFolder) {
  ProcessResult result = Install();
  EXPECT_EQ(result.status, 0u);
  // qvreg.exe ran from the installer's own temporary folder, and went with it.
  ExpectInstalled();
  ExpectRegistered();
  EXPECT_EQ(temp_.Log(), L"");
}

// The files stay installed; once TOOLS.INI can be written, installing again completes the registration.
TEST_F(InstallerTest, ReadOnlyRegistryFailsTheInstallUntilFixed) {
  ASSERT_TRUE(SetFileAttributesW(registry_.c_str(), FILE_ATTRIBUTE_READONLY));
  const RegistryFile before = ReadRegistry();

  ProcessResult result = Install();
  EXPECT_EQ(result.status, 2u);
  ExpectRegistryUnchanged(before);
  // The message as the installer decoded it: the OEM and ANSI code pages of a Simplified Chinese locale
  // both hold it; a Western one gets its English form.
  const std::wstring message = GetACP() == 936 ? L"错误: 写入 TOOLS.INI 失败" : L"error: writing TOOLS.INI failed";
  EXPECT_EQ(temp_.Log(), ide_.Path() + L": " + message + L"\r\n");
  ExpectInstalled();

  ASSERT_TRUE(SetFileAttributesW(registry_.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(Install().status, 0u);
  ExpectRegistered();
}

TEST_F(InstallerTest, SecondInstallChangesNothing) {
  ASSERT_EQ(Install().status, 0u);
  const RegistryFile first = ReadRegistry();

  EXPECT_EQ(Install().status, 0u);
  ExpectRegistryUnchanged(first);
  ExpectInstalled();
}

}  // namespace
