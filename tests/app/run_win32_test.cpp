// The Windows build as a user runs it: qvreg.exe in a folder with (or without) a TOOLS.INI. Windows'
// profile calls rewrite the whole file their own way, so outcomes are compared as the values a read
// gives back; the program's output is compared byte for byte, in the code page it is written in.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/run_turn.h"
#include "support/output_cases_win32.h"
#include "support/run_cases.h"
#include "support/scratch_win32.h"

namespace {

using namespace runcases;
using outputcases::BytesOf;
using winsupport::BuildPath;
using winsupport::Console;
using winsupport::DenyReading;
using winsupport::HeldFile;
using winsupport::ProcessResult;
using winsupport::ReadBytes;
using winsupport::RunProgram;
using winsupport::ScratchFolder;
using winsupport::Stamp;
using winsupport::UnixRootPath;
using winsupport::WriteBytes;

const std::wstring kQvreg = BuildPath(QVREG_EXE);
const std::vector<std::wstring> kOnlyRegistry{L"TOOLS.INI"};

// The names in a double-null-terminated list a profile read returns.
std::vector<std::wstring> SplitList(const std::vector<WCHAR>& buffer, DWORD count) {
  std::vector<std::wstring> names;
  for (const WCHAR* name = buffer.data(); name < buffer.data() + count && *name != L'\0';
       name += names.back().size() + 1) {
    names.emplace_back(name);
  }
  return names;
}

std::vector<std::wstring> ReadList(LPCWSTR section, const std::wstring& file) {
  std::vector<WCHAR> buffer(1 << 16);
  DWORD count = GetPrivateProfileStringW(section, nullptr, L"", buffer.data(), static_cast<DWORD>(buffer.size()),
                                         file.c_str());
  EXPECT_LT(count, buffer.size() - 2) << "the list was cut";
  return SplitList(buffer, count);
}

// Every section, key and value of `path` as a read gives them back: "[section]" and "key=value" lines.
// The file is read through a copy of its own, so no copy the system keeps of an earlier read can answer.
std::vector<std::wstring> ReadAllValues(const std::wstring& path) {
  ScratchFolder snapshot;
  std::wstring copy = snapshot / L"snapshot.ini";
  EXPECT_TRUE(CopyFileW(path.c_str(), copy.c_str(), TRUE));
  std::vector<std::wstring> lines;
  for (const std::wstring& section : ReadList(nullptr, copy)) {
    lines.push_back(L"[" + section + L"]");
    for (const std::wstring& key : ReadList(section.c_str(), copy)) {
      std::vector<WCHAR> value(1 << 16);
      GetPrivateProfileStringW(section.c_str(), key.c_str(), L"", value.data(), static_cast<DWORD>(value.size()),
                               copy.c_str());
      lines.push_back(key + L"=" + value.data());
    }
  }
  return lines;
}

std::vector<std::wstring> ValuesOf(const std::string& bytes) {
  ScratchFolder folder;
  WriteBytes(folder / L"TOOLS.INI", bytes);
  return ReadAllValues(folder / L"TOOLS.INI");
}

void ExpectAdjustedTo(const std::string& before, const std::string& after) {
  ScratchFolder folder;
  const std::wstring registry = folder / L"TOOLS.INI";
  if (!before.empty()) WriteBytes(registry, before);

  ProcessResult first = RunProgram(kQvreg, folder.Path());
  EXPECT_EQ(first.status, 0u);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "");
  ASSERT_EQ(folder.Names(), kOnlyRegistry);
  const std::vector<std::wstring> expected = ValuesOf(after);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(ReadAllValues(registry), expected);

  // Everything is in place: the second run must not even try to write, so a read-only file is no failure.
  ASSERT_TRUE(SetFileAttributesW(registry.c_str(), FILE_ATTRIBUTE_READONLY));
  const std::string bytes = ReadBytes(registry);
  const std::wstring stamp = Stamp(registry);
  ProcessResult second = RunProgram(kQvreg, folder.Path(), {L"--any", L"错误 x", L""});
  EXPECT_EQ(second.status, 0u);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(ReadAllValues(registry), expected);
  EXPECT_EQ(ReadBytes(registry), bytes);
  EXPECT_EQ(Stamp(registry), stamp) << "the second run wrote to the file";
}

