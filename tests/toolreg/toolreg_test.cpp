// The run's reads and writes, in order, over the in-memory profile calls.
#include "toolreg/toolreg.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolreg/fake_profile.h"

namespace {

// A row of the step table with its texts as strings, to compare and print.
struct StepTexts {
  std::u16string section, keyPrefix, marker, accepted, written;
  bool clearsLaterDuplicates;
  friend bool operator==(const StepTexts&, const StepTexts&) = default;
};

void PrintTo(const StepTexts& row, std::ostream* out) {
  for (const std::u16string* text : {&row.section, &row.keyPrefix, &row.marker, &row.accepted, &row.written}) {
    *out << testing::PrintToString(*text) << ", ";
  }
  *out << (row.clearsLaterDuplicates ? "clears later duplicates" : "keeps later duplicates");
}

// The one place where the product's texts are spelt out. Every other test takes them from the table, and so
// passes with many a wrong text in it (a marker that lost a word, say); this one fails.
TEST(StepTableTest, HoldsTheProductTextsInOrder) {
  std::vector<StepTexts> rows;
  for (const RegistrationStep& step : kRegistrationSteps) {
    rows.push_back({step.section, step.keyPrefix, step.marker, step.accepted, step.written,
                    step.clearsLaterDuplicates});
  }
  const std::vector<StepTexts> expected = {
      {u"UV2", u"CDB", u"Quorvane MCU Database", uR"(UV4\QV.CDB("Quorvane MCU Database"))",
       uR"(C51\Quorvane\CDB\QV.CDB("Quorvane MCU Database"))", false},
      {u"C51", u"TDRV", uR"(\QV-)", uR"(BIN\QV-WIRE.dll("QV-WIRE Driver"))",
       uR"(Quorvane\BIN\QV-WIRE.dll("QV-WIRE Driver"))", true},
  };
  EXPECT_EQ(rows, expected);
}

std::string Utf8(const std::u16string& ascii) { return {ascii.begin(), ascii.end()}; }  // the table is ASCII

std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The manual page's source as it reads: groff's escapes for a backslash, a hyphen and a fixed space undone.
std::string ManualText(std::string source) {
  for (const auto& [escape, text] : {std::pair{"\\e", "\\"}, std::pair{"\\-", "-"}, std::pair{"\\ ", " "},
                                     std::pair{"\\&", ""}}) {
    for (std::size_t at = 0; (at = source.find(escape, at)) != std::string::npos; at += std::strlen(text)) {
      source.replace(at, std::strlen(escape), text);
    }
  }
  return source;
}

// The README and the manual page state the rules with the product's texts and the length a value is seen
// at: the same as the table's, so that a step changed in the table and not there fails here. So does the benchmarks' generator, which reads
// the table as text.
TEST(StepTableTest, DocumentsAndBenchmarksNameItsTexts) {
  const std::string readme = FileText(PROJECT_SOURCE "/README.md");
  const std::string manual = ManualText(FileText(PROJECT_SOURCE "/packaging/qvreg.1.in"));
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(manual.empty());
  for (const RegistrationStep& step : kRegistrationSteps) {
    for (const LPCWSTR text : {step.marker, step.accepted, step.written}) {
      EXPECT_NE(readme.find("`" + Utf8(text) + "`"), std::string::npos) << "README.md: " << Utf8(text);
      EXPECT_NE(manual.find(Utf8(text)), std::string::npos) << "qvreg.1.in: " << Utf8(text);
    }
    for (const std::string& name : {"[" + Utf8(step.section) + "]", Utf8(step.keyPrefix) + "0"}) {
      EXPECT_NE(readme.find(name), std::string::npos) << "README.md: " << name;
      EXPECT_NE(manual.find(name), std::string::npos) << "qvreg.1.in: " << name;
    }
  }
  const std::string cut = "judged on its first " + std::to_string(kReadBufferUnits - 1) + " characters";
  EXPECT_NE(readme.find(cut), std::string::npos) << "README.md: " << cut;
  EXPECT_NE(manual.find(cut), std::string::npos) << "qvreg.1.in: " << cut;
  if (std::string_view(PYTHON3_EXE).empty()) GTEST_SKIP() << "no python3 to run bench/gen_tools_ini.py";
  std::string texts;
  FILE* generator = popen(PYTHON3_EXE " " PROJECT_SOURCE "/bench/gen_tools_ini.py --step-texts", "r");
  ASSERT_NE(generator, nullptr);
  char chunk[512];
  for (std::size_t count; (count = std::fread(chunk, 1, sizeof chunk, generator)) > 0;) texts.append(chunk, count);
  ASSERT_EQ(pclose(generator), 0) << texts;
  std::string expected;
  for (const auto& [name, step] : {std::pair{"kDeviceDatabase", kDeviceDatabase}, std::pair{"kTargetDriver", kTargetDriver}}) {
    for (const auto& [field, text] : {std::pair{"section", step.section}, std::pair{"keyPrefix", step.keyPrefix},
                                      std::pair{"marker", step.marker}, std::pair{"accepted", step.accepted},
                                      std::pair{"written", step.written}}) {
      expected += std::string(name) + "." + field + "=" + Utf8(text) + "\n";
    }
  }
  EXPECT_EQ(texts, expected);
}

const std::u16string kDb = kDeviceDatabase.written;
const std::u16string kDrv = kTargetDriver.written;
const std::u16string kDrvAccepted = kTargetDriver.accepted;
const std::u16string kOther = uR"(BIN\OTHER.dll("Other"))";
const std::u16string kOld = u"BIN" + std::u16string(kTargetDriver.marker) + uR"(OLD.dll("Old"))";

std::string Narrow(const std::u16string& text) { return {text.begin(), text.end()}; }  // ASCII only here

// One call as text: "R UV2 CDB0" for a read, "W C51 TDRV5=" for a write.
std::string Describe(const fake::Call& call) {
  return Narrow((call.write ? u"W " : u"R ") + call.section + u" " + call.key + (call.write ? u"=" + call.value : u""));
}

std::vector<std::string> CallLog() {
  std::vector<std::string> log;
  for (const fake::Call& call : fake::Current().calls) log.push_back(Describe(call));
  return log;
}

// Whether `call` is made on an entry of `step`'s list: its section, its key prefix and then digits only.
bool InListOf(const fake::Call& call, const RegistrationStep& step) {
  const std::u16string_view prefix = step.keyPrefix;
  return call.section == step.section && call.key.size() > prefix.size() && call.key.starts_with(prefix) &&
         call.key.find_first_not_of(u"0123456789", prefix.size()) == std::u16string::npos;
}

// The calls made on the lists of the database and the driver, which the call cases spell out: a step added to
// the table leaves them as they are.
std::vector<std::string> DatabaseAndDriverCallLog() {
  std::vector<std::string> log;
  for (const fake::Call& call : fake::Current().calls) {
    if (InListOf(call, kDeviceDatabase) || InListOf(call, kTargetDriver)) log.push_back(Describe(call));
  }
  return log;
}

// A read of entry `index` of `step`'s list: "R UV2 CDB2".
std::string ReadOf(const RegistrationStep& step, int index) {
  return Narrow(u"R " + std::u16string(step.section) + u" " + NumberedKey(step.keyPrefix, index).Text());
}

// The write of `step`'s written form to entry `index`: "W UV2 CDB2=C51\...".
std::string WriteOf(const RegistrationStep& step, int index) {
  return Narrow(u"W " + std::u16string(step.section) + u" " + NumberedKey(step.keyPrefix, index).Text() + u"=" +
                step.written);
}

// The calls of a whole run over lists that hold nothing, or that hold each step's written form at entry 0
// (`inPlace`): every step of the table in its order, each reading entry 0, writing it unless it is in place,
// and, where the step clears later duplicates, reading entry 1, where its list ends.
std::vector<std::string> EveryStepOnItsFirstEntry(bool inPlace) {
  std::vector<std::string> calls;
  for (const RegistrationStep& step : kRegistrationSteps) {
    calls.push_back(ReadOf(step, 0));
    if (!inPlace) calls.push_back(WriteOf(step, 0));
    if (step.clearsLaterDuplicates) calls.push_back(ReadOf(step, 1));
  }
  return calls;
}

// Records the calls of a run that nothing disturbs, from the entries as they are; then, for each of those
// calls in turn, puts the entries back and calls `disturb` with the call's position and record.
void ForEachCall(const std::function<void(std::size_t at, const fake::Call& call)>& disturb) {
  const fake::Profile start = fake::Current();
  EXPECT_EQ(AdjustToolRegistry(), RegistryResult::Adjusted);
  const std::vector<fake::Call> calls = fake::Current().calls;
  for (std::size_t at = 0; at < calls.size(); ++at) {
    SCOPED_TRACE(Describe(calls[at]));
    fake::Current() = start;
    disturb(at, calls[at]);
  }
}

class ToolRegistryTest : public testing::Test {
 protected:
  void SetUp() override { fake::Current() = fake::Profile{}; }
  void Set(const std::u16string& section, const std::u16string& key, const std::u16string& value) {
    fake::Current().entries[{section, key}] = value;
  }
  // Lists in which a run writes three times: the database after another, a driver replaced and a later
  // one of the maker's emptied.
  void SetListsToChange() {
    Set(u"UV2", u"CDB0", kOther);
    Set(u"C51", u"TDRV0", kOld);
    Set(u"C51", u"TDRV1", kOld);
  }
};

// The entries a run starts from, and its calls in order.
struct CallsCase {
  std::string name;
  std::vector<std::pair<std::u16string, std::u16string>> entries;  // {"C51/TDRV0", value}
  std::vector<std::string> calls;
  RegistryResult (*run)() = AdjustToolRegistry;
};

void PrintTo(const CallsCase& c, std::ostream* out) { *out << c.name; }

class CallsTest : public ToolRegistryTest, public testing::WithParamInterface<CallsCase> {};

TEST_P(CallsTest, ReadsAndWritesInOrder) {
  for (const auto& [where, value] : GetParam().entries) {
    const std::size_t slash = where.find(u'/');
    Set(where.substr(0, slash), where.substr(slash + 1), value);
  }
  EXPECT_EQ(GetParam().run(), RegistryResult::Adjusted);
  EXPECT_EQ(DatabaseAndDriverCallLog(), GetParam().calls);
}

// Every step of the table, in its order, on lists that hold nothing.
TEST_F(ToolRegistryTest, EmptyRegistryGetsEntryZeroOfEachList) {
  EXPECT_EQ(AdjustToolRegistry(), RegistryResult::Adjusted);
  EXPECT_EQ(CallLog(), EveryStepOnItsFirstEntry(false));
}

const CallsCase kCallsCases[] = {
    // Other databases and drivers, the driver in accepted form at TDRV4, one more driver of the maker behind
    // it, and one behind the gap at TDRV6 that is never read.
    {"OthersThenAcceptedDriverAndADuplicate",
     {{u"UV2/CDB0", kOther}, {u"UV2/CDB1", kOther}, {u"C51/TDRV0", kOther}, {u"C51/TDRV1", kOther},
      {u"C51/TDRV2", kOther}, {u"C51/TDRV3", kOther}, {u"C51/TDRV4", kDrvAccepted},
      {u"C51/TDRV5", kOld}, {u"C51/TDRV7", kOld}},
     {"R UV2 CDB0", "R UV2 CDB1", "R UV2 CDB2", WriteOf(kDeviceDatabase, 2), "R C51 TDRV0", "R C51 TDRV1",
      "R C51 TDRV2", "R C51 TDRV3", "R C51 TDRV4", "R C51 TDRV5", "R C51 TDRV6", "W C51 TDRV5="}},
    // The pass reads to its end first and empties from the last duplicate back, so a run cut short between
    // two of those writes leaves a list whose next pass still reaches every remaining duplicate.
    {"ClearingReadsWholePassThenEmptiesFromTheBack",
     {{u"UV2/CDB0", kDb}, {u"C51/TDRV0", kDrv}, {u"C51/TDRV1", kOld}, {u"C51/TDRV2", kOld}},
     {"R UV2 CDB0", "R C51 TDRV0", "R C51 TDRV1", "R C51 TDRV2", "R C51 TDRV3", "W C51 TDRV2=", "W C51 TDRV1="}},
    // The steps by name take their own list only.
    {"DeviceDatabaseStepAlone",
     {{u"C51/TDRV0", kOld}},
     {"R UV2 CDB0", WriteOf(kDeviceDatabase, 0)},
     [] {
       RegistryRun run;
       return RegisterDeviceDatabase(run);
     }},
    {"TargetDriverStepAloneClearsToo",
     {{u"UV2/CDB0", kOther}, {u"C51/TDRV0", kOld}, {u"C51/TDRV1", kOld}},
     {"R C51 TDRV0", WriteOf(kTargetDriver, 0), "R C51 TDRV1", "R C51 TDRV2", "W C51 TDRV1="},
     [] {
       RegistryRun run;
       return RegisterTargetDriver(run);
     }},
    {"ClearingPassAloneStartsAfterTheIndex",
     {{u"C51/TDRV0", kOld}, {u"C51/TDRV1", kOld}, {u"C51/TDRV2", kOld}},
     {"R C51 TDRV2", "R C51 TDRV3", "W C51 TDRV2="},
     [] {
       RegistryRun run;
       return ClearDuplicateDrivers(run, 1);
     }},
};

INSTANTIATE_TEST_SUITE_P(Runs, CallsTest, testing::ValuesIn(kCallsCases),
                         [](const auto& info) { return info.param.name; });

// A value is what the buffer holds up to its terminator: a NUL inside it ends it there, wherever it stands,
// and a value without one is seen whole.
TEST_F(ToolRegistryTest, ReadValueEndsAtItsFirstNul) {
  RegistryRun run;
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t nul = 0; nul <= length; ++nul) {
      std::u16string value(length, u'y');
      value.replace(0, nul, nul, u'x');
      if (nul < length) value[nul] = u'\0';
      Set(u"S", u"K", value);
      ASSERT_TRUE(ReadProfileText(run, u"S", u"K"));
      EXPECT_EQ(run.value, std::u16string(value.c_str())) << length << " " << nul;
    }
  }
}

