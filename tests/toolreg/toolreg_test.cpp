// The run's reads and writes, in order, over the in-memory profile calls.
#include "toolreg/toolreg.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolreg/fake_profile.h"

namespace {

const std::u16string kDb = uR"(C51\Quorvane\CDB\QV.CDB("Quorvane MCU Database"))";
const std::u16string kDrv = uR"(Quorvane\BIN\QV-WIRE.dll("QV-WIRE Driver"))";
const std::u16string kOther = uR"(BIN\OTHER.dll("Other"))";
const std::u16string kOld = uR"(BIN\QV-OLD.dll("Old"))";

// One call as text: "R UV2 CDB0" for a read, "W C51 TDRV5=" for a write.
std::vector<std::string> CallLog() {
  std::vector<std::string> log;
  for (const fake::Call& call : fake::Current().calls) {
    std::u16string text = std::u16string(call.write ? u"W " : u"R ") + call.section + u" " + call.key;
    if (call.write) text += u"=" + call.value;
    log.emplace_back(text.begin(), text.end());  // the keys and sections are ASCII
  }
  return log;
}

class ToolRegistryTest : public testing::Test {
 protected:
  void SetUp() override { fake::Current() = fake::Profile{}; }
  void Set(const std::u16string& section, const std::u16string& key, const std::u16string& value) {
    fake::Current().entries[{section, key}] = value;
  }
};

// The entries a run starts from, and its calls in order.
struct CallsCase {
  std::string name;
  std::vector<std::pair<std::u16string, std::u16string>> entries;  // {"C51/TDRV0", value}
  std::vector<std::string> calls;
};

void PrintTo(const CallsCase& c, std::ostream* out) { *out << c.name; }

class CallsTest : public ToolRegistryTest, public testing::WithParamInterface<CallsCase> {};

TEST_P(CallsTest, ReadsAndWritesInOrder) {
  for (const auto& [where, value] : GetParam().entries) {
    const std::size_t slash = where.find(u'/');
    Set(where.substr(0, slash), where.substr(slash + 1), value);
  }
  EXPECT_EQ(AdjustToolRegistry(), RegistryResult::Adjusted);
  EXPECT_EQ(CallLog(), GetParam().calls);
}

const std::string kWriteDb = "W UV2 CDB%=C51\\Quorvane\\CDB\\QV.CDB(\"Quorvane MCU Database\")";
const std::string kWriteDrv = "W C51 TDRV%=Quorvane\\BIN\\QV-WIRE.dll(\"QV-WIRE Driver\")";

std::string At(std::string call, int index) { return call.replace(call.find('%'), 1, std::to_string(index)); }

const CallsCase kCallsCases[] = {
    {"EmptyRegistryGetsEntryZeroOfEachList", {}, {"R UV2 CDB0", At(kWriteDb, 0), "R C51 TDRV0", At(kWriteDrv, 0), "R C51 TDRV1"}},
    // Other databases and drivers, the driver in accepted form at TDRV4, one more driver of the maker behind
    // it, and one behind the gap at TDRV6 that is never read.
    {"OthersThenAcceptedDriverAndADuplicate",
     {{u"UV2/CDB0", kOther}, {u"UV2/CDB1", kOther}, {u"C51/TDRV0", kOther}, {u"C51/TDRV1", kOther},
      {u"C51/TDRV2", kOther}, {u"C51/TDRV3", kOther}, {u"C51/TDRV4", uR"(BIN\QV-WIRE.dll("QV-WIRE Driver"))"},
      {u"C51/TDRV5", kOld}, {u"C51/TDRV7", kOld}},
     {"R UV2 CDB0", "R UV2 CDB1", "R UV2 CDB2", At(kWriteDb, 2), "R C51 TDRV0", "R C51 TDRV1", "R C51 TDRV2",
      "R C51 TDRV3", "R C51 TDRV4", "R C51 TDRV5", "R C51 TDRV6", "W C51 TDRV5="}},
    // The pass reads to its end first and empties from the last duplicate back, so a run cut short between
    // two of those writes leaves a list whose next pass still reaches every remaining duplicate.
    {"ClearingReadsWholePassThenEmptiesFromTheBack",
     {{u"UV2/CDB0", kDb}, {u"C51/TDRV0", kDrv}, {u"C51/TDRV1", kOld}, {u"C51/TDRV2", kOld}},
     {"R UV2 CDB0", "R C51 TDRV0", "R C51 TDRV1", "R C51 TDRV2", "R C51 TDRV3", "W C51 TDRV2=", "W C51 TDRV1="}},
};

INSTANTIATE_TEST_SUITE_P(Runs, CallsTest, testing::ValuesIn(kCallsCases),
                         [](const auto& info) { return info.param.name; });

struct CutCase {
  std::string name;
  std::u16string value;
  bool found;
};

class ReadCutTest : public ToolRegistryTest, public testing::WithParamInterface<CutCase> {};

// Values are seen through a 260-unit buffer: what lies beyond unit 259 does not exist for the search.
TEST_P(ReadCutTest, MarkerCountsOnlyWithinTheFirst259Units) {
  Set(u"UV2", u"CDB0", kDb);
  Set(u"C51", u"TDRV0", GetParam().value);
  EXPECT_EQ(AdjustToolRegistry(), RegistryResult::Adjusted);
  const std::u16string& written = fake::Current().entries[{u"C51", GetParam().found ? u"TDRV0" : u"TDRV1"}];
  EXPECT_EQ(written, kDrv);
}

const std::u16string kPair = u"\U0001F600";  // two UTF-16 units

std::u16string Repeat(const std::u16string& text, int times) {
  std::u16string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCutTest,
    testing::Values(CutCase{"MarkerEndsAtUnit259", std::u16string(255, u'x') + u"\\QV-", true},
                    CutCase{"MarkerCutAtUnit259", std::u16string(256, u'x') + u"\\QV-", false},
                    CutCase{"SurrogatePairsCountTwice", Repeat(kPair, 128) + u"\\QV-", false},
                    CutCase{"SurrogatePairsThenMarkerFits", Repeat(kPair, 127) + u"x\\QV-", true}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

struct LastErrorCase {
  std::string name;
  DWORD error;
  bool fails;
};

class LastErrorTest : public ToolRegistryTest, public testing::WithParamInterface<LastErrorCase> {};

// A read that leaves a failure code and no value ends the run before anything more is written; codes that
// normal reads leave behind change nothing, and a read that brought a value back was a read.
TEST_P(LastErrorTest, OnlyCodesOfAnUnreadableFileStopTheRun) {
  const LastErrorCase& c = GetParam();
  // Calls: R CDB0, R CDB1 (empty), W CDB1, R TDRV0, W TDRV0, R TDRV1, R TDRV2 (empty), W TDRV1.
  for (std::size_t failing : {0u, 1u, 3u, 5u, 6u}) {
    fake::Current() = fake::Profile{};
    Set(u"UV2", u"CDB0", kOther);
    Set(u"C51", u"TDRV0", kOld);
    Set(u"C51", u"TDRV1", kOld);
    fake::Current().lastErrorFor = [&](std::size_t call) { return call == failing ? c.error : ERROR_SUCCESS; };
    const bool fails = c.fails && (failing == 1 || failing == 6);
    RegistryResult result = AdjustToolRegistry();
    EXPECT_EQ(result, fails ? RegistryResult::ReadFailed : RegistryResult::Adjusted) << "read " << failing;
    if (fails) {
      EXPECT_EQ(fake::Current().calls.size(), failing + 1) << "a call followed the failed read";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, LastErrorTest,
    testing::Values(LastErrorCase{"AccessDenied", ERROR_ACCESS_DENIED, true},
                    LastErrorCase{"SharingViolation", ERROR_SHARING_VIOLATION, true},
                    LastErrorCase{"LockViolation", ERROR_LOCK_VIOLATION, true},
                    LastErrorCase{"ReadFault", ERROR_READ_FAULT, true},
                    LastErrorCase{"IoDevice", ERROR_IO_DEVICE, true},
                    LastErrorCase{"FileTooLarge", ERROR_FILE_TOO_LARGE, true},
                    LastErrorCase{"NotEnoughMemory", ERROR_NOT_ENOUGH_MEMORY, true},
                    LastErrorCase{"OutOfMemory", ERROR_OUTOFMEMORY, true},
                    LastErrorCase{"FileNotFound", ERROR_FILE_NOT_FOUND, false},
                    LastErrorCase{"MoreData", ERROR_MORE_DATA, false},
                    LastErrorCase{"PathNotFound", ERROR_PATH_NOT_FOUND, false},
                    LastErrorCase{"LeftoverCode", 18 /* no more files */, false}),
    [](const testing::TestParamInfo<LastErrorCase>& info) { return info.param.name; });

TEST_F(ToolRegistryTest, FirstFailedWriteEndsTheRun) {
  // Calls: R CDB0, R CDB1, W CDB1 (2), R TDRV0, W TDRV0 (4), R TDRV1, R TDRV2, W TDRV1 (7).
  for (std::size_t failing : {2u, 4u, 7u}) {
    SCOPED_TRACE(failing);
    fake::Current() = fake::Profile{};
    Set(u"UV2", u"CDB0", kOther);
    Set(u"C51", u"TDRV0", kOld);
    Set(u"C51", u"TDRV1", kOld);
    fake::Current().writeFails = [&](std::size_t call) { return call == failing; };
    EXPECT_EQ(AdjustToolRegistry(), RegistryResult::WriteFailed);
    ASSERT_EQ(fake::Current().calls.size(), failing + 1);
    EXPECT_TRUE(fake::Current().calls.back().write);
  }
}

TEST_F(ToolRegistryTest, RunCutShortWhileClearingIsFinishedByTheNextRun) {
  Set(u"UV2", u"CDB0", kDb);
  Set(u"C51", u"TDRV0", kDrv);
  for (const char16_t* key : {u"TDRV1", u"TDRV2", u"TDRV3"}) Set(u"C51", key, kOld);
  // Calls: R CDB0, R TDRV0..TDRV4, then W TDRV3 (6), W TDRV2 (7), W TDRV1 (8).
  for (std::size_t failing : {7u, 8u}) {
    SCOPED_TRACE(failing);
    fake::Current().writeFails = [&](std::size_t call) { return call == failing; };
    EXPECT_EQ(AdjustToolRegistry(), RegistryResult::WriteFailed);
    fake::Current().calls.clear();
    fake::Current().writeFails = [](std::size_t) { return false; };
    EXPECT_EQ(AdjustToolRegistry(), RegistryResult::Adjusted);
    for (const char16_t* key : {u"TDRV1", u"TDRV2", u"TDRV3"}) EXPECT_EQ((fake::Current().entries[{u"C51", key}]), u"");
    for (const char16_t* key : {u"TDRV1", u"TDRV2", u"TDRV3"}) Set(u"C51", key, kOld);
    fake::Current().calls.clear();
  }
}

// A write that would leave the entry as it is is not made, so that a read-only file with everything in
// place is no failure.
TEST_F(ToolRegistryTest, EntriesAlreadyHoldingTheValuesAreNotWritten) {
  Set(u"UV2", u"CDB0", kDb);
  Set(u"C51", u"TDRV0", kDrv);
  fake::Current().writeFails = [](std::size_t) { return true; };
  EXPECT_EQ(AdjustToolRegistry(), RegistryResult::Adjusted);
  EXPECT_EQ(CallLog(), (std::vector<std::string>{"R UV2 CDB0", "R C51 TDRV0", "R C51 TDRV1"}));
}

// Out of memory in the run itself (here: while a value is taken over) ends it as a failed read.
TEST_F(ToolRegistryTest, RunningOutOfMemoryIsAFailedRead) {
  Set(u"UV2", u"CDB0", kOther);
  for (std::size_t failing : {0u, 1u, 3u}) {
    SCOPED_TRACE(failing);
    fake::Current().calls.clear();
    fake::Current().throwsBadAlloc = [&](std::size_t call) { return call == failing; };
    EXPECT_EQ(AdjustToolRegistry(), RegistryResult::ReadFailed);
  }
}

TEST(NumberedKeyTest, PlainDecimalWithoutLeadingZeros) {
  EXPECT_EQ(NumberedKey(u"CDB", 0), u"CDB0");
  EXPECT_EQ(NumberedKey(u"CDB", 10), u"CDB10");
  EXPECT_EQ(NumberedKey(u"TDRV", 4294967296ull), u"TDRV4294967296");
  EXPECT_EQ(NumberedKey(u"TDRV", 18446744073709551615ull), u"TDRV18446744073709551615");
}

}  // namespace
