// The example installer (examples/installer, built with makensis) as an installer team runs it: silently,
// into copies of the sample IDE folder. It installs the maker's files, runs qvreg.exe in the IDE folder and
// fails with the program's message when the registration fails.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_cases.h"
#include "support/scratch_win32.h"

namespace {

using winsupport::BuildPath;
using winsupport::ProcessResult;
using winsupport::ReadBytes;
using winsupport::RunProgram;
using winsupport::ScratchFolder;
using winsupport::Stamp;
using winsupport::Widen;
using winsupport::WriteBytes;

const std::wstring kInstaller = BuildPath(EXAMPLE_INSTALLER_EXE);
const std::string kSample = ReadBytes(BuildPath(EXAMPLES "/ide/TOOLS.INI"));
const std::vector<std::string> kPayload = {"C51/Quorvane/CDB/QV.CDB", "C51/Quorvane/BIN/QV-WIRE.dll"};

std::wstring WindowsPath(const std::string& relative) {
  std::wstring path = Widen(relative);
  for (wchar_t& unit : path) unit = unit == L'/' ? L'\\' : unit;
  return path;
}

std::wstring ValueOf(const std::wstring& registry, LPCWSTR section, LPCWSTR key) {
  WCHAR value[1024];
  DWORD count = GetPrivateProfileStringW(section, key, L"(absent)", value, 1024, registry.c_str());
  return std::wstring(value, count);
}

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

class InstallerTest : public testing::Test {
 protected:
  InstallerTest() { WriteBytes(registry_, kSample); }

  // A silent install into the IDE folder; the installer itself starts elsewhere.
  ProcessResult Install() {
    ScratchFolder elsewhere;
    return RunProgram(kInstaller, elsewhere.Path(), {L"/S", L"/D=" + ide_.Path()});
  }

  void ExpectPayloadInstalled() {
    for (const std::string& file : kPayload) {
      const std::wstring installed = ide_ / WindowsPath(file);
      ASSERT_NE(GetFileAttributesW(installed.c_str()), INVALID_FILE_ATTRIBUTES) << file;
      EXPECT_EQ(ReadBytes(installed), ReadBytes(BuildPath(EXAMPLES "/installer/payload/" + file))) << file;
    }
    // qvreg.exe ran from the installer's own temporary folder, and went with it.
    EXPECT_EQ(ide_.Names(), (std::vector<std::wstring>{L"C51", L"TOOLS.INI"}));
  }

  InstallerTemp temp_;
  ScratchFolder ide_;
  const std::wstring registry_ = ide_ / L"TOOLS.INI";
};

TEST_F(InstallerTest, RegistersInTheChosenFolder) {
  ProcessResult result = Install();
  EXPECT_EQ(result.status, 0u);
  ExpectPayloadInstalled();
  EXPECT_EQ(ValueOf(registry_, L"UV2", L"CDB1"), L"UV4\\ZEBRA.CDB(\"Zebra Chips Database\")");
  EXPECT_EQ(ValueOf(registry_, L"UV2", L"CDB2"), Widen(runcases::kDb));
  EXPECT_EQ(ValueOf(registry_, L"C51", L"TDRV2"), Widen(runcases::kDrv));
  EXPECT_EQ(ValueOf(registry_, L"C51", L"TDRV3"), L"BIN\\ACME.dll(\"Acme Emulator\")");
  EXPECT_EQ(ValueOf(registry_, L"C51", L"TDRV4"), L"");
  EXPECT_EQ(temp_.Log(), L"");
}

// The files stay installed; once TOOLS.INI can be written, installing again completes the registration.
TEST_F(InstallerTest, ReadOnlyRegistryFailsTheInstallUntilFixed) {
  ASSERT_TRUE(SetFileAttributesW(registry_.c_str(), FILE_ATTRIBUTE_READONLY));
  const std::wstring stamp = Stamp(registry_);

  ProcessResult result = Install();
  EXPECT_EQ(result.status, 2u);
  EXPECT_EQ(ReadBytes(registry_), kSample);
  EXPECT_EQ(Stamp(registry_), stamp);
  // The message as the installer decoded it: the OEM and ANSI code pages of a Simplified Chinese locale
  // both hold it; a Western one has '?' for each Chinese character.
  const std::wstring message = GetACP() == 936 ? L"错误: 写入 TOOLS.INI 失败" : L"??: ?? TOOLS.INI ??";
  EXPECT_EQ(temp_.Log(), ide_.Path() + L": " + message + L"\r\n");
  ExpectPayloadInstalled();

  ASSERT_TRUE(SetFileAttributesW(registry_.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(Install().status, 0u);
  EXPECT_EQ(ValueOf(registry_, L"UV2", L"CDB2"), Widen(runcases::kDb));
  EXPECT_EQ(ValueOf(registry_, L"C51", L"TDRV2"), Widen(runcases::kDrv));
}

TEST_F(InstallerTest, SecondInstallChangesNothing) {
  ASSERT_EQ(Install().status, 0u);
  const std::string bytes = ReadBytes(registry_);
  const std::wstring stamp = Stamp(registry_);

  ProcessResult second = Install();
  EXPECT_EQ(second.status, 0u);
  EXPECT_EQ(ReadBytes(registry_), bytes);
  EXPECT_EQ(Stamp(registry_), stamp) << "the second install wrote TOOLS.INI";
  ExpectPayloadInstalled();
}

}  // namespace