struct CutCase {
  std::string name;
  std::u16string value;
  bool found;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class ReadCutTest : public ToolRegistryTest, public testing::WithParamInterface<CutCase> {};

// Values are seen through a 260-unit buffer: what lies beyond unit 259 does not exist for the search.
TEST_P(ReadCutTest, MarkerCountsOnlyWithinTheFirst259Units) {
  Set(u"UV2", u"CDB0", kDb);
  Set(u"C51", u"TDRV0", GetParam().value);
  EXPECT_EQ(AdjustToolRegistry(), RegistryResult::Adjusted);
  const std::u16string& written = fake::Current().entries[{u"C51", GetParam().found ? u"TDRV0" : u"TDRV1"}];
  EXPECT_EQ(written, kDrv);
}

const std::u16string kMarker = kTargetDriver.marker;

// `units` UTF-16 units of surrogate pairs (then one "x" when the count is odd), then the marker.
std::u16string PairsThenMarker(std::size_t units) {
  std::u16string text;
  while (text.size() + 2 <= units) text += u"\U0001F600";
  if (text.size() < units) text += u'x';
  return text + kMarker;
}

// The marker ends at unit 259, or one unit later.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCutTest,
    testing::Values(CutCase{"MarkerEndsAtUnit259", std::u16string(259 - kMarker.size(), u'x') + kMarker, true},
                    CutCase{"MarkerCutAtUnit259", std::u16string(260 - kMarker.size(), u'x') + kMarker, false},
                    CutCase{"SurrogatePairsCountTwice", PairsThenMarker(260 - kMarker.size()), false},
                    CutCase{"SurrogatePairsThenMarkerFits", PairsThenMarker(259 - kMarker.size()), true}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

struct LastErrorCase {
  std::string name;
  DWORD error;
  bool fails;
};

void PrintTo(const LastErrorCase& c, std::ostream* out) { *out << c.name; }

class LastErrorTest : public ToolRegistryTest, public testing::WithParamInterface<LastErrorCase> {};

// A read that leaves a failure code and no value ends the run before anything more is written; codes that
// normal reads leave behind change nothing, and neither does a code left by a read that brought a value back
// or by a write. Each call of the run leaves the code in turn.
TEST_P(LastErrorTest, OnlyCodesOfAnUnreadableFileStopTheRun) {
  const LastErrorCase& c = GetParam();
  SetListsToChange();
  ForEachCall([&](std::size_t at, const fake::Call& call) {
    fake::Current().lastErrorFor = [at, error = c.error](std::size_t index) {
      return index == at ? error : ERROR_SUCCESS;
    };
    const bool fails = c.fails && !call.write && call.value.empty();
    EXPECT_EQ(AdjustToolRegistry(), fails ? RegistryResult::ReadFailed : RegistryResult::Adjusted);
    if (fails) {
      EXPECT_EQ(fake::Current().calls.size(), at + 1) << "a call followed the failed read";
    }
  });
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
  SetListsToChange();
  ForEachCall([](std::size_t at, const fake::Call& call) {
    if (!call.write) return;
    fake::Current().writeFails = [at](std::size_t index) { return index == at; };
    EXPECT_EQ(AdjustToolRegistry(), RegistryResult::WriteFailed);
    ASSERT_EQ(fake::Current().calls.size(), at + 1);
    EXPECT_TRUE(fake::Current().calls.back().write);
  });
}

// From whatever a run leaves when it is cut short, the next run finishes the job: each write of a run that
// appends a database, replaces a driver and empties three later ones fails in turn (what a crash right
// before it leaves, too), then a run with nothing failing must leave every entry as the uncut run did.
TEST_F(ToolRegistryTest, RunCutShortAtAnyWriteIsFinishedByTheNextRun) {
  Set(u"UV2", u"CDB0", kOther);
  for (const char16_t* key : {u"TDRV0", u"TDRV1", u"TDRV2", u"TDRV3"}) Set(u"C51", key, kOld);
  const fake::Profile start = fake::Current();
  ASSERT_EQ(AdjustToolRegistry(), RegistryResult::Adjusted);
  const auto uncut = fake::Current().entries;
  fake::Current() = start;
  std::size_t writes = 0;
  ForEachCall([&](std::size_t at, const fake::Call& call) {
    if (!call.write) return;
    ++writes;
    fake::Current().writeFails = [at](std::size_t index) { return index == at; };
    ASSERT_EQ(AdjustToolRegistry(), RegistryResult::WriteFailed);
    fake::Current().writeFails = [](std::size_t) { return false; };
    EXPECT_EQ(AdjustToolRegistry(), RegistryResult::Adjusted);
    EXPECT_EQ(fake::Current().entries, uncut);
  });
  EXPECT_GE(writes, 5u) << "the lists no longer make the run write every kind of write";
}

// A write that would leave the entry as it is is not made, so that a read-only file with everything in
// place is no failure.
TEST_F(ToolRegistryTest, EntriesAlreadyHoldingTheValuesAreNotWritten) {
  for (const RegistrationStep& step : kRegistrationSteps) {
    Set(step.section, NumberedKey(step.keyPrefix, 0).Text(), step.written);
  }
  fake::Current().writeFails = [](std::size_t) { return true; };
  EXPECT_EQ(AdjustToolRegistry(), RegistryResult::Adjusted);
  EXPECT_EQ(CallLog(), EveryStepOnItsFirstEntry(true));
}

// Out of memory in the run itself (here: at any of its calls, as when a value is taken over) ends it as a
// failed read.
TEST_F(ToolRegistryTest, RunningOutOfMemoryIsAFailedRead) {
  SetListsToChange();
  ForEachCall([](std::size_t at, const fake::Call&) {
    fake::Current().throwsBadAlloc = [at](std::size_t index) { return index == at; };
    EXPECT_EQ(AdjustToolRegistry(), RegistryResult::ReadFailed);
  });
}

TEST(NumberedKeyTest, PlainDecimalWithoutLeadingZeros) {
  EXPECT_EQ(NumberedKey(u"CDB", 0).Text(), u"CDB0");
  EXPECT_EQ(NumberedKey(u"CDB", 10).Text(), u"CDB10");
  EXPECT_EQ(NumberedKey(u"TDRV", 4294967296ull).Text(), u"TDRV4294967296");
  EXPECT_EQ(NumberedKey(u"TDRV", 18446744073709551615ull).Text(), u"TDRV18446744073709551615");
}

// Counting up in place gives the key that the index gives, across every carry.
TEST(NumberedKeyTest, NextKeyIsTheKeyOfTheNextIndex) {
  for (std::uint64_t start : {0ull, 8ull, 99ull, 1099ull, 999999ull, 4294967295ull, 18446744073709551605ull}) {
    NumberedKey key(u"TDRV", start);
    for (std::uint64_t index = start + 1; index != start + 10; ++index) {
      ++key;
      ASSERT_EQ(key.Index(), index);
      ASSERT_EQ(key.Text(), NumberedKey(u"TDRV", index).Text());
    }
  }
}

// Every position of the marker in values of every length up to 40 units, a near miss at each, and markers
// whose units share a low byte.
TEST(ContainsTextTest, FindsTheMarkerWhereverItStands) {
  for (const std::u16string marker : {u"\\QV-", u"Q", u"Quorvane MCU Database"}) {
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::u16string value(length, u'x');
        value.insert(at, marker);
        EXPECT_TRUE(ContainsText(value, marker.c_str())) << length << " " << at;
        for (std::size_t changed = 0; changed < marker.size(); ++changed) {
          std::u16string near = value;
          near[at + changed] = u'Q' + 0x100;
          EXPECT_FALSE(ContainsText(near, marker.c_str())) << length << " " << at << " " << changed;
        }
      }
    }
  }
  EXPECT_TRUE(ContainsText(u"a\u0151bc", u"\u0151bc"));
  EXPECT_FALSE(ContainsText(u"aQbc", u"\u0151bc"));
  EXPECT_TRUE(ContainsText(u"xx\u0151\u0151Q", u"\u0151Q"));
  EXPECT_FALSE(ContainsText(u"", u"Q"));
  EXPECT_FALSE(ContainsText(u"QV", u"QV-"));
  EXPECT_TRUE(ContainsText(u"QV-", u""));
  EXPECT_FALSE(ContainsText(u"", u""));
}

}  // namespace
