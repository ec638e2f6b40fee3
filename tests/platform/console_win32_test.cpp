// Standard output that is not a console gets the message the way Windows programs write it there: in the
// console's output code page when the process has a console, else in the ANSI code page, with CRLF line
// breaks; the same bytes in a file and in a pipe. The code pages come from the locale the test runs in
// (CMake runs this suite in a Western and in a Simplified Chinese one) or from the console.
#include <windows.h>
#include <tlhelp32.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/output_cases_win32.h"
#include "support/scratch_win32.h"
#include "platform/console.h"

namespace {

using outputcases::BytesOf;
using outputcases::Row;
using winsupport::BuildPath;
using winsupport::Console;
using winsupport::ProcessResult;
using winsupport::ReadBytes;
using winsupport::RunProgram;
using winsupport::ScratchFolder;
using winsupport::Widen;

const std::wstring kWriter = BuildPath(WRITE_OUTPUT_EXE);

// Standard output replaced for one test.
class RedirectedOutput {
 public:
  explicit RedirectedOutput(HANDLE output) : previous_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    SetStdHandle(STD_OUTPUT_HANDLE, output);
  }
  ~RedirectedOutput() { SetStdHandle(STD_OUTPUT_HANDLE, previous_); }
  RedirectedOutput(const RedirectedOutput&) = delete;
  RedirectedOutput& operator=(const RedirectedOutput&) = delete;

 private:
  HANDLE previous_;
};

// Writes `text` with standard output going to a new file; returns the file's bytes.
std::string WriteToFile(const outputcases::Text& text, bool& written) {
  ScratchFolder folder;
  const std::wstring path = folder / L"out";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot create " << std::string(path.begin(), path.end());
    return {};
  }
  {
    RedirectedOutput redirected(file);
    written = outputcases::WriteText(text);
  }
  CloseHandle(file);
  return ReadBytes(path);
}

std::string WriteToPipe(const outputcases::Text& text, bool& written) {
  HANDLE reading = nullptr;
  HANDLE writing = nullptr;
  if (!CreatePipe(&reading, &writing, nullptr, 4096)) {
    ADD_FAILURE() << "no pipe: error " << GetLastError();
    return {};
  }
  {
    RedirectedOutput redirected(writing);
    written = outputcases::WriteText(text);
  }
  CloseHandle(writing);
  std::string bytes;
  char chunk[256];
  DWORD count = 0;
  while (ReadFile(reading, chunk, sizeof chunk, &count, nullptr) && count > 0) bytes.append(chunk, count);
  CloseHandle(reading);
  return bytes;
}

std::string NameOf(const testing::TestParamInfo<std::string>& info) { return info.param; }

// scripts/wine-run starts the suite in the locale QVREG_WINE_LOCALE names, or C.UTF-8.
TEST(StandardOutputTest, LocaleGivesItsCodePages) {
  WCHAR locale[64] = L"C.UTF-8";
  GetEnvironmentVariableW(L"QVREG_WINE_LOCALE", locale, 64);
  const std::wstring name = locale;
  if (name == L"zh_CN.UTF-8") {
    EXPECT_EQ(GetACP(), 936u);
    EXPECT_EQ(GetOEMCP(), 936u);
  } else {
    ASSERT_EQ(name, L"C.UTF-8");
    EXPECT_EQ(GetACP(), 1252u);
    EXPECT_EQ(GetOEMCP(), 437u);
  }
}

// ctest under Wine starts the tests without a console, as a service or an installer may start the program.
TEST(StandardOutputTest, RunsWithoutAConsole) { EXPECT_EQ(GetConsoleOutputCP(), 0u); }

// scripts/wine-run starts the program itself (its start without address randomization: wine_run_test.sh).
class WineRunTest : public testing::Test {
 protected:
  void SetUp() override {
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) {
      GTEST_SKIP() << "not under Wine";
    }
  }
};

// Not as the child of a launcher, whose start of it fails now and then ("ShellExecuteEx failed"): the 32-bit
// loader starts a 64-bit program only through start.exe.
TEST_F(WineRunTest, StartsTheProgramWithNoLauncherInBetween) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  std::map<DWORD, std::wstring> names;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
    names[entry.th32ProcessID] = entry.szExeFile;
  }
  CloseHandle(snapshot);
  EXPECT_NE(_wcsicmp(names[parent].c_str(), L"start.exe"), 0);
}

class AnsiCodePageTest : public testing::TestWithParam<std::string> {};

TEST_P(AnsiCodePageTest, FileGetsItWithoutAConsole) {
  bool written = false;
  EXPECT_EQ(WriteToFile(outputcases::kTexts.at(GetParam()), written), BytesOf(GetACP(), GetParam()));
  EXPECT_TRUE(written);
}

TEST_P(AnsiCodePageTest, PipeGetsItWithoutAConsole) {
  bool written = false;
  EXPECT_EQ(WriteToPipe(outputcases::kTexts.at(GetParam()), written), BytesOf(GetACP(), GetParam()));
  EXPECT_TRUE(written);
}

INSTANTIATE_TEST_SUITE_P(Texts, AnsiCodePageTest, testing::ValuesIn(outputcases::kEveryCodePage), NameOf);

// The program with a console of its own and its output redirected, as `qvreg.exe > log.txt` in a console
// window or an installer that captures output starts it. A new console starts in the OEM code page, which
// differs from the ANSI one in a Western locale.
class NewConsoleTest : public testing::TestWithParam<std::string> {};

TEST_P(NewConsoleTest, FileGetsTheOemCodePage) {
  ScratchFolder folder;
  ProcessResult result = RunProgram(kWriter, folder.Path(), {Widen(GetParam())}, Console::Hidden);
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(result.out, BytesOf(GetOEMCP(), GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Texts, NewConsoleTest, testing::ValuesIn(outputcases::kEveryCodePage), NameOf);

// Whatever code page the console is switched to wins over the ANSI code page.
class ConsoleCodePageTest : public testing::TestWithParam<Row> {};

TEST_P(ConsoleCodePageTest, FileGetsTheConsoleCodePage) {
  const Row& row = GetParam();
  ScratchFolder folder;
  ProcessResult result =
      RunProgram(kWriter, folder.Path(), {Widen(row.text), std::to_wstring(row.codePage)}, Console::Hidden);
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(result.out, row.bytes);
}

INSTANTIATE_TEST_SUITE_P(Rows, ConsoleCodePageTest, testing::ValuesIn(outputcases::kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return "Cp" + std::to_string(info.param.codePage) + "_" + info.param.text;
                         });

TEST(StandardOutputTest, ClosedOutputIsReported) {
  RedirectedOutput redirected(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteStandardOutput(L"x\n"));
}

// The conversion these tests make is Windows' (support/windows_conversion_win32.cpp), which refuses for UTF-8
// what Wine accepts.
TEST(StandardOutputTest, ConvertsAsWindowsDoes) {
  char bytes[8];
  BOOL lacked = FALSE;
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_NO_BEST_FIT_CHARS, L"a", 1, bytes, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a", 1, bytes, 8, nullptr, &lacked), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, L"a", 1, bytes, 8, nullptr, nullptr), 1);
}

TEST(StandardOutputTest, UnpairedSurrogateIsReportedAndNothingWritten) {
  bool written = true;
  EXPECT_EQ(WriteToFile({L"a\xd800z\n", L""}, written), "");
  EXPECT_FALSE(written);
}

}  // namespace
