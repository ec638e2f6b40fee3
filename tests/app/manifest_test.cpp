// qvreg.exe carries its manifest where Windows looks for it: resource type 24 (RT_MANIFEST), id 1.
// Wine ignores what the manifest asks for, so its presence and content are what can be checked here.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/scratch_win32.h"

namespace {

using winsupport::BuildPath;
using winsupport::ReadBytes;

// A program loaded for its resources only; nothing in it runs.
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
    EnumResourceNamesW(
        module_, type,
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) -> BOOL {
          reinterpret_cast<std::vector<ULONG_PTR>*>(found)->push_back(reinterpret_cast<ULONG_PTR>(name));
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&ids));
    return ids;
  }

 private:
  HMODULE module_;
};

TEST(ManifestTest, IsTheSourceManifestAsResourceOne) {
  ResourceImage program(BuildPath(QVREG_EXE));
  ASSERT_TRUE(program.Loaded()) << "error " << GetLastError();
  EXPECT_EQ(program.Ids(RT_MANIFEST), std::vector<ULONG_PTR>{1});
  EXPECT_EQ(program.Resource(RT_MANIFEST, 1), ReadBytes(BuildPath(MANIFEST)));
}

TEST(ManifestTest, RunsAsInvokerAndIsDpiAware) {
  ResourceImage program(BuildPath(QVREG_EXE));
  ASSERT_TRUE(program.Loaded()) << "error " << GetLastError();
  const std::string manifest = program.Resource(RT_MANIFEST, 1);
  for (const char* part : {R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
                           R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>)",
                           R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">)"
                           R"(PerMonitorV2, PerMonitor</dpiAwareness>)"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
}

}  // namespace
