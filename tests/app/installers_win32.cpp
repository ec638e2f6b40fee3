#include "app/installers_win32.h"

#include <algorithm>

#include "support/run_cases.h"

namespace winsupport {

namespace {

// The payload files relative to payload/, from the build's list ("a|b").
std::vector<std::string> Payload() {
  std::vector<std::string> files;
  std::string list = EXAMPLE_PAYLOAD;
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
  DWORD count = GetPrivateProfileStringW(section, key, L"(absent)", value, 1024, registry.c_str());
  return std::wstring(value, count);
}

}  // namespace

IdeFolderTest::IdeFolderTest() : sample_(ReadBytes(BuildPath(EXAMPLES "/ide/TOOLS.INI"))) {
  WriteBytes(registry_, sample_);
}

void IdeFolderTest::ExpectInstalled(const std::vector<std::wstring>& more) const {
  std::vector<std::wstring> expected = more;
  expected.push_back(L"TOOLS.INI");
  for (const std::string& file : Payload()) {
    expected.push_back(WindowsPath(file));
    const std::wstring installed = ide_ / WindowsPath(file);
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

void IdeFolderTest::ExpectOnlyTheSample(const std::wstring& stamp) const {
  EXPECT_EQ(ReadBytes(registry_), sample_);
  EXPECT_EQ(Stamp(registry_), stamp);
  EXPECT_EQ(ide_.Files(), std::vector<std::wstring>{L"TOOLS.INI"});
}

}  // namespace winsupport