class RunTest : public testing::TestWithParam<RunCase> {};

TEST_P(RunTest, AdjustsRegistryAndSecondRunChangesNothing) {
  ExpectAdjustedTo(GetParam().before, GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, RunTest, testing::ValuesIn(kRunCases),
                         [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// The sample IDE folder's file (the one scripts/demo shows), and what a run must leave of it.
TEST(RunTest, KeepsEveryOtherValueOfARealisticFile) {
  ExpectAdjustedTo(ReadBytes(BuildPath(EXAMPLES "/ide/TOOLS.INI")),
                   ReadBytes(BuildPath(FIXTURES "/TOOLS.INI.after")));
}

const std::string kBefore = Ini({{"UV2", {"CDB0=" + kOtherDb}}, {"C51", {"TDRV0=" + kOtherDrv}}});

// A message as the program writes it to a file: in the ANSI code page, as it runs without a console.
std::string Printed(const std::string& message) { return BytesOf(GetACP(), message); }

// One way in which TOOLS.INI is there but cannot be used, and what the run must then print.
struct FailureCase {
  std::string name;
  std::string message;  // a name in outputcases::kTexts
  // Makes the file unusable; false when that failed.
  bool (*spoil)(const std::wstring& registry);
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

const std::vector<FailureCase> kFailureCases = {
    {"ReadOnlyFile", "RegistryWriteFailed",
     [](const std::wstring& registry) {
       return SetFileAttributesW(registry.c_str(), FILE_ATTRIBUTE_READONLY) != FALSE;
     }},
    {"FileWithoutReadPermission", "RegistryReadFailed", [](const std::wstring& registry) { return DenyReading(registry); }},
};

class RunFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(RunFailureTest, IsReportedAndFileKept) {
  const FailureCase& c = GetParam();
  ScratchFolder folder;
  const std::wstring registry = folder / L"TOOLS.INI";
  WriteBytes(registry, kBefore);
  const std::wstring stamp = Stamp(registry);
  ASSERT_TRUE(c.spoil(registry));

  ProcessResult result = RunProgram(kQvreg, folder.Path());
  EXPECT_EQ(result.status, 1u);
  EXPECT_EQ(result.out, Printed(c.message));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(folder.Names(), kOnlyRegistry);
  EXPECT_EQ(Stamp(registry), stamp) << "the file was written";
}

// Started with a console of its own, as installers that capture output start it: the console's code page,
// which a new console takes from the OEM code page.
TEST_P(RunFailureTest, IsReportedInTheConsoleCodePage) {
  const FailureCase& c = GetParam();
  ScratchFolder folder;
  const std::wstring registry = folder / L"TOOLS.INI";
  WriteBytes(registry, kBefore);
  ASSERT_TRUE(c.spoil(registry));

  ProcessResult result = RunProgram(kQvreg, folder.Path(), {}, Console::Hidden);
  EXPECT_EQ(result.status, 1u);
  EXPECT_EQ(result.out, BytesOf(GetOEMCP(), c.message));
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Spoilt, RunFailureTest, testing::ValuesIn(kFailureCases),
                         [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(RunFailureTest, FileHeldByAnotherProgramIsReportedAndKept) {
  ScratchFolder folder;
  const std::wstring registry = folder / L"TOOLS.INI";
  WriteBytes(registry, kBefore);
  {
    HeldFile held(registry, 0);
    ASSERT_TRUE(held.IsOpen());
    ProcessResult result = RunProgram(kQvreg, folder.Path());
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.out, Printed("RegistryReadFailed"));
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(ReadBytes(registry), kBefore);
}

// The journal that each write needs goes beside the file: in a folder closed to new files a run that has
// something to write reports a failed write and leaves the file as it was, even where the file itself could
// be written; one that has nothing to write needs no journal, and goes through.
TEST(RunFailureTest, FolderClosedToNewFilesFailsTheWriteAndKeepsTheFile) {
  ScratchFolder folder;
  const std::wstring registry = folder / L"TOOLS.INI";
  WriteBytes(registry, kBefore);
  {
    const winsupport::UnwritableFolder closed(folder.Path());
    ASSERT_TRUE(closed.Denied());
    ASSERT_TRUE(WritePrivateProfileStringW(L"Other", L"Key", L"value", registry.c_str())) << "the file is writable";
    WriteBytes(registry, kBefore);
    const std::wstring stampBefore = Stamp(registry);
    ProcessResult result = RunProgram(kQvreg, folder.Path());
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.out, Printed("RegistryWriteFailed"));
    EXPECT_EQ(Stamp(registry), stampBefore) << "the file was written";
    EXPECT_EQ(folder.Names(), kOnlyRegistry);
  }
  ASSERT_EQ(RunProgram(kQvreg, folder.Path()).status, 0u);
  const std::string registered = ReadBytes(registry);
  const winsupport::UnwritableFolder closed(folder.Path());
  EXPECT_EQ(RunProgram(kQvreg, folder.Path()).status, 0u);
  EXPECT_EQ(ReadBytes(registry), registered);
}

TEST(RunFailureTest, FolderNamedToolsIniIsReported) {
  ScratchFolder folder;
  ASSERT_TRUE(CreateDirectoryW((folder / L"TOOLS.INI").c_str(), nullptr));
  ProcessResult result = RunProgram(kQvreg, folder.Path());
  EXPECT_EQ(result.status, 1u);
  EXPECT_EQ(result.out, Printed("RegistryReadFailed"));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(folder.Names(), kOnlyRegistry);
}

// What one whole run makes of `before`, and how long it took.
std::pair<std::string, DWORD> OneWholeRun(const std::string& before) {
  ScratchFolder folder;
  WriteBytes(folder / L"TOOLS.INI", before);
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(RunProgram(kQvreg, folder.Path()).status, 0u);
  return {ReadBytes(folder / L"TOOLS.INI"), static_cast<DWORD>(GetTickCount64() - start)};
}

// Starts one run in each of `folders` (names of the folder of `registry`) at once; whether all went through
// and the file ended as `alone`, one run's result.
bool EndsAsOneRunAlone(const std::vector<std::wstring>& folders, const std::wstring& registry, const std::string& alone) {
  for (const ProcessResult& result : winsupport::RunTogether(kQvreg, folders)) {
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.out, "");
  }
  return ReadBytes(registry) == alone;
}

// Runs started together in one IDE folder take turns. The system's profile writer rewrites the file in
// place with nothing between processes, and a run that read while another had just truncated it would take
// the half-read file for the whole: every vendor's entry gone, NUL bytes, another's driver written over.
// Each round's file must be, byte for byte, what one run alone makes of it.
TEST(ConcurrentRunTest, RunsTogetherEndAsOneRunAlone) {
  const std::string before = ReadBytes(BuildPath(EXAMPLES "/ide/TOOLS.INI"));
  const std::string alone = OneWholeRun(before).first;
  int damaged = 0;
  for (int round = 0; round < 24; ++round) {
    ScratchFolder folder;
    WriteBytes(folder / L"TOOLS.INI", before);
    if (!EndsAsOneRunAlone(std::vector<std::wstring>(2 + round % 3, folder.Path()), folder / L"TOOLS.INI", alone)) {
      ++damaged;
    }
    EXPECT_EQ(folder.Names(), kOnlyRegistry);
  }
  EXPECT_EQ(damaged, 0) << "of 24 rounds of two to four runs at once";
}

// The same, with each run started under another name of the folder: a second drive letter, a folder link,
// the drive Wine gives the Unix root, and the folder's own path. The turn must follow the folder, whatever
// names it.
TEST(ConcurrentRunTest, RunsUnderEveryNameOfTheFolderEndAsOneRunAlone) {
  const std::string before = ReadBytes(BuildPath(EXAMPLES "/ide/TOOLS.INI"));
  const std::string alone = OneWholeRun(before).first;
  ScratchFolder ide;
  const std::vector<std::wstring> names = {winsupport::SecondDriveLetterPath(ide.Path()),
                                           winsupport::FolderLinkPath(ide.Path()), UnixRootPath(ide.Path()), ide.Path()};
  for (const std::wstring& name : names) ASSERT_FALSE(name.empty()) << "an alias of the folder could not be made";
  int damaged = 0;
  for (int round = 0; round < 40; ++round) {
    const std::wstring subfolder = L"round" + std::to_wstring(round);
    ASSERT_TRUE(CreateDirectoryW((ide / subfolder).c_str(), nullptr));
    WriteBytes(ide / (subfolder + L"\\TOOLS.INI"), before);
    std::vector<std::wstring> folders;
    for (int run = 0; run < 2 + round % 3; ++run) folders.push_back(names[(round + run) % names.size()] + L"\\" + subfolder);
    if (!EndsAsOneRunAlone(folders, ide / (subfolder + L"\\TOOLS.INI"), alone)) ++damaged;
  }
  EXPECT_EQ(damaged, 0) << "of 40 rounds of two to four runs at once, each under another name";
}

// The runs' turn at a folder's TOOLS.INI held by this process, as another run holds it, until destroyed.
class HeldTurn {
 public:
  explicit HeldTurn(const std::wstring& registry)
      : holder_([this, registry] {
          const RunTurn turn(registry.c_str());
          held_ = turn.State() == Turn::Taken;
          while (!release_) Sleep(1);
        }) {
    while (!held_) Sleep(1);
  }
  ~HeldTurn() {
    release_ = true;
    holder_.join();
  }
  HeldTurn(const HeldTurn&) = delete;
  HeldTurn& operator=(const HeldTurn&) = delete;

 private:
  std::atomic<bool> held_ = false;
  std::atomic<bool> release_ = false;
  std::thread holder_;
};

// A run that does not get its turn within a minute goes no further: it reports a failed write, and the file
// stays as it was.
TEST(RunTurnWaitTest, TurnHeldForAMinuteStopsTheRunWithAFailedWrite) {
  ScratchFolder folder;
  const std::wstring registry = folder / L"TOOLS.INI";
  WriteBytes(registry, kBefore);
  const std::wstring stamp = Stamp(registry);
  const HeldTurn held(registry);
  const ULONGLONG start = GetTickCount64();
  const ProcessResult result = RunProgram(kQvreg, folder.Path());
  EXPECT_GE(GetTickCount64() - start, 60'000u) << "the run gave up before the minute";
  EXPECT_EQ(result.status, 1u);
  EXPECT_EQ(result.out, Printed("RegistryWriteFailed"));
  EXPECT_EQ(Stamp(registry), stamp) << "the file was written";
  EXPECT_EQ(folder.Names(), kOnlyRegistry);
}

// A turn held for longer than a short wait (seconds, where milliseconds were meant) and well within the
// minute is waited for, and the run then goes through.
TEST(RunTurnWaitTest, TurnHeldForSecondsIsWaitedFor) {
  ScratchFolder folder;
  const std::wstring registry = folder / L"TOOLS.INI";
  WriteBytes(registry, kBefore);
  auto held = std::make_unique<HeldTurn>(registry);
  std::thread release([&] {
    Sleep(5'000);
    held.reset();
  });
  const ULONGLONG start = GetTickCount64();
  const ProcessResult result = RunProgram(kQvreg, folder.Path());
  const ULONGLONG waited = GetTickCount64() - start;
  release.join();
  EXPECT_GE(waited, 4'000u) << "the run did not wait for the turn";
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(result.out, "");
}

// A TOOLS.INI of 620 kB: the sample's, with 8,000 entries of other vendors between its sections. The system's
// writer rewrites it line by line under Wine, so a run spends most of its time in its writes.
std::string LargeRegistry() {
  std::string vendors = "[Vendors]\r\n";
  for (int i = 0; i < 8000; ++i) {
    const std::string n = std::to_string(i);
    vendors += "Entry" + n + "=C:\\Vendor\\Tools\\bin\\tool" + n + ".exe(\"Another vendor's tool " + n + "\")\r\n";
  }
  std::string bytes = ReadBytes(BuildPath(EXAMPLES "/ide/TOOLS.INI"));
  return bytes.insert(bytes.find("[C51]"), vendors);
}


// The size of the file at `path`, or -1 while it cannot be asked.
LONGLONG SizeOf(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return static_cast<LONGLONG>((ULONGLONG{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
}

// Runs the program in `folder` and kills it in the middle of its `write`th rewrite of the file, once the file
// has grown back from nothing to `tenths` of the size of `before`.
void KillInWrite(const ScratchFolder& folder, const std::string& before, int write, LONGLONG tenths) {
  const std::wstring registry = folder / L"TOOLS.INI";
  const auto whole = static_cast<LONGLONG>(before.size());
  int rewrites = 0;
  bool small = false;
  winsupport::RunKilledWhen(kQvreg, folder.Path(), [&] {
    const LONGLONG size = SizeOf(registry);
    if (size >= 0 && size < whole / 10 && !small) ++rewrites;
    small = size >= 0 && size < whole / 10;
    return rewrites == write && size * 10 >= whole * tenths;
  });
}

// The kills: at 40 moments spread over one run's time, and in the middle of each of its three writes, once
// the rewrite has brought the file back to a fifth, half or nine tenths of its size.
std::vector<std::function<void(const ScratchFolder&)>> Kills(const std::string& before, DWORD duration) {
  std::vector<std::function<void(const ScratchFolder&)>> kills;
  for (DWORD moment = 0; moment < 40; ++moment) {
    kills.push_back([=](const ScratchFolder& folder) {
      winsupport::RunKilledAfter(kQvreg, folder.Path(), duration * moment / 40);
    });
  }
  for (int write = 1; write <= 3; ++write) {
    for (const LONGLONG tenths : {2, 5, 9}) {
      kills.push_back([&before, write, tenths](const ScratchFolder& folder) { KillInWrite(folder, before, write, tenths); });
    }
  }
  return kills;
}

const std::wstring kJournal = L"TOOLS.INI.qvreg-journal";

// What happens to the file between a kill and the next run.
struct KillCase {
  std::string name;
  // The file that another program (the IDE) saves then; nothing for none.
  std::optional<std::string> saved;
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

// A run killed at any moment (an installer cancelled) leaves nothing that a later run takes for the whole:
// the system's writer rewrites the file in place, and a kill in the middle leaves it cut, or empty. The next
// run puts back what the killed one was replacing and ends as one whole run does; a save by another program
// made since stays, and the next run registers on it.
class KilledRunTest : public testing::TestWithParam<KillCase> {};

TEST_P(KilledRunTest, NextRunEndsAsOneWholeRun) {
  const std::string before = LargeRegistry();
  const auto [alone, duration] = OneWholeRun(before);
  const std::string expected = GetParam().saved ? OneWholeRun(*GetParam().saved).first : alone;
  const auto kills = Kills(before, duration);
  int journals = 0;
  for (std::size_t kill = 0; kill < kills.size(); ++kill) {
    SCOPED_TRACE(kill);
    ScratchFolder folder;
    const std::wstring registry = folder / L"TOOLS.INI";
    WriteBytes(registry, before);
    kills[kill](folder);
    const std::vector<std::wstring> names = folder.Names();
    if (std::find(names.begin(), names.end(), kJournal) != names.end()) ++journals;
    const std::string left = ReadBytes(registry);
    if (GetParam().saved) WriteBytes(registry, *GetParam().saved);
    const ProcessResult next = RunProgram(kQvreg, folder.Path());
    EXPECT_EQ(next.status, 0u);
    EXPECT_EQ(next.out, "");
    EXPECT_TRUE(ReadBytes(registry) == expected) << "the kill left " << left.size() << " bytes";
    EXPECT_EQ(folder.Names(), kOnlyRegistry);
  }
  EXPECT_GT(journals, 0) << "no kill left a journal, which proves nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Kills, KilledRunTest,
    testing::Values(KillCase{"NothingElse", std::nullopt},
                    KillCase{"AnotherProgramSaves",
                             LargeRegistry() + "[Another]\r\nSaved=by another program after the kill\r\n"}),
    [](const testing::TestParamInfo<KillCase>& info) { return info.param.name; });

// A path as the system takes it beyond MAX_PATH.
std::wstring LongPath(const std::wstring& path) { return LR"(\\?\)" + path; }

// The profile calls take a path of at most 259 units: where the full path of ".\TOOLS.INI" is longer, the
// run reports a failed read and calls nothing that could create a file, and the IDE's file stays as it was.
// A folder of 249 units gives 259 and works.
TEST(LongFolderTest, PathThatDoesNotFitIsAFailedRead) {
  for (const std::size_t length : {std::size_t{249}, std::size_t{250}, std::size_t{258}}) {
    SCOPED_TRACE(length);
    ScratchFolder root;
    std::wstring folder = root.Path();
    std::vector<std::wstring> made;
    while (folder.size() < length) {
      folder += L"\\" + std::wstring(std::min<std::size_t>(length - folder.size() - 1, 90), L'd');
      ASSERT_TRUE(CreateDirectoryW(LongPath(folder).c_str(), nullptr));
      made.push_back(folder);
    }
    ASSERT_EQ(folder.size(), length);
    const std::wstring registry = LongPath(folder + L"\\TOOLS.INI");
    WriteBytes(registry, kBefore);
    const std::wstring stamp = Stamp(registry);
    const ProcessResult result = RunProgram(kQvreg, folder);
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(LongPath(folder + L"\\*").c_str(), &entry);
    for (BOOL more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &entry)) {
      if (std::wstring_view(entry.cFileName) != L"." && std::wstring_view(entry.cFileName) != L"..") {
        names.emplace_back(entry.cFileName);
      }
    }
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
    const bool changed = Stamp(registry) != stamp;
    DeleteFileW(registry.c_str());
    for (auto inner = made.rbegin(); inner != made.rend(); ++inner) RemoveDirectoryW(LongPath(*inner).c_str());
    EXPECT_EQ(names, kOnlyRegistry);
    if (length + std::wstring_view(L"\\TOOLS.INI").size() <= 259) {
      EXPECT_EQ(result.status, 0u) << result.out;
      EXPECT_TRUE(changed);
    } else {
      EXPECT_EQ(result.status, 1u);
      EXPECT_EQ(result.out, Printed("RegistryReadFailed"));
      EXPECT_FALSE(changed) << "the file was written";
    }
  }
}

struct StartupCase {
  std::string name;
  std::wstring program;
  std::string message;  // a name in outputcases::kTexts
};

void PrintTo(const StartupCase& c, std::ostream* out) { *out << c.name; }

class StartupFailureTest : public testing::TestWithParam<StartupCase> {};

TEST_P(StartupFailureTest, ReportsAndLeavesRegistryAlone) {
  const StartupCase& c = GetParam();
  ScratchFolder missing;
  ProcessResult result = RunProgram(c.program, missing.Path());
  EXPECT_EQ(result.status, 1u);
  EXPECT_EQ(result.out, Printed(c.message));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(missing.Names().empty()) << "the registry file was created";

  // A folder in its place would make any read fail with its own message.
  ScratchFolder unreadable;
  ASSERT_TRUE(CreateDirectoryW((unreadable / L"TOOLS.INI").c_str(), nullptr));
  result = RunProgram(c.program, unreadable.Path());
  EXPECT_EQ(result.status, 1u);
  EXPECT_EQ(result.out, Printed(c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Seams, StartupFailureTest,
    testing::Values(StartupCase{"NoModuleHandle", BuildPath(QVREG_NO_MODULE_EXE), "ModuleHandleFailed"},
                    StartupCase{"FrameworkFails", BuildPath(QVREG_NO_FRAMEWORK_EXE), "FrameworkFailed"}),
    [](const testing::TestParamInfo<StartupCase>& info) { return info.param.name; });

}  // namespace
