// Standard output that is not a console gets UTF-8 bytes, line breaks as they are: the same bytes in a
// file and in a pipe, whatever the code pages and the C runtime's locale.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/messages.h"
#include "app/run_cases.h"
#include "app/scratch_win32.h"
#include "platform/console.h"

namespace {

using winsupport::ReadBytes;
using winsupport::ScratchFolder;

struct OutputCase {
  std::string name;
  std::wstring text;
  std::string bytes;
};

void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.name; }

// wchar_t has 16 bits on Windows, so U+1F600 goes in as a surrogate pair and must come out as one
// four-byte sequence, f0 9f 98 80, not as two halves. U+00E4 becomes c3 a4.
const std::vector<OutputCase> kOutputCases = {
    {"ModuleHandleFailed", kModuleHandleFailed, runcases::kNoModule},
    {"FrameworkFailed", kFrameworkFailed, runcases::kNoFramework},
    {"RegistryWriteFailed", kRegistryWriteFailed, runcases::kWriteFailed},
    {"RegistryReadFailed", kRegistryReadFailed, runcases::kReadFailed},
    {"Empty", L"", ""},
    {"LineBreaksKept", L"a\nb\r\n\n", "a\nb\r\n\n"},
    {"OutsideTheBasicPlane", L"\U0001F600\u00e4", "\xf0\x9f\x98\x80\xc3\xa4"},
};

// Standard output replaced for one test.
class RedirectedOutput {
 public:
  // The old handle is fetched before it is replaced. `output` is not owned: the caller closes it
  // after this object is gone.
  explicit RedirectedOutput(HANDLE output) : previous_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    SetStdHandle(STD_OUTPUT_HANDLE, output);
  }
  ~RedirectedOutput() { SetStdHandle(STD_OUTPUT_HANDLE, previous_); }
  RedirectedOutput(const RedirectedOutput&) = delete;
  RedirectedOutput& operator=(const RedirectedOutput&) = delete;

 private:
  HANDLE previous_;
};

class StandardOutputTest : public testing::TestWithParam<OutputCase> {};

// Writes `text` with standard output going to a new file; returns the file's bytes.
std::string WriteToFile(const std::wstring& text, bool& written) {
  ScratchFolder folder;
  const std::wstring path = folder / L"out";
  // CREATE_NEW fails if the file exists, so the bytes read back can only come from this call.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot create " << std::string(path.begin(), path.end());
    // `written` keeps the caller's value here; the recorded failure is what fails the test.
    return {};
  }
  {
    // The inner scope puts standard output back before the file is closed, so it never names a
    // closed handle.
    RedirectedOutput redirected(file);
    written = WriteStandardOutput(text.c_str());
  }
  CloseHandle(file);
  return ReadBytes(path);
}

TEST_P(StandardOutputTest, FileGetsUtf8Bytes) {
  bool written = false;
  EXPECT_EQ(WriteToFile(GetParam().text, written), GetParam().bytes);
  EXPECT_TRUE(written);
}

TEST_P(StandardOutputTest, PipeGetsUtf8Bytes) {
  HANDLE reading = nullptr;
  HANDLE writing = nullptr;
  // Nobody reads until the write has returned, so each text must fit in the pipe's buffer or the
  // test would hang.
  ASSERT_TRUE(CreatePipe(&reading, &writing, nullptr, 4096));
  bool written = false;
  {
    RedirectedOutput redirected(writing);
    written = WriteStandardOutput(GetParam().text.c_str());
  }
  // The read loop ends only once no write end is open; with this one left open, ReadFile would
  // wait for ever after the last byte.
  CloseHandle(writing);
  std::string bytes;
  char chunk[256];
  DWORD count = 0;
  while (ReadFile(reading, chunk, sizeof chunk, &count, nullptr) && count > 0) bytes.append(chunk, count);
  CloseHandle(reading);
  EXPECT_TRUE(written);
  EXPECT_EQ(bytes, GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Texts, StandardOutputTest, testing::ValuesIn(kOutputCases),
                         [](const testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

TEST(StandardOutputTest, ClosedOutputIsReported) {
  RedirectedOutput redirected(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteStandardOutput(L"x\n"));
}

TEST(StandardOutputTest, UnpairedSurrogateIsReportedAndNothingWritten) {
  // Starts as true, so the test passes only if the call itself reports failure.
  bool written = true;
  // The valid "a" before the lone surrogate must not appear either: the text is refused as a
  // whole, not cut off at the bad unit.
  EXPECT_EQ(WriteToFile(L"a\xd800z\n", written), "");
  EXPECT_FALSE(written);
}

}  // namespace
