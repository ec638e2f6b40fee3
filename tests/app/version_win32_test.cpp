// The version resource as Windows hands it to Explorer's Details tab and to installers that compare
// versions before they replace a file: read back with the system's own version calls.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/images_win32.h"
#include "support/scratch_win32.h"

namespace {

using winsupport::ImageCase;
using winsupport::ImagesUnderTest;
using winsupport::Widen;

// The version resource of a program, or nothing when it has none.
class VersionInfo {
 public:
  explicit VersionInfo(const std::wstring& path) {
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    if (size == 0) return;
    data_.resize(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data_.data())) data_.clear();
  }

  bool Found() const { return !data_.empty(); }

  const VS_FIXEDFILEINFO* Fixed() const {
    return static_cast<const VS_FIXEDFILEINFO*>(Query(L"\\", sizeof(VS_FIXEDFILEINFO)));
  }

  // The first language and code page the resource lists, as a VerQueryValueW path part: "040904b0".
  std::wstring Translation() const {
    auto pair = static_cast<const WORD*>(Query(L"\\VarFileInfo\\Translation", 2 * sizeof(WORD)));
    if (pair == nullptr) return {};
    WCHAR text[9];
    wsprintfW(text, L"%04x%04x", pair[0], pair[1]);
    return text;
  }

  // A string of the first translation, or nothing when it is absent.
  std::wstring String(const std::wstring& name) const {
    UINT length = 0;
    void* value = nullptr;
    std::wstring path = L"\\StringFileInfo\\" + Translation() + L"\\" + name;
    // VerQueryValueW takes a non-const block and path; it changes neither.
    if (!VerQueryValueW(const_cast<BYTE*>(data_.data()), path.c_str(), &value, &length) || length == 0) return {};
    std::wstring text(static_cast<const WCHAR*>(value), length);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
  }

 private:
  const void* Query(LPCWSTR path, UINT atLeast) const {
    UINT length = 0;
    void* value = nullptr;
    if (!VerQueryValueW(const_cast<BYTE*>(data_.data()), path, &value, &length) || length < atLeast) return nullptr;
    return value;
  }

  std::vector<BYTE> data_;
};

class VersionTest : public testing::TestWithParam<ImageCase> {};

TEST_P(VersionTest, FixedPartIsTheProjectVersion) {
  VersionInfo info(GetParam().path);
  ASSERT_TRUE(info.Found()) << "error " << GetLastError();
  const VS_FIXEDFILEINFO* fixed = info.Fixed();
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->dwSignature, 0xfeef04bdu);
  const DWORD high = MAKELONG(QVREG_VERSION_MINOR, QVREG_VERSION_MAJOR);
  const DWORD low = MAKELONG(0, QVREG_VERSION_PATCH);
  EXPECT_EQ(fixed->dwFileVersionMS, high);
  EXPECT_EQ(fixed->dwFileVersionLS, low);
  EXPECT_EQ(fixed->dwProductVersionMS, high);
  EXPECT_EQ(fixed->dwProductVersionLS, low);
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "marked debug, pre-release, patched or private";
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_P(VersionTest, StringsNameTheMakerAndTheFile) {
  VersionInfo info(GetParam().path);
  ASSERT_TRUE(info.Found()) << "error " << GetLastError();
  EXPECT_EQ(info.Translation(), L"040904b0");
  const std::wstring version = Widen(QVREG_VERSION);
  const std::wstring product = Widen(QVREG_NAME);
  const std::vector<std::pair<std::wstring, std::wstring>> strings = {
      {L"CompanyName", Widen(QVREG_COMPANY)},
      {L"FileDescription", Widen(QVREG_DESCRIPTION)},
      {L"ProductName", product},
      {L"FileVersion", version},
      {L"ProductVersion", version},
      {L"InternalName", product},
      {L"OriginalFilename", product + L".exe"},
      {L"LegalCopyright", Widen(QVREG_COPYRIGHT)},
  };
  for (const auto& [name, value] : strings) EXPECT_EQ(info.String(name), value) << std::string(name.begin(), name.end());
}

INSTANTIATE_TEST_SUITE_P(Images, VersionTest, testing::ValuesIn(ImagesUnderTest()),
                         [](const testing::TestParamInfo<ImageCase>& info) { return info.param.name; });

}  // namespace
