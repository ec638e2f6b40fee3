// qvreg.exe carries its manifest where Windows looks for it: resource type 24 (RT_MANIFEST), id 1.
// Wine ignores what the manifest asks for, so its presence and content are what can be checked here.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/images_win32.h"
#include "support/scratch_win32.h"

namespace {

using winsupport::BuildPath;
using winsupport::ImageCase;
using winsupport::ImagesUnderTest;
using winsupport::ReadBytes;

// A program loaded for its resources only; nothing in it runs, so a 32-bit one can be read too.
class ResourceImage {
 public:
  explicit ResourceImage(const std::wstring& path)
      : module_(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~ResourceImage() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  ResourceImage(const ResourceImage&) = delete;
  ResourceImage& operator=(const ResourceImage&) = delete;

  bool Loaded() const { return module_ != nullptr; }

  // The bytes of resource `id` of `type`, or nothing when there is none.
  std::string Resource(LPCWSTR type, WORD id) const {
    HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (bytes == nullptr) return {};
    return std::string(static_cast<const char*>(bytes), SizeofResource(module_, found));
  }

  // The ids of every resource of `type`.
  std::vector<ULONG_PTR> Ids(LPCWSTR type) const {
    std::vector<ULONG_PTR> ids;
    EnumResourceNamesW(module_, type, AddId, reinterpret_cast<LONG_PTR>(&ids));
    return ids;
  }

 private:
  // A named function: a lambda does not convert to the 32-bit build's stdcall callback.
  static BOOL CALLBACK AddId(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR ids) {
    reinterpret_cast<std::vector<ULONG_PTR>*>(ids)->push_back(reinterpret_cast<ULONG_PTR>(name));
    return TRUE;
  }

  HMODULE module_;
};

class ManifestTest : public testing::TestWithParam<ImageCase> {};

TEST_P(ManifestTest, IsTheSourceManifestAsResourceOne) {
  ResourceImage program(GetParam().path);
  ASSERT_TRUE(program.Loaded()) << "error " << GetLastError();
  EXPECT_EQ(program.Ids(RT_MANIFEST), std::vector<ULONG_PTR>{1});
  EXPECT_EQ(program.Resource(RT_MANIFEST, 1), ReadBytes(BuildPath(MANIFEST)));
}

TEST_P(ManifestTest, RunsAsInvokerAndIsDpiAware) {
  ResourceImage program(GetParam().path);
  ASSERT_TRUE(program.Loaded()) << "error " << GetLastError();
  const std::string manifest = program.Resource(RT_MANIFEST, 1);
  for (const char* part : {R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
                           R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>)",
                           R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">)"
                           R"(PerMonitorV2, PerMonitor</dpiAwareness>)"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
}

// Without its entry, Windows runs the program with the compatibility shims of an older version.
TEST_P(ManifestTest, DeclaresEveryWindowsFromVistaOn) {
  ResourceImage program(GetParam().path);
  ASSERT_TRUE(program.Loaded()) << "error " << GetLastError();
  const std::string manifest = program.Resource(RT_MANIFEST, 1);
  const std::string section = R"(<compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">)";
  const std::size_t start = manifest.find(section);
  ASSERT_NE(start, std::string::npos);
  const std::string compatibility = manifest.substr(start, manifest.find("</compatibility>", start) - start);
  const std::vector<std::pair<const char*, const char*>> systems = {
      {"Vista", "{e2011457-1546-43c5-a5fe-008deee3d3f0}"},   {"7", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"},
      {"8", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"},       {"8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"},
      {"10 and 11", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"},
  };
  for (const auto& [system, id] : systems) {
    EXPECT_NE(compatibility.find(std::string(R"(<supportedOS Id=")") + id + R"("/>)"), std::string::npos)
        << "Windows " << system;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ManifestTest, testing::ValuesIn(ImagesUnderTest()),
                         [](const testing::TestParamInfo<ImageCase>& info) { return info.param.name; });

}  // namespace
