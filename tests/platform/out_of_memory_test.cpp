// The whole run with memory running out at each of its allocations in turn: from that allocation on, or at
// that one only. The run must end with a result that says so (or finish, when what failed had a way
// around it), the file must be a version the run had reached, no temporary file may be left, and what
// the profile calls keep must let the next run finish the job.
#include <stdio.h>  // renameat2
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "profile/file_store_syscalls.h"
#include "support/scratch.h"
#include "toolreg/toolreg.h"

namespace {

// While armed, allocation number `failAt` (counted from 1) fails, and with `failAfter` every one after it.
bool armed = false;
long allocations = 0;
long failAt = 0;
bool failAfter = false;

void* Allocate(std::size_t size) {
  if (armed) {
    ++allocations;
    if (allocations == failAt || (failAfter && allocations > failAt)) throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

namespace fs = std::filesystem;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

const std::string kBefore =
    "[UV2]\r\nCDB0=UV4\\A.CDB(\"A\")\r\n"
    "[C51]\r\nTDRV0=BIN\\A.dll(\"A\")\r\nTDRV1=BIN\\QV-OLD.dll(\"Old\")\r\nTDRV2=BIN\\QV-OLD.dll(\"Old\")\r\n"
    "TDRV3=BIN\\QV-OLD.dll(\"Old\")\r\n[Other]\r\nKey=Value\r\n";

// The file after each rename of the run, recorded by the store's rename itself.
std::vector<std::string> versions;

int RecordingRename(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
  const int result = ::renameat2(fromFolder, from, toFolder, to, flags);
  const bool wasArmed = std::exchange(armed, false);
  if (result == 0) versions.push_back(ReadBytes("TOOLS.INI"));
  armed = wasArmed;
  return result;
}

bool HasTempFile(const fs::path& folder) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

struct Outcome {
  RegistryResult result;
  long allocations;
};

// One run in the working folder; `versions` gets the file after each of its writes.
Outcome RunWith(long failing, bool after) {
  versions = {kBefore};
  allocations = 0;
  failAt = failing;
  failAfter = after;
  armed = true;
  const RegistryResult result = AdjustToolRegistry();
  armed = false;
  return {result, allocations};
}

class OutOfMemoryTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { profile::testing::ActiveSyscalls().renameat2 = RecordingRename; }
  void TearDown() override { profile::testing::ActiveSyscalls() = saved_; }

 private:
  profile::testing::Syscalls saved_ = profile::testing::ActiveSyscalls();
};

TEST_P(OutOfMemoryTest, EveryAllocationFailingEndsInAVersionTheRunReached) {
  const bool failAfterToo = GetParam();
  std::string after;
  long total = 0;
  {
    testsupport::ScratchFolder clean;
    testsupport::WorkingFolder working(clean.Path());
    WriteBytes("TOOLS.INI", kBefore);
    const Outcome outcome = RunWith(0, false);
    ASSERT_EQ(outcome.result, RegistryResult::Adjusted);
    after = ReadBytes("TOOLS.INI");
    total = outcome.allocations;
  }
  ASSERT_GT(total, 10);
  for (long failing = 1; failing <= total; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing) + " of " + std::to_string(total));
    testsupport::ScratchFolder folder;
    testsupport::WorkingFolder working(folder.Path());
    WriteBytes("TOOLS.INI", kBefore);
    const Outcome outcome = RunWith(failing, failAfterToo);
    const std::string bytes = ReadBytes("TOOLS.INI");
    if (outcome.result == RegistryResult::Adjusted) {
      EXPECT_EQ(bytes, after) << "success reported with another file";
    } else {
      EXPECT_NE(std::find(versions.begin(), versions.end(), bytes), versions.end()) << "a version never written";
    }
    EXPECT_FALSE(HasTempFile(folder.Path()));
    // What the calls kept from the failed run must not mislead the next one.
    EXPECT_EQ(AdjustToolRegistry(), RegistryResult::Adjusted);
    EXPECT_EQ(ReadBytes("TOOLS.INI"), after);
  }
}

// Memory running out at each allocation of a write, from then on, with the file settled, so that its stamp
// alone would let the kept document answer the next read: that read gives what is on disk, never an edit that
// did not reach it.
TEST(OutOfMemoryWriteTest, NextReadGivesWhatIsOnDisk) {
  testsupport::ScratchFolder folder;
  testsupport::WorkingFolder working(folder.Path());
  auto read = [] {
    WCHAR value[kReadBufferUnits];
    const DWORD count = GetPrivateProfileStringW(u"S", u"K", u"", value, kReadBufferUnits, kRegistryPath);
    return std::u16string(value, count);
  };
  long total = 0;
  for (long failing = 1; failing == 1 || failing <= total; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing));
    WriteBytes("TOOLS.INI", "[S]\r\nK=old\r\n");
    testsupport::WaitUntilSettled("TOOLS.INI");
    ASSERT_EQ(read(), u"old");
    allocations = 0;
    failAt = total == 0 ? 0 : failing;  // the first pass only counts
    failAfter = total != 0;
    armed = true;
    const BOOL written = WritePrivateProfileStringW(u"S", u"K", u"new", kRegistryPath);
    armed = false;
    if (total == 0) {
      ASSERT_EQ(written, TRUE);
      total = allocations;
      continue;
    }
    const std::string onDisk = ReadBytes("TOOLS.INI");
    EXPECT_EQ(read(), onDisk == "[S]\r\nK=new\r\n" ? u"new" : u"old");
  }
  EXPECT_GT(total, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, OutOfMemoryTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "FromThatAllocationOn" : "ThatAllocationOnly"; });

}  // namespace
