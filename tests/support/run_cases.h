// The program's outcomes as before/after TOOLS.INI files, shared by the native and the Windows runs. The
// product's texts come from the step table (toolreg/toolreg.h); one test in toolreg_test pins the table.
#pragma once

#include <windows.h>

#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "toolreg/toolreg.h"

namespace runcases {

// A text of the step table as the bytes of a file: the table holds ASCII only.
inline std::string Narrow(LPCWSTR text) {
  // Each unit is cut to its low byte until the terminating zero, so a character beyond ASCII would
  // turn into another byte without an error.
  std::string bytes;
  for (; *text != 0; ++text) bytes.push_back(static_cast<char>(*text));
  return bytes;
}

// ASCII letters in upper case, other bytes as they are.
inline std::string Uppercase(std::string text) {
  for (char& c : text) {
    // Only the range a to z is shifted, whatever the locale: 'b' - 'a' + 'A' gives 'B'. Bytes
    // above 0x7F fall outside it.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// These constants are built at start-up in the order they stand in, so each must come after the
// ones it uses: kOldDrv needs kDrvMarker, and kRunCases needs the table's texts and the entries
// made from them.
inline const std::string kDb = Narrow(kDeviceDatabase.written);
// An entry that holds this text already satisfies the database step, even with more text around
// it, so the cases expect it back unchanged.
inline const std::string kDbAccepted = Narrow(kDeviceDatabase.accepted);
// An entry that holds the marker but no valid form is replaced under its own number: in
// OtherFormOfDatabaseReplaced CDB1 becomes kDb while CDB0 and CDB2 stay.
inline const std::string kDbMarker = Narrow(kDeviceDatabase.marker);
inline const std::string kDrv = Narrow(kTargetDriver.written);
inline const std::string kDrvAccepted = Narrow(kTargetDriver.accepted);
inline const std::string kDrvMarker = Narrow(kTargetDriver.marker);
// Foreign entries: the cases that hold them expect them back under the same number.
inline const std::string kOtherDb = R"(UV4\Other\ACME.CDB("Acme Device Database"))";
inline const std::string kOtherDrv = R"(BIN\ZZ-LINK.dll("ZZ-Link Debugger"))";
// Carries the driver marker without being a valid form. Such an entry is replaced when the search
// reaches it first, and emptied when the driver already has a place at a lower number, unless an
// empty entry ends the list in between.
inline const std::string kOldDrv = "BIN" + kDrvMarker + R"(OLD.dll("QV Legacy Driver"))";

// The same bytes as the 65001 rows of output_cases_win32.h, except that these lines end in a bare
// LF where those end in CRLF.
inline const std::string kWriteFailed = "\xe9\x94\x99\xe8\xaf\xaf: \xe5\x86\x99\xe5\x85\xa5 TOOLS.INI \xe5\xa4\xb1\xe8\xb4\xa5\n";
inline const std::string kReadFailed = "\xe9\x94\x99\xe8\xaf\xaf: \xe8\xaf\xbb\xe5\x8f\x96 TOOLS.INI \xe5\xa4\xb1\xe8\xb4\xa5\n";
inline const std::string kNoModule = "\xe9\x94\x99\xe8\xaf\xaf: GetModuleHandle \xe5\xa4\xb1\xe8\xb4\xa5\n";
inline const std::string kNoFramework = "\xe9\x94\x99\xe8\xaf\xaf: MFC \xe5\x88\x9d\xe5\xa7\x8b\xe5\x8c\x96\xe5\xa4\xb1\xe8\xb4\xa5\n";

// One run: the file it finds and the file it must leave. Both are whole files, so a case also pins
// the entries that must stay. Where the two are equal, the run has nothing to change.
struct RunCase {
  std::string name;
  std::string before;  // "" means: no TOOLS.INI
  std::string after;
};

// Names a failing case instead of dumping its bytes.
inline void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

// Joins lines with CRLF, each line terminated.
inline std::string Lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The name is given without brackets and the lines without line breaks, since Ini adds both.
struct IniSection {
  std::string name;
  std::vector<std::string> lines;
};

// The sections in order, each a header and its lines, CRLF throughout; then, for each step of the table
// whose section is not among them, that section with the step's written form in entry 0, which a run leaves
// as it is. So a case spells out the lists it is about, and a step added to the table leaves it true.
inline std::string Ini(std::initializer_list<IniSection> sections) {
  std::string text;
  for (const IniSection& section : sections) {
    text += "[" + section.name + "]\r\n";
    for (const std::string& line : section.lines) text += line + "\r\n";
  }
  for (const RegistrationStep& step : kRegistrationSteps) {
    const auto named = [&](const IniSection& section) { return section.name == Narrow(step.section); };
    if (std::none_of(sections.begin(), sections.end(), named)) {
      text += Lines({"[" + Narrow(step.section) + "]", Narrow(step.keyPrefix) + "0=" + Narrow(step.written)});
    }
  }
  return text;
}

// What a run writes into a file that holds none of the lists: each step's section with its entry 0 in
// written form, in the order of the steps.
inline std::string EveryStepInNewSections() {
  std::string text;
  for (const RegistrationStep& step : kRegistrationSteps) {
    // A new section has no entries yet, hence the number 0. Section S, prefix K and written form W
    // give [S] and K0=W. Each step writes its own header, so two steps that share a section would
    // get that header twice.
    text += Lines({"[" + Narrow(step.section) + "]", Narrow(step.keyPrefix) + "0=" + Narrow(step.written)});
  }
  return text;
}

// Database cases start with a valid driver in [C51] and most driver cases with a valid database in
// [UV2], so that a difference points to one step. An emptied entry keeps its key, as in TDRV4=,
// and the entries around it keep their numbers. Numbers are plain decimals: in
// TenthEntryFollowsNinth the free entry after CDB9 is CDB10, and CDB010 is a different key that
// stays.
inline const std::vector<RunCase> kRunCases = {
    {"NoFileCreatesBothEntries", "", EveryStepInNewSections()},
    {"EmptyFileGetsBothSections", "\r\n", "\r\n" + EveryStepInNewSections()},
    {"OthersThenAcceptedDriverAndADuplicate",
     Ini({{"UV2", {"CDB0=" + kOtherDb, "CDB1=UV4\\B.CDB(\"B\")"}},
          {"C51", {"TDRV0=" + kOtherDrv, "TDRV1=BIN\\A.dll(\"A\")", "TDRV2=BIN\\B.dll(\"B\")",
                   "TDRV3=BIN\\C.dll(\"C\")", "TDRV4=" + kDrvAccepted, "TDRV5=" + kOldDrv}}}),
     Ini({{"UV2", {"CDB0=" + kOtherDb, "CDB1=UV4\\B.CDB(\"B\")", "CDB2=" + kDb}},
          {"C51", {"TDRV0=" + kOtherDrv, "TDRV1=BIN\\A.dll(\"A\")", "TDRV2=BIN\\B.dll(\"B\")",
                   "TDRV3=BIN\\C.dll(\"C\")", "TDRV4=" + kDrvAccepted, "TDRV5="}}})},
    {"AcceptedDatabaseLeftAlone",
     Ini({{"UV2", {"CDB0=" + kOtherDb, "CDB1=" + kDbAccepted}}, {"C51", {"TDRV0=" + kDrv}}}),
     Ini({{"UV2", {"CDB0=" + kOtherDb, "CDB1=" + kDbAccepted}}, {"C51", {"TDRV0=" + kDrv}}})},
    {"AcceptedDatabaseWithMoreTextLeftAlone",
     Ini({{"UV2", {"CDB0=" + kOtherDb, "CDB1=C:\\Tools\\" + kDbAccepted + " (old)"}}, {"C51", {"TDRV0=" + kDrv}}}),
     Ini({{"UV2", {"CDB0=" + kOtherDb, "CDB1=C:\\Tools\\" + kDbAccepted + " (old)"}}, {"C51", {"TDRV0=" + kDrv}}})},
    // Only the written form itself counts as in place, not a longer text around it.
    {"WrittenDatabaseInsideMoreTextReplaced",
     Ini({{"UV2", {"CDB0=" + kOtherDb, "CDB1=D:\\Tools\\" + kDb}}, {"C51", {"TDRV0=" + kDrv}}}),
     Ini({{"UV2", {"CDB0=" + kOtherDb, "CDB1=" + kDb}}, {"C51", {"TDRV0=" + kDrv}}})},
    {"OtherFormOfDatabaseReplaced",
     Ini({{"UV2", {"CDB0=" + kOtherDb, "CDB1=ARM\\QV.CDB(\"" + kDbMarker + "\")", "CDB2=" + kOtherDb}},
          {"C51", {"TDRV0=" + kDrv}}}),
     Ini({{"UV2", {"CDB0=" + kOtherDb, "CDB1=" + kDb, "CDB2=" + kOtherDb}}, {"C51", {"TDRV0=" + kDrv}}})},
    {"EmptyFirstEntryEndsDatabaseList",
     Ini({{"UV2", {"CDB0=", "CDB1=" + kDbAccepted}}, {"C51", {"TDRV0=" + kDrv}}}),
     Ini({{"UV2", {"CDB0=" + kDb, "CDB1=" + kDbAccepted}}, {"C51", {"TDRV0=" + kDrv}}})},
    {"DatabaseMarkerIsCaseSensitive",
     Ini({{"UV2", {"CDB0=" + Uppercase(kDbAccepted)}}, {"C51", {"TDRV0=" + kDrv}}}),
     Ini({{"UV2", {"CDB0=" + Uppercase(kDbAccepted), "CDB1=" + kDb}}, {"C51", {"TDRV0=" + kDrv}}})},
    {"TenthEntryFollowsNinth",
     Ini({{"UV2", {"CDB0=a(\"0\")", "CDB1=a(\"1\")", "CDB2=a(\"2\")", "CDB3=a(\"3\")", "CDB4=a(\"4\")",
                   "CDB5=a(\"5\")", "CDB6=a(\"6\")", "CDB7=a(\"7\")", "CDB8=a(\"8\")", "CDB9=a(\"9\")",
                   "CDB010=" + kOtherDb}},
          {"C51", {"TDRV0=" + kDrv}}}),
     Ini({{"UV2", {"CDB0=a(\"0\")", "CDB1=a(\"1\")", "CDB2=a(\"2\")", "CDB3=a(\"3\")", "CDB4=a(\"4\")",
                   "CDB5=a(\"5\")", "CDB6=a(\"6\")", "CDB7=a(\"7\")", "CDB8=a(\"8\")", "CDB9=a(\"9\")",
                   "CDB010=" + kOtherDb, "CDB10=" + kDb}},
          {"C51", {"TDRV0=" + kDrv}}})},
    {"AcceptedDriverNotRewritten",
     Ini({{"UV2", {"CDB0=" + kDbAccepted}},
          {"C51", {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrvAccepted}}}),
     Ini({{"UV2", {"CDB0=" + kDbAccepted}},
          {"C51", {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrvAccepted}}})},
    {"CurrentDriverNotRewritten",
     Ini({{"UV2", {"CDB0=" + kDbAccepted}}, {"C51", {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrv}}}),
     Ini({{"UV2", {"CDB0=" + kDbAccepted}}, {"C51", {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrv}}})},
    {"OlderDriverReplaced",
     Ini({{"UV2", {"CDB0=" + kDbAccepted}}, {"C51", {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kOldDrv}}}),
     Ini({{"UV2", {"CDB0=" + kDbAccepted}}, {"C51", {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrv}}})},
    {"LaterDriverEmptiedOthersKept",
     Ini({{"UV2", {"CDB0=" + kDbAccepted}},
          {"C51", {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kOldDrv, "TDRV3=BIN\\X.dll(\"X\")",
                   "TDRV4=" + kOldDrv}}}),
     Ini({{"UV2", {"CDB0=" + kDbAccepted}},
          {"C51", {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrv, "TDRV3=BIN\\X.dll(\"X\")",
                   "TDRV4="}}})},
    {"ClearingStopsAtEmptyEntry",
     Ini({{"UV2", {"CDB0=" + kDbAccepted}},
          {"C51", {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrv, "TDRV3=", "TDRV4=" + kOldDrv}}}),
     Ini({{"UV2", {"CDB0=" + kDbAccepted}},
          {"C51", {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrv, "TDRV3=", "TDRV4=" + kOldDrv}}})},
    {"GapTakesDriverThenClearingGoesOn",
     Ini({{"UV2", {"CDB0=" + kDbAccepted}},
          {"C51", {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kOtherDrv, "TDRV3=", "TDRV4=" + kOldDrv}}}),
     Ini({{"UV2", {"CDB0=" + kDbAccepted}},
          {"C51", {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kOtherDrv, "TDRV3=" + kDrv, "TDRV4="}}})},
    {"SecondCurrentDriverEmptied",
     Ini({{"UV2", {"CDB0=" + kDbAccepted}},
          {"C51", {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrv, "TDRV3=" + kDrv}}}),
     Ini({{"UV2", {"CDB0=" + kDbAccepted}},
          {"C51", {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrv, "TDRV3="}}})},
    // Written out, not made from the marker: this case is what fails when the table's marker loses its
    // backslash.
    {"DriverMarkerNeedsBackslash",
     Ini({{"UV2", {"CDB0=" + kDbAccepted}},
          {"C51", {"TDRV0=QV-WIRE.dll(\"Bare\")", "TDRV1=BIN/QV-WIRE.dll(\"Slash\")"}}}),
     Ini({{"UV2", {"CDB0=" + kDbAccepted}},
          {"C51", {"TDRV0=QV-WIRE.dll(\"Bare\")", "TDRV1=BIN/QV-WIRE.dll(\"Slash\")", "TDRV2=" + kDrv}}})},
};

}  // namespace runcases
