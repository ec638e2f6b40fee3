/*
 * Gives installer tests a sample IDE folder and the checks to run on it. The constructor puts the
 * sample TOOLS.INI there, RunInstaller starts a program whose arguments name the target, and the
 * Expect methods then compare files and entries. ReadRegistry has to be called before the run that
 * ExpectRegistryUnchanged judges.
 */
#include "app/installers_win32.h"

#include <algorithm>

#include "support/run_cases.h"

namespace winsupport {

namespace {

// The payload files relative to payload/, from the build's list ("a|b").
std::vector<std::string> Payload() {
  std::vector<std::string> files;
  std::string list = EXAMPLE_PAYLOAD;
  // With "a|b" the pieces start at 0 and 2; the last find returns npos, which min cuts to the size
  // 3, so start becomes 4 and the loop ends.
  for (std::size_t start = 0, end; start <= list.size(); start = end + 1) {
    end = std::min(list.find('|', start), list.size());
    files.push_back(list.substr(start, end - start));
  }
  return files;
}

std::wstring WindowsPath(const std::string& relative) {
  std::wstring path = Widen(relative);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

std::wstring ValueOf(const std::wstring& registry, LPCWSTR section, LPCWSTR key) {
  WCHAR value[1024];
  // The default tells a missing key from one with an empty value, which ExpectRegistered requires
  // of TDRV4.
  DWORD count = GetPrivateProfileStringW(section, key, L"(absent)", value, 1024, registry.c_str());
  return std::wstring(value, count);
}

}  // namespace

IdeFolderTest::IdeFolderTest() { WriteBytes(registry_, ReadBytes(BuildPath(EXAMPLES "/ide/TOOLS.INI"))); }

ProcessResult IdeFolderTest::RunInstaller(const std::wstring& program,
                                          const std::vector<std::wstring>& arguments) const {
  ScratchFolder elsewhere;
  return RunProgram(program, elsewhere.Path(), arguments);
}

void IdeFolderTest::ExpectInstalled(const std::vector<std::wstring>& more) const {
  std::vector<std::wstring> expected = more;
  expected.push_back(L"TOOLS.INI");
  for (const std::string& file : Payload()) {
    expected.push_back(WindowsPath(file));
    const std::wstring installed = ide_ / WindowsPath(file);
    // A missing file is not read here; the comparison of the whole lists below reports it.
    if (GetFileAttributesW(installed.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    EXPECT_EQ(ReadBytes(installed), ReadBytes(BuildPath(EXAMPLES "/installer/payload/" + file))) << file;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ide_.Files(), expected);
}

void IdeFolderTest::ExpectRegistered() const {
  EXPECT_EQ(ValueOf(registry_, L"UV2", L"CDB1"), L"UV4\\ZEBRA.CDB(\"Zebra Chips Database\")");
  EXPECT_EQ(ValueOf(registry_, L"UV2", L"CDB2"), Widen(runcases::kDb));
  EXPECT_EQ(ValueOf(registry_, L"C51", L"TDRV2"), Widen(runcases::kDrv));
  EXPECT_EQ(ValueOf(registry_, L"C51", L"TDRV3"), L"BIN\\ACME.dll(\"Acme Emulator\")");
  EXPECT_EQ(ValueOf(registry_, L"C51", L"TDRV4"), L"");
}

IdeFolderTest::RegistryFile IdeFolderTest::ReadRegistry() const { return {ReadBytes(registry_), Stamp(registry_)}; }

void IdeFolderTest::ExpectRegistryUnchanged(const RegistryFile& before) const {
  EXPECT_EQ(ReadBytes(registry_), before.bytes);
  // The stamp is there to catch a rewrite with identical bytes, which the comparison above lets
  // through.
  EXPECT_EQ(Stamp(registry_), before.stamp) << "TOOLS.INI was written";
}

}  // namespace winsupport
