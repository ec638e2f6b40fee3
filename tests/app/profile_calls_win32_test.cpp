// What Windows' own profile calls (Wine's when run under Wine) leave behind in each situation TOOLS.INI
// can be in, and what the program concludes from it. ReadProfileText must take exactly the situations
// in which the file is there but cannot be read for read failures: a false alarm would stop every
// install, a missed one would go on to write over a file it could not read.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/scratch_win32.h"
#include "toolreg/toolreg.h"

namespace {

using winsupport::DenyReading;
using winsupport::HeldFile;
using winsupport::ReadBytes;
using winsupport::ScratchFolder;
using winsupport::Stamp;
using winsupport::WriteBytes;

enum class State { NoFile, File, ReadOnlyFile, NoReadPermission, Folder, HeldExclusively, HeldForReading };

const std::string kFile = "[UV2]\r\nCDB0=hello world\r\n";
const std::string kLongValue(300, 'x');
const char kUtf16File[] = "\xff\xfe[\0U\0V\0" "2\0]\0\r\0\n\0C\0D\0B\0" "0\0=\0v\0\r\0\n\0";

// TOOLS.INI in a fresh folder, in one state, and that folder as the working directory.
class RegistryFolder {
 public:
  RegistryFolder(State state, const std::string& bytes) : registry_(folder_ / L"TOOLS.INI") {
    if (state == State::Folder) {
      ready_ = CreateDirectoryW(registry_.c_str(), nullptr);
    } else if (state != State::NoFile) {
      WriteBytes(registry_, bytes);
    }
    if (state == State::ReadOnlyFile) ready_ = SetFileAttributesW(registry_.c_str(), FILE_ATTRIBUTE_READONLY);
    if (state == State::NoReadPermission) ready_ = DenyReading(registry_);
    if (state == State::HeldExclusively || state == State::HeldForReading) {
      held_ = std::make_unique<HeldFile>(registry_, state == State::HeldForReading ? FILE_SHARE_READ : 0);
      ready_ = held_->IsOpen();
    }
    GetCurrentDirectoryW(MAX_PATH, previous_);
    ready_ = ready_ && SetCurrentDirectoryW(folder_.Path().c_str());
  }
  ~RegistryFolder() { SetCurrentDirectoryW(previous_); }
  RegistryFolder(const RegistryFolder&) = delete;
  RegistryFolder& operator=(const RegistryFolder&) = delete;

  bool Ready() const { return ready_; }
  const std::wstring& Registry() const { return registry_; }

 private:
  ScratchFolder folder_;
  std::wstring registry_;
  std::unique_ptr<HeldFile> held_;
  WCHAR previous_[MAX_PATH] = {};
  bool ready_ = true;
};

struct ReadCase {
  std::string name;
  State state;
  std::string bytes;
  LPCWSTR section;
  LPCWSTR key;
  std::wstring value;  // what a read into the program's buffer returns
  DWORD lastError;
  bool readFailure;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

// The last errors are those Wine 8 leaves. Windows may leave others where a read goes through (such as
// ERROR_MORE_DATA for a cut value); what the program concludes must not differ.
const std::vector<ReadCase> kReadCases = {
    {"MissingFile", State::NoFile, "", L"UV2", L"CDB0", L"", ERROR_FILE_NOT_FOUND, false},
    {"PresentKey", State::File, kFile, L"UV2", L"CDB0", L"hello world", ERROR_SUCCESS, false},
    {"MissingKey", State::File, kFile, L"UV2", L"CDB1", L"", ERROR_SUCCESS, false},
    {"MissingSection", State::File, kFile, L"C51", L"TDRV0", L"", ERROR_SUCCESS, false},
    {"EmptyValue", State::File, "[UV2]\r\nCDB0=\r\n", L"UV2", L"CDB0", L"", ERROR_SUCCESS, false},
    {"EmptyFile", State::File, "", L"UV2", L"CDB0", L"", ERROR_SUCCESS, false},
    {"CutValue", State::File, "[UV2]\nCDB0=" + kLongValue + "\n", L"UV2", L"CDB0", std::wstring(259, L'x'),
     ERROR_SUCCESS, false},
    {"Utf16File", State::File, std::string(kUtf16File, sizeof kUtf16File - 1), L"UV2",
     L"CDB0", L"v", ERROR_SUCCESS, false},
    {"ReadOnlyFile", State::ReadOnlyFile, kFile, L"UV2", L"CDB0", L"hello world", ERROR_SUCCESS, false},
    {"HeldForReading", State::HeldForReading, kFile, L"UV2", L"CDB0", L"hello world", ERROR_SUCCESS, false},
    {"HeldExclusively", State::HeldExclusively, kFile, L"UV2", L"CDB0", L"", ERROR_SHARING_VIOLATION, true},
    {"NoReadPermission", State::NoReadPermission, kFile, L"UV2", L"CDB0", L"", ERROR_ACCESS_DENIED, true},
    {"FolderInItsPlace", State::Folder, "", L"UV2", L"CDB0", L"", ERROR_ACCESS_DENIED, true},
};

class ReadCallTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadCallTest, LeavesLastErrorTheProgramClassifies) {
  const ReadCase& c = GetParam();
  RegistryFolder folder(c.state, c.bytes);
  ASSERT_TRUE(folder.Ready());

