// What Windows' own profile calls (Wine's when run under Wine) leave behind in each situation TOOLS.INI
// can be in, and what the program concludes from it. ReadProfileText must take exactly the situations
// in which the file is there but cannot be read for read failures: a false alarm would stop every
// install, a missed one would go on to write over a file it could not read.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_win32.h"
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

// Wine's own profile writer, which this build uses under Wine, rewrites the whole file on every write.
// These are the changes it makes to bytes the write does not touch, as docs/windows.md lists them; they are
// why the native Linux qvreg (byte-exact) is the one to use for an IDE that runs under Wine.
struct RewriteCase {
  std::string name;
  std::string before;
  std::string after;     // after writing CDB9=new into [UV2], in code page 1252
  std::string after936;  // the same in code page 936, when it differs
};

void PrintTo(const RewriteCase& c, std::ostream* out) { *out << c.name; }

using namespace std::string_literals;

const std::string kJapanese = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83";
const std::string kEuro = "\xe2\x82";

const std::vector<RewriteCase> kRewriteCases = {
    {"BlankLinesDropped", "[UV2]\r\nA=1\r\n\r\nB=2\r\n\r\n[C51]\r\nT=1\r\n",
     "[UV2]\r\nA=1\r\nB=2\r\nCDB9=new\r\n[C51]\r\nT=1\r\n", ""},
    {"SpacesAroundEqualsAndIndentationStripped", "[UV2]\r\nA = 1\r\n  B=  2  \r\n\tC\t=\t3\r\n",
     "[UV2]\r\nA=1\r\nB=2\r\nC=3\r\nCDB9=new\r\n", ""},
    {"LfBecomesCrlf", "[UV2]\nA=1\n[C51]\nT=1\n", "[UV2]\r\nA=1\r\nCDB9=new\r\n[C51]\r\nT=1\r\n", ""},
    {"ValueCutAtNul", "[UV2]\r\nA=va\0lue\r\nB=2\r\n"s, "[UV2]\r\nA=va\r\nB=2\r\nCDB9=new\r\n", ""},
    {"TextAfterSectionNameDropped", "[UV2]  ; tools\r\nA=1\r\n", "[UV2]\r\nA=1\r\nCDB9=new\r\n", ""},
    {"CommentsKept", "; one\r\n[UV2]\r\n; two\r\nA=1\r\n", "; one\r\n[UV2]\r\n; two\r\nA=1\r\nCDB9=new\r\n", ""},
    // UTF-8 without a byte-order mark is read and written in the ANSI code page: 1252 gives every byte
    // back; 936 pairs the bytes up and puts '?' where a pair is no character (the "5" goes with it).
    {"Utf8WithoutBom", "[UV2]\r\nJP=" + kJapanese + "\x88\r\nPRICE=" + kEuro + "\xac" "5\r\n",
     "[UV2]\r\nJP=" + kJapanese + "\x88\r\nPRICE=" + kEuro + "\xac" "5\r\nCDB9=new\r\n",
     "[UV2]\r\nJP=" + kJapanese + "?\r\nPRICE=" + kEuro + "?\r\nCDB9=new\r\n"},
    {"Utf8WithBomKept", "\xef\xbb\xbf[UV2]\r\nPRICE=" + kEuro + "\xac" "5\r\n",
     "\xef\xbb\xbf[UV2]\r\nPRICE=" + kEuro + "\xac" "5\r\nCDB9=new\r\n", ""},
};

bool RunsUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

class WineWriterTest : public testing::TestWithParam<RewriteCase> {};

TEST_P(WineWriterTest, RewritesTheWholeFile) {
  if (!RunsUnderWine()) GTEST_SKIP() << "Wine's own profile writer; Windows writes the file its own way";
  const RewriteCase& c = GetParam();
  ASSERT_TRUE(GetACP() == 1252 || GetACP() == 936) << "code page " << GetACP();
  RegistryFolder folder(State::File, c.before);
  ASSERT_TRUE(folder.Ready());
  ASSERT_TRUE(WritePrivateProfileStringW(L"UV2", L"CDB9", L"new", kRegistryPath));
  EXPECT_EQ(ReadBytes(folder.Registry()), GetACP() == 936 && !c.after936.empty() ? c.after936 : c.after);
}

INSTANTIATE_TEST_SUITE_P(Files, WineWriterTest, testing::ValuesIn(kRewriteCases),
                         [](const testing::TestParamInfo<RewriteCase>& info) { return info.param.name; });

}  // namespace
