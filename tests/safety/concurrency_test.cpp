// Several processes changing their own keys of one file at once, through the profile call: with the
// folder lock no update is lost and the file equals the one that running them one after another gives.
// Without the lock, on a file system that cannot exchange, updates are lost, which shows that the first
// test can fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "profile/document.h"
#include "profile/file_store.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::ReadBytes;
using testsupport::RunProgram;
using testsupport::ScratchFolder;
using testsupport::Wide;
using testsupport::WriteBytes;

constexpr int kWriters = 4;
constexpr int kKeys = 40;

std::string Section(int writer) { return "W" + std::to_string(writer); }

// One section per writer from the start, so the final bytes do not depend on who came first.
std::string Start() {
  std::string text = "; shared by all writers\r\n";
  for (int w = 0; w < kWriters; ++w) text += "[" + Section(w) + "]\r\nSeed=" + std::to_string(w) + "\r\n";
  return text;
}

struct Writer {
  pid_t pid;
  int output;
};

enum class Order { OneAfterAnother, Together };
enum class Locking { FolderLock, NoLock };

Writer Launch(const fs::path& file, int writer, Locking locking) {
  int pipeFds[2];
  EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    const std::string count = std::to_string(kKeys);
    const std::string section = Section(writer);
    if (locking == Locking::FolderLock) {
      execl(PROFILE_WRITER, PROFILE_WRITER, file.c_str(), section.c_str(), count.c_str(), static_cast<char*>(nullptr));
    } else {
      execl(PROFILE_WRITER, PROFILE_WRITER, file.c_str(), section.c_str(), count.c_str(), "--no-lock", "--no-exchange",
            static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(pipeFds[1]);
  return {pid, pipeFds[0]};
}

// Waits for the writer and returns the keys whose write it saw succeed.
std::vector<std::string> Finish(const Writer& writer) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(writer.output, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(writer.output);
  int status = 0;
  waitpid(writer.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer ended with " << status;
  std::vector<std::string> keys;
  std::istringstream lines(text);
  for (std::string key; std::getline(lines, key);) keys.push_back(key);
  return keys;
}

struct Outcome {
  int reported = 0;  // writes that returned success
  int lost = 0;      // of those, keys missing from the final file
};

Outcome RunWriters(const ScratchFolder& folder, Order order, Locking locking) {
  const fs::path file = folder / "TOOLS.INI";
  WriteBytes(file, Start());
  std::vector<std::vector<std::string>> keys(kWriters);
  std::vector<Writer> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(Launch(file, w, locking));
    if (order == Order::OneAfterAnother) keys[w] = Finish(writers[w]);
  }
  if (order == Order::Together) {
    for (int w = 0; w < kWriters; ++w) keys[w] = Finish(writers[w]);
  }
  const profile::Document result(ReadBytes(file));
  Outcome outcome;
  for (int w = 0; w < kWriters; ++w) {
    for (const std::string& key : keys[w]) {
      ++outcome.reported;
      if (result.ReadValue(Wide(Section(w)), Wide(key)) != Wide(key.substr(1))) ++outcome.lost;
    }
  }
  return outcome;
}

TEST(ConcurrencyTest, WritersTogetherLoseNothingAndMatchThemOneAfterAnother) {
  ScratchFolder sequential;
  const Outcome oneByOne = RunWriters(sequential, Order::OneAfterAnother, Locking::FolderLock);
  ASSERT_EQ(oneByOne.reported, kWriters * kKeys);
  ASSERT_EQ(oneByOne.lost, 0);

  ScratchFolder together;
  const Outcome atOnce = RunWriters(together, Order::Together, Locking::FolderLock);
  EXPECT_EQ(atOnce.reported, kWriters * kKeys);
  EXPECT_EQ(atOnce.lost, 0);
  EXPECT_EQ(ReadBytes(together / "TOOLS.INI"), ReadBytes(sequential / "TOOLS.INI"));
  EXPECT_EQ(together.Names(), std::vector<std::string>{"TOOLS.INI"});
}

// The check above counts lost updates; without the lock, and with a check of the file before a plain rename
// as the only guard, it must find some. A few attempts, so that a lucky schedule cannot make this fail.
TEST(ConcurrencyTest, WithoutTheLockOrAnExchangeUpdatesAreLost) {
  Outcome outcome;
  for (int attempt = 0; attempt < 5 && outcome.lost == 0; ++attempt) {
    ScratchFolder folder;
    outcome = RunWriters(folder, Order::Together, Locking::NoLock);
  }
  RecordProperty("lost_of_reported", std::to_string(outcome.lost) + "/" + std::to_string(outcome.reported));
  EXPECT_GT(outcome.lost, 0) << "no update lost without the lock: the test above could not tell";
}

// Runs of the program started together on a large file wait for each other, however long one holds the
// lock to publish it: each ends with status 0, and the file is what one run alone makes of it.
TEST(ConcurrencyTest, RunsTogetherOnALargeFileAllSucceed) {
  constexpr int kRuns = 8;
  std::string before = "[UV2]\r\nCDB0=UV4\\A.CDB(\"A\")\r\n[C51]\r\nTDRV0=BIN\\QV-OLD.dll(\"Old\")\r\n[Other]\r\n";
  while (before.size() < (32u << 20)) before += "Key" + std::to_string(before.size()) + "=" + std::string(80, 'v') + "\r\n";
  ScratchFolder alone;
  WriteBytes(alone / "TOOLS.INI", before);
  ASSERT_EQ(RunProgram(QVREG_EXE, alone.Path()).status, 0);
  const std::string after = ReadBytes(alone / "TOOLS.INI");

  ScratchFolder folder;
  WriteBytes(folder / "TOOLS.INI", before);
  std::vector<ProcessResult> results(kRuns);
  std::vector<std::thread> runs;
  for (ProcessResult& result : results) runs.emplace_back([&] { result = RunProgram(QVREG_EXE, folder.Path()); });
  for (std::thread& run : runs) run.join();
  for (const ProcessResult& result : results) {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_TRUE(ReadBytes(folder / "TOOLS.INI") == after) << "the file is not what one run makes of it";
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"TOOLS.INI"});
}

// A root run (an installer run with sudo) killed while it held the lock in a user's folder, then a dozen of
// the user's runs started together: they take turns through the lock that the killed run left, each ends with
// status 0, and the file is what one run alone makes of it. A hundred rounds: the runs of an earlier build
// failed here in some of them, removing a lock that another held.
TEST(ConcurrencyTest, UsersRunsTogetherTakeTurnsAfterARootRunKilledHoldingTheLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as root and then as nobody";
  constexpr int kRounds = 100;
  constexpr int kRuns = 12;
  const std::string before = "[UV2]\r\nCDB0=UV4\\A.CDB(\"A\")\r\n[C51]\r\nTDRV0=BIN\\QV-OLD.dll(\"Old\")\r\n"
                             "TDRV1=BIN\\X.dll(\"X\")\r\nTDRV2=BIN\\QV-OLD.dll(\"Old\")\r\n";
  ScratchFolder alone;
  WriteBytes(alone / "TOOLS.INI", before);
  ASSERT_EQ(RunProgram(QVREG_EXE, alone.Path()).status, 0);
  const std::string after = ReadBytes(alone / "TOOLS.INI");
  int failedRuns = 0;
  int wrongFiles = 0;
  for (int round = 0; round < kRounds; ++round) {
    ScratchFolder scratch;
    const fs::path folder = scratch / "ide";
    fs::create_directory(folder);
    WriteBytes(folder / "TOOLS.INI", before);
    ASSERT_EQ(chown(folder.c_str(), testsupport::kNobody, testsupport::kNogroup), 0);
    ASSERT_EQ(chown((folder / "TOOLS.INI").c_str(), testsupport::kNobody, testsupport::kNogroup), 0);
    const pid_t killed = fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
      testsupport::RewriteFile((folder / "TOOLS.INI").string(),
                               [](const profile::Snapshot&) -> std::optional<profile::NewBytes> { _exit(0); });
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(fs::exists(folder / ".TOOLS.INI.lock"));
    std::vector<ProcessResult> results(kRuns);
    std::vector<std::thread> runs;
    for (ProcessResult& result : results) {
      runs.emplace_back([&] { result = RunProgram(QVREG_EXE, folder, {}, testsupport::RunAs::Nobody); });
    }
    for (std::thread& run : runs) run.join();
    for (const ProcessResult& result : results) {
      failedRuns += result.status != 0;
      if (result.status != 0) ADD_FAILURE() << "round " << round << ": " << result.status << " " << result.out << result.err;
    }
    wrongFiles += ReadBytes(folder / "TOOLS.INI") != after || scratch.Names() != std::vector<std::string>{"ide"};
    EXPECT_EQ(fs::directory_iterator(folder)->path().filename(), "TOOLS.INI");
  }
  EXPECT_EQ(failedRuns, 0) << "of " << kRounds * kRuns << " runs";
  EXPECT_EQ(wrongFiles, 0) << "of " << kRounds << " rounds";
}

// Whether save `save` is in the file, or comes back within half a second: a save that went into the file a run
// had just replaced is missing until the run puts it back.
bool SaveStands(const fs::path& file, int save) {
  const std::string wanted = "Save=" + std::to_string(save) + "\r\n";
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (ReadBytes(file).find(wanted) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// How another program saves: in place (truncate, write, close), through a temporary file of its own renamed
// over the name, or by appending a line (">>").
enum class Saver { InPlace, ByRename, Appending };

void PrintTo(Saver saver, std::ostream* out) {
  *out << (saver == Saver::InPlace ? "InPlace" : saver == Saver::ByRename ? "ByRename" : "Appending");
}

bool Save(Saver saver, const fs::path& file, const std::string& base, int save) {
  const std::string line = "Save=" + std::to_string(save) + "\r\n";
  if (saver == Saver::Appending) {
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const bool written = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return close(fd) == 0 && written;
  }
  const std::string bytes = base + "[Saver]\r\n" + line;
  const fs::path target = saver == Saver::InPlace ? file : fs::path(file.string() + ".saving");
  const int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
  const bool written = fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (close(fd) != 0 || !written) return false;
  return saver == Saver::InPlace || rename(target.c_str(), file.c_str()) == 0;
}

class SavesDuringRunsTest : public testing::TestWithParam<Saver> {};

// Another program saves the file every 1 to 2 ms while runs of the program follow one another: no save may
// be lost. A run loses one when it publishes its edit of an older version over it, or when the save lands in
// the file the run replaced and is not put back; either way the save is missing from the file when the saver
// comes to save again.
TEST_P(SavesDuringRunsTest, AreNotLost) {
  constexpr auto kFor = std::chrono::seconds(5);
  ScratchFolder folder;
  const fs::path file = folder / "TOOLS.INI";
  const std::string base = "[UV2]\r\nCDB0=UV4\\A.CDB(\"A\")\r\n[C51]\r\nTDRV0=BIN\\QV-OLD.dll(\"Old\")\r\n";
  WriteBytes(file, base + "[Saver]\r\nSave=0\r\n");
  std::atomic<bool> saving = true;
  int saves = 0;
  int lost = 0;
  std::thread saver([&] {
    const auto end = std::chrono::steady_clock::now() + kFor;
    for (int save = 1; std::chrono::steady_clock::now() < end; ++save) {
      if (!SaveStands(file, save - 1)) ++lost;
      if (!Save(GetParam(), file, base, save)) {
        ADD_FAILURE() << "the save failed: " << std::strerror(errno);
        break;
      }
      saves = save;
      std::this_thread::sleep_for(std::chrono::milliseconds(GetParam() == Saver::Appending ? 1 : 2));
    }
    saving = false;
  });
  int runs = 0;
  int failed = 0;
  while (saving) {
    const ProcessResult run = RunProgram(QVREG_EXE, folder.Path());
    ++runs;
    if (run.status != 0) ++failed;
  }
  saver.join();
  RecordProperty("saves_runs_failedRuns", std::to_string(saves) + "/" + std::to_string(runs) + "/" + std::to_string(failed));
  EXPECT_EQ(lost, 0) << "of " << saves << " saves, during " << runs << " runs (" << failed << " failed)";
  EXPECT_NE(ReadBytes(file).find("Save=" + std::to_string(saves) + "\r\n"), std::string::npos);
  EXPECT_GT(runs - failed, 0);
}

INSTANTIATE_TEST_SUITE_P(All, SavesDuringRunsTest, testing::Values(Saver::InPlace, Saver::ByRename, Saver::Appending),
                         [](const auto& info) { return testing::PrintToString(info.param); });

}  // namespace