  WCHAR buffer[kReadBufferUnits];
  SetLastError(ERROR_SUCCESS);
  DWORD count = GetPrivateProfileStringW(c.section, c.key, L"", buffer, kReadBufferUnits, kRegistryPath);
  EXPECT_EQ(GetLastError(), c.lastError);
  EXPECT_EQ(std::wstring(buffer, count), c.value);
  EXPECT_EQ(buffer[count], L'\0');

  // As an earlier failed call may have left it: the read must not be judged by it.
  SetLastError(ERROR_ACCESS_DENIED);
  RegistryRun run;
  EXPECT_EQ(ReadProfileText(run, c.section, c.key), !c.readFailure);
  EXPECT_EQ(run.value, c.value);
}

INSTANTIATE_TEST_SUITE_P(States, ReadCallTest, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

struct WriteCase {
  std::string name;
  State state;
  BOOL result;
  DWORD lastError;  // checked on failure only: a successful call may leave anything
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

const std::vector<WriteCase> kWriteCases = {
    {"MissingFile", State::NoFile, TRUE, 0},
    {"PresentFile", State::File, TRUE, 0},
    {"ReadOnlyFile", State::ReadOnlyFile, FALSE, ERROR_ACCESS_DENIED},
    {"NoReadPermission", State::NoReadPermission, FALSE, ERROR_ACCESS_DENIED},
    {"HeldForReading", State::HeldForReading, FALSE, ERROR_SHARING_VIOLATION},
    {"HeldExclusively", State::HeldExclusively, FALSE, ERROR_SHARING_VIOLATION},
    {"FolderInItsPlace", State::Folder, FALSE, ERROR_ACCESS_DENIED},
};

class WriteCallTest : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteCallTest, ReportsFailureAndKeepsTheFile) {
  const WriteCase& c = GetParam();
  RegistryFolder folder(c.state, kFile);
  ASSERT_TRUE(folder.Ready());
  const std::wstring stamp = c.state == State::NoFile ? L"" : Stamp(folder.Registry());

  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(WritePrivateProfileStringW(L"UV2", L"CDB1", L"new", kRegistryPath), c.result);
  if (!c.result) {
    EXPECT_EQ(GetLastError(), c.lastError);
  }
  EXPECT_EQ(WriteProfileText(L"UV2", L"CDB2", L"new"), c.result != FALSE);
  if (c.result) {
    const std::string added = "CDB1=new\r\nCDB2=new\r\n";
    EXPECT_EQ(ReadBytes(folder.Registry()), c.state == State::NoFile ? "[UV2]\r\n" + added : kFile + added);
  } else {
    EXPECT_EQ(Stamp(folder.Registry()), stamp) << "the file was written";
  }
}

INSTANTIATE_TEST_SUITE_P(States, WriteCallTest, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

}  // namespace
