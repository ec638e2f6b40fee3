// The program's outcomes as before/after TOOLS.INI files, shared by the native and the Windows runs.
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace runcases {

inline const std::string kDb = R"(C51\Quorvane\CDB\QV.CDB("Quorvane MCU Database"))";
inline const std::string kDbAccepted = R"(UV4\QV.CDB("Quorvane MCU Database"))";
inline const std::string kDrv = R"(Quorvane\BIN\QV-WIRE.dll("QV-WIRE Driver"))";
inline const std::string kDrvAccepted = R"(BIN\QV-WIRE.dll("QV-WIRE Driver"))";
inline const std::string kOtherDb = R"(UV4\Other\ACME.CDB("Acme Device Database"))";
inline const std::string kOtherDrv = R"(BIN\ZZ-LINK.dll("ZZ-Link Debugger"))";
inline const std::string kOldDrv = R"(BIN\QV-OLD.dll("QV Legacy Driver"))";

inline const std::string kWriteFailed = "\xe9\x94\x99\xe8\xaf\xaf: \xe5\x86\x99\xe5\x85\xa5 TOOLS.INI \xe5\xa4\xb1\xe8\xb4\xa5\n";
inline const std::string kReadFailed = "\xe9\x94\x99\xe8\xaf\xaf: \xe8\xaf\xbb\xe5\x8f\x96 TOOLS.INI \xe5\xa4\xb1\xe8\xb4\xa5\n";
inline const std::string kNoModule = "\xe9\x94\x99\xe8\xaf\xaf: GetModuleHandle \xe5\xa4\xb1\xe8\xb4\xa5\n";
inline const std::string kNoFramework = "\xe9\x94\x99\xe8\xaf\xaf: MFC \xe5\x88\x9d\xe5\xa7\x8b\xe5\x8c\x96\xe5\xa4\xb1\xe8\xb4\xa5\n";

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

inline std::string Ini(std::initializer_list<std::string> uv2, std::initializer_list<std::string> c51) {
  std::string text = "[UV2]\r\n";
  for (const std::string& line : uv2) text += line + "\r\n";
  text += "[C51]\r\n";
  for (const std::string& line : c51) text += line + "\r\n";
  return text;
}

inline const std::vector<RunCase> kRunCases = {
    {"NoFileCreatesBothEntries", "", Lines({"[UV2]", "CDB0=" + kDb, "[C51]", "TDRV0=" + kDrv})},
    {"EmptyFileGetsBothSections", "\r\n", Lines({"", "[UV2]", "CDB0=" + kDb, "[C51]", "TDRV0=" + kDrv})},
    {"OthersThenAcceptedDriverAndADuplicate",
     Ini({"CDB0=" + kOtherDb, "CDB1=UV4\\B.CDB(\"B\")"},
         {"TDRV0=" + kOtherDrv, "TDRV1=BIN\\A.dll(\"A\")", "TDRV2=BIN\\B.dll(\"B\")", "TDRV3=BIN\\C.dll(\"C\")",
          "TDRV4=" + kDrvAccepted, "TDRV5=" + kOldDrv}),
     Ini({"CDB0=" + kOtherDb, "CDB1=UV4\\B.CDB(\"B\")", "CDB2=" + kDb},
         {"TDRV0=" + kOtherDrv, "TDRV1=BIN\\A.dll(\"A\")", "TDRV2=BIN\\B.dll(\"B\")", "TDRV3=BIN\\C.dll(\"C\")",
          "TDRV4=" + kDrvAccepted, "TDRV5="})},
    {"AcceptedDatabaseLeftAlone", Ini({"CDB0=" + kOtherDb, "CDB1=" + kDbAccepted}, {"TDRV0=" + kDrv}),
     Ini({"CDB0=" + kOtherDb, "CDB1=" + kDbAccepted}, {"TDRV0=" + kDrv})},
    {"AcceptedDatabaseWithMoreTextLeftAlone",
     Ini({"CDB0=" + kOtherDb, "CDB1=C:\\Tools\\" + kDbAccepted + " (old)"}, {"TDRV0=" + kDrv}),
     Ini({"CDB0=" + kOtherDb, "CDB1=C:\\Tools\\" + kDbAccepted + " (old)"}, {"TDRV0=" + kDrv})},
    // Only the written form itself counts as in place, not a longer text around it.
    {"WrittenDatabaseInsideMoreTextReplaced",
     Ini({"CDB0=" + kOtherDb, "CDB1=D:\\Tools\\" + kDb}, {"TDRV0=" + kDrv}),
     Ini({"CDB0=" + kOtherDb, "CDB1=" + kDb}, {"TDRV0=" + kDrv})},
    {"OtherFormOfDatabaseReplaced",
     Ini({"CDB0=" + kOtherDb, "CDB1=ARM\\QV.CDB(\"Quorvane MCU Database\")", "CDB2=" + kOtherDb}, {"TDRV0=" + kDrv}),
     Ini({"CDB0=" + kOtherDb, "CDB1=" + kDb, "CDB2=" + kOtherDb}, {"TDRV0=" + kDrv})},
    {"EmptyFirstEntryEndsDatabaseList", Ini({"CDB0=", "CDB1=" + kDbAccepted}, {"TDRV0=" + kDrv}),
     Ini({"CDB0=" + kDb, "CDB1=" + kDbAccepted}, {"TDRV0=" + kDrv})},
    {"DatabaseMarkerIsCaseSensitive",
     Ini({"CDB0=UV4\\QV.CDB(\"QUORVANE MCU DATABASE\")"}, {"TDRV0=" + kDrv}),
     Ini({"CDB0=UV4\\QV.CDB(\"QUORVANE MCU DATABASE\")", "CDB1=" + kDb}, {"TDRV0=" + kDrv})},
    {"TenthEntryFollowsNinth",
     Ini({"CDB0=a(\"0\")", "CDB1=a(\"1\")", "CDB2=a(\"2\")", "CDB3=a(\"3\")", "CDB4=a(\"4\")", "CDB5=a(\"5\")",
          "CDB6=a(\"6\")", "CDB7=a(\"7\")", "CDB8=a(\"8\")", "CDB9=a(\"9\")", "CDB010=" + kOtherDb},
         {"TDRV0=" + kDrv}),
     Ini({"CDB0=a(\"0\")", "CDB1=a(\"1\")", "CDB2=a(\"2\")", "CDB3=a(\"3\")", "CDB4=a(\"4\")", "CDB5=a(\"5\")",
          "CDB6=a(\"6\")", "CDB7=a(\"7\")", "CDB8=a(\"8\")", "CDB9=a(\"9\")", "CDB010=" + kOtherDb, "CDB10=" + kDb},
         {"TDRV0=" + kDrv})},
    {"AcceptedDriverNotRewritten",
     Ini({"CDB0=" + kDbAccepted}, {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrvAccepted}),
     Ini({"CDB0=" + kDbAccepted}, {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrvAccepted})},
    {"CurrentDriverNotRewritten",
     Ini({"CDB0=" + kDbAccepted}, {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrv}),
     Ini({"CDB0=" + kDbAccepted}, {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrv})},
    {"OlderDriverReplaced",
     Ini({"CDB0=" + kDbAccepted}, {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kOldDrv}),
     Ini({"CDB0=" + kDbAccepted}, {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrv})},
    {"LaterDriverEmptiedOthersKept",
     Ini({"CDB0=" + kDbAccepted}, {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kOldDrv,
                                   "TDRV3=BIN\\X.dll(\"X\")", "TDRV4=" + kOldDrv}),
     Ini({"CDB0=" + kDbAccepted}, {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrv,
                                   "TDRV3=BIN\\X.dll(\"X\")", "TDRV4="})},
    {"ClearingStopsAtEmptyEntry",
     Ini({"CDB0=" + kDbAccepted}, {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrv, "TDRV3=",
                                   "TDRV4=" + kOldDrv}),
     Ini({"CDB0=" + kDbAccepted}, {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrv, "TDRV3=",
                                   "TDRV4=" + kOldDrv})},
    {"GapTakesDriverThenClearingGoesOn",
     Ini({"CDB0=" + kDbAccepted}, {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kOtherDrv, "TDRV3=",
                                   "TDRV4=" + kOldDrv}),
     Ini({"CDB0=" + kDbAccepted}, {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kOtherDrv,
                                   "TDRV3=" + kDrv, "TDRV4="})},
    {"SecondCurrentDriverEmptied",
     Ini({"CDB0=" + kDbAccepted}, {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrv, "TDRV3=" + kDrv}),
     Ini({"CDB0=" + kDbAccepted}, {"TDRV0=" + kOtherDrv, "TDRV1=" + kOtherDrv, "TDRV2=" + kDrv, "TDRV3="})},
    {"DriverMarkerNeedsBackslash",
     Ini({"CDB0=" + kDbAccepted}, {"TDRV0=QV-WIRE.dll(\"Bare\")", "TDRV1=BIN/QV-WIRE.dll(\"Slash\")"}),
     Ini({"CDB0=" + kDbAccepted},
         {"TDRV0=QV-WIRE.dll(\"Bare\")", "TDRV1=BIN/QV-WIRE.dll(\"Slash\")", "TDRV2=" + kDrv})},
};

}  // namespace runcases
