// The engine's write path with each of its system calls failed in turn, with each error the call can
// really return. The calls come from a clean run recorded through the syscall table, so a call added to the
// path is failed here too without anyone listing it. The same faults under the platform's profile calls,
// and transfers cut to every size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <windows.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "profile/file_store.h"
#include "profile/file_store_syscalls.h"
#include "plausible_errors.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using profile::testing::Syscalls;
using testsupport::kNobody;
using testsupport::kNogroup;
using testsupport::ReadBytes;
using testsupport::Require;
using testsupport::ScratchFolder;
using testsupport::Wide;
using testsupport::WriteBytes;

const std::string& kOld = testsupport::kOldFile;
const std::string& kNew = testsupport::kNewFile;
const std::string kLeftover = ".TOOLS.INI.tmp-abcdef";  // what a killed run of ours left

// Recording and failing calls

// What the hooks do: note every call, and fail the one numbered `failAt` with `error`.
struct Recorder {
  Syscalls real;
  int failAt = -1;
  int error = 0;
  int count = 0;
  std::vector<std::string> calls;     // "fsync"
  std::vector<std::string> subjects;  // "temp", "folder", "TOOLS_INI", ...
};

Recorder recorder;

std::string Sanitized(std::string text) {
  for (char& c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return text;
}

// Names what a call works on in words that stay the same from run to run.
std::string NameSubject(int folder, const char* name) {
  const std::string text = name;
  const std::string base = text.substr(text.rfind('/') + 1);
  if (base == kLeftover) return "leftover";
  if (base.find(".tmp-") != std::string::npos) return "temp";
  struct stat status;
  if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) return "folder";
  return Sanitized(base);
}

std::string FdSubject(int fd) {
  struct stat status;
  if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) return "folder";
  std::string text = testsupport::FdPath(fd);
  if (text.empty()) return "fd";
  const std::size_t deleted = text.find(" (deleted)");
  if (deleted != std::string::npos) text = text.substr(0, deleted) + "_replaced";
  return NameSubject(AT_FDCWD, text.c_str());
}

// The first descriptor, the first name and the last buffer size among a call's arguments.
struct Arguments {
  int fd = -1;
  bool hasFd = false;
  const char* name = nullptr;
  std::optional<size_t> size;
  void Note(int value) {
    if (!hasFd) fd = value;
    hasFd = true;
  }
  void Note(const char* value) {
    if (!name) name = value;
  }
  void Note(size_t value) { size = value; }
  template <typename Other>
  void Note(Other) {}
};

bool IsAttributeQuery(const std::string& call) { return call == "flistxattr" || call == "fgetxattr"; }

template <auto Field, typename = decltype(Field)>
struct Hook;

template <auto Field, typename R, typename... A>
struct Hook<Field, R (*Syscalls::*)(A...)> {
  static inline const char* name = "";
  static R Call(A... args) {
    Arguments arguments;
    (arguments.Note(args), ...);
    std::string subject = arguments.name ? NameSubject(arguments.fd, arguments.name) : FdSubject(arguments.fd);
    // The attribute calls are asked for the size first; only the second answer can come too late (ERANGE).
    if (IsAttributeQuery(name) && arguments.size == 0u) subject += "_size";
    recorder.calls.push_back(name);
    recorder.subjects.push_back(subject);
    if (recorder.count++ == recorder.failAt) {
      errno = recorder.error;
      return static_cast<R>(-1);
    }
    return (recorder.real.*Field)(args...);
  }
};

template <auto Field>
void Install(Syscalls& table, const char* name) {
  Hook<Field>::name = name;
  table.*Field = &Hook<Field>::Call;
}

// Every entry of the table, so that any call the engine starts to use is recorded and failed; an entry
// added to the table stops the build here until it is hooked too.
static_assert(sizeof(Syscalls) == 24 * sizeof(void (*)()), "hook the new syscall table entry below");

void InstallHooks(Syscalls& table) {
  Install<&Syscalls::openat>(table, "openat");
  Install<&Syscalls::close>(table, "close");
  Install<&Syscalls::pread>(table, "pread");
  Install<&Syscalls::write>(table, "write");
  Install<&Syscalls::fsync>(table, "fsync");
  Install<&Syscalls::fstat>(table, "fstat");
  Install<&Syscalls::fstatat>(table, "fstatat");
  Install<&Syscalls::fstatfs>(table, "fstatfs");
  Install<&Syscalls::readlinkat>(table, "readlinkat");
  Install<&Syscalls::getdents64>(table, "getdents64");
  Install<&Syscalls::flock>(table, "flock");
  Install<&Syscalls::fcntl>(table, "fcntl");
  Install<&Syscalls::faccessat>(table, "faccessat");
  Install<&Syscalls::fchown>(table, "fchown");
  Install<&Syscalls::fchmod>(table, "fchmod");
  Install<&Syscalls::ioctl>(table, "ioctl");
  Install<&Syscalls::flistxattr>(table, "flistxattr");
  Install<&Syscalls::fgetxattr>(table, "fgetxattr");
  Install<&Syscalls::fsetxattr>(table, "fsetxattr");
  Install<&Syscalls::fremovexattr>(table, "fremovexattr");
  Install<&Syscalls::renameat>(table, "renameat");
  Install<&Syscalls::renameat2>(table, "renameat2");
  Install<&Syscalls::linkat>(table, "linkat");
  Install<&Syscalls::unlinkat>(table, "unlinkat");
}

// Runs `action` with every call recorded and call number `failAt` (if any) failed with `error`.
template <typename Action>
auto WithHooks(void (*adjust)(Syscalls&), int failAt, int error, Action action) {
  Syscalls& table = profile::testing::ActiveSyscalls();
  const Syscalls saved = table;
  recorder = Recorder{};
  recorder.real = saved;
  recorder.failAt = failAt;
  recorder.error = error;
  if (adjust) adjust(recorder.real);
  InstallHooks(table);
  auto result = action();
  table = saved;
  return result;
}

// Scenarios: a file in the state that brings the most calls into the path

struct Scenario {
  std::string name;
  void (*setup)(const fs::path& folder);
  void (*adjust)(Syscalls& real);  // how the file system behaves; may be null
  std::string file;                // the file that really gets written, relative to the folder
  bool existed;
};

// Someone else's file when we are root (so the owner is copied), with an attribute to carry over and what a
// crashed run of ours leaves: its lock file and a temporary file, to remove.
void ExistingFile(const fs::path& folder) {
  const fs::path file = folder / "TOOLS.INI";
  WriteBytes(file, kOld);
  Require(::geteuid() != 0 || ::chown(file.c_str(), kNobody, kNogroup) == 0, "chown");
  Require(::chmod(file.c_str(), 0640) == 0, "chmod");
  Require(::setxattr(file.c_str(), "user.note", "keep", 4, 0) == 0 || errno == ENOTSUP, "setxattr");
  WriteBytes(folder / kLeftover, "partial");
  WriteBytes(folder / ".TOOLS.INI.lock", "");
  Require(::chmod((folder / ".TOOLS.INI.lock").c_str(), 0600) == 0, "chmod");
  testsupport::WaitUntilSettled(file);
}

void DanglingLink(const fs::path& folder) {
  fs::create_directory(folder / "shared");
  fs::create_symlink("shared/real.ini", folder / "TOOLS.INI");
}

// With whole-second times (the scenario's file system) a file changed within the last two seconds is
// racy, so its bytes are read again under the lock and once more before the rename.
void ChangedJustNow(const fs::path& folder) {
  WriteBytes(folder / "TOOLS.INI", kOld);
}

void NoReplaceUnsupported(Syscalls& real) {
  real.renameat2 = [](int, const char*, int, const char*, unsigned) {
    errno = EINVAL;
    return -1;
  };
}

// exFAT through FUSE: no RENAME_NOREPLACE and no links either.
void NoReplaceNorLinks(Syscalls& real) {
  NoReplaceUnsupported(real);
  real.linkat = [](int, const char*, int, const char*, int) {
    errno = EPERM;
    return -1;
  };
}

// The file as the IDE on a compatibility layer may have it: spelled otherwise, found by listing the folder.
void OtherSpelling(const fs::path& folder) {
  WriteBytes(folder / "tools.ini", kOld);
  testsupport::WaitUntilSettled(folder / "tools.ini");
}

const Scenario kScenarios[] = {
    {"Existing", ExistingFile, nullptr, "TOOLS.INI", true},
    {"ChangedJustNow", ChangedJustNow, testsupport::KeepWholeSeconds, "TOOLS.INI", true},
    {"NewThroughLink", DanglingLink, nullptr, "shared/real.ini", false},
    {"NewWithoutNoReplace", [](const fs::path&) {}, NoReplaceUnsupported, "TOOLS.INI", false},
    {"NewWithoutNoReplaceOrLinks", [](const fs::path&) {}, NoReplaceNorLinks, "TOOLS.INI", false},
    {"OtherSpelling", OtherSpelling, nullptr, "tools.ini", true},
};

// Every failed call must end in one of two ways: the failure reported with the file as it was, or success
// with the new file. The one exception is a failure to flush the folder after the rename, which is reported
// with the new file already in place. Beyond that, a few failures are part of normal work and must never
// fail the write: an interrupted call, a lock that is busy for a moment, a temporary name already taken, a
// name that is not a link.
bool MustSucceed(const std::string& call, const std::string& subject, int error, bool published) {
  if (published) return true;  // only the kept version is lost, never the success
  if (error == EINTR && (call == "write" || call == "pread" || call == "flock")) return true;
  if (call == "flock" && error == EWOULDBLOCK) return true;
  if (call == "openat" && subject == "temp" && error == EEXIST) return true;
  return call == "readlinkat" && error == EINVAL;
}

bool FailsAfterPublish(const std::string& call, const std::string& subject) {
  return call == "fsync" && subject == "folder";
}

std::vector<int> PlausibleErrors(const std::string& call, const std::string& subject) {
  if (subject == "temp" && call == "openat") return safety::PlausibleErrors(call, safety::Subject::TempFile);
  if (subject.ends_with("_size")) return safety::PlausibleErrors(call, safety::Subject::SizeQuery);
  return safety::PlausibleErrors(call, subject == "folder" ? safety::Subject::Folder : safety::Subject::Other);
}

std::string Path(const fs::path& folder, const std::string& name) { return (folder / name).string(); }

profile::Errno RewriteToNew(const fs::path& folder) {
  return testsupport::RewriteFile(
      Path(folder, "TOOLS.INI"),
      [](const profile::Snapshot& current) { return profile::NewBytes::Replacing(current.bytes, kNew); }, nullptr);
}

std::u16string ReadTitle(const fs::path& folder) {
  WCHAR buffer[64];
  const DWORD size =
      GetPrivateProfileStringW(u"Tools", u"Title", u"", buffer, 64, Wide(Path(folder, "TOOLS.INI")).c_str());
  return std::u16string(buffer, size);
}

BOOL WriteTitle(const fs::path& folder) {
  return WritePrivateProfileStringW(u"Tools", u"Title", u"New value", Wide(Path(folder, "TOOLS.INI")).c_str());
}

// Each case fails one call of a recorded clean run.
struct FaultCase {
  std::string name;
  const Scenario* scenario;
  int index;
  std::string call;
  std::string subject;
  int error;
  bool published;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// `prepare` runs before the recording, `action` is recorded.
template <typename Action>
std::vector<FaultCase> CasesOf(const Scenario& scenario, void (*prepare)(const fs::path&), Action action) {
  ScratchFolder folder;
  scenario.setup(folder.Path());
  if (prepare) WithHooks(scenario.adjust, -1, 0, [&] { return (prepare(folder.Path()), 0); });
  WithHooks(scenario.adjust, -1, 0, [&] { return action(folder.Path()); });
  const Recorder clean = recorder;
  std::vector<FaultCase> cases;
  bool published = false;
  for (std::size_t i = 0; i < clean.calls.size(); ++i) {
    for (int error : PlausibleErrors(clean.calls[i], clean.subjects[i])) {
      const std::string name = scenario.name + "_" + std::to_string(i) + "_" + clean.calls[i] + "_" +
                               clean.subjects[i] + "_" + strerrorname_np(error);
      cases.push_back({name, &scenario, static_cast<int>(i), clean.calls[i], clean.subjects[i], error, published});
    }
    // A new file is published once its folder is flushed; an existing one once the look at what the exchange
    // brought out is done, and that goes with the temporary name. A failure before can still put it back.
    const bool flushed = clean.calls[i] == "fsync" && clean.subjects[i] == "folder";
    const bool lookDone = clean.calls[i] == "unlinkat" && clean.subjects[i] == "temp";
    published = published || (scenario.existed ? lookDone : flushed);
  }
  return cases;
}

std::vector<FaultCase> EngineCases() {
  std::vector<FaultCase> cases;
  for (const Scenario& scenario : kScenarios) {
    if (scenario.file != "TOOLS.INI" && scenario.existed) continue;  // spellings are the profile calls' business
    for (FaultCase& c : CasesOf(scenario, nullptr, RewriteToNew)) cases.push_back(std::move(c));
  }
  return cases;
}

std::vector<FaultCase> ProfileCallCases() {
  std::vector<FaultCase> cases;
  for (const Scenario* scenario : {&kScenarios[0], &kScenarios[1], &kScenarios[5]}) {
    for (FaultCase& c : CasesOf(*scenario, [](const fs::path& folder) { ReadTitle(folder); }, WriteTitle)) {
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

std::vector<std::string> TempNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos && name != kLeftover) names.push_back(name);
  }
  return names;
}

class EngineFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(EngineFaultTest, ReportsFailureAndKeepsFileOrPublishesWhole) {
  const FaultCase& c = GetParam();
  ScratchFolder folder;
  c.scenario->setup(folder.Path());
  const profile::Errno error =
      WithHooks(c.scenario->adjust, c.index, c.error, [&] { return RewriteToNew(folder.Path()); });
  ASSERT_EQ(recorder.calls.at(c.index), c.call) << "the path differs from the recorded run";
  const fs::path file = folder / c.scenario->file;
  const std::string before = c.scenario->existed ? kOld : "(missing)";
  const std::string after = fs::exists(file) ? ReadBytes(file) : "(missing)";
  if (MustSucceed(c.call, c.subject, c.error, c.published)) {
    EXPECT_EQ(error, 0) << std::strerror(error);
  }
  if (error == 0) {
    EXPECT_EQ(after, kNew);
  } else if (FailsAfterPublish(c.call, c.subject)) {
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(after, kNew);
  } else {
    EXPECT_EQ(after, before) << "failure reported (" << std::strerror(error) << ") with the file changed";
  }
  // A name left behind by a write that had already published (its unlink failed) goes with the next write.
  if (error == 0 && c.call == "unlinkat" && c.subject == "temp") {
    EXPECT_EQ(RewriteToNew(folder.Path()), 0);
  }
  EXPECT_EQ(TempNames(folder.Path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Recorded, EngineFaultTest, testing::ValuesIn(EngineCases()),
                         [](const auto& info) { return info.param.name; });

// The parsed file that the profile calls keep between calls must never hold an edit that failed.
class ProfileCallFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(ProfileCallFaultTest, FailedWriteReturnsFalseAndNextReadSeesTheDisk) {
  const FaultCase& c = GetParam();
  ScratchFolder folder;
  c.scenario->setup(folder.Path());
  ASSERT_EQ(WithHooks(c.scenario->adjust, -1, 0, [&] { return ReadTitle(folder.Path()); }), u"Old");
  const BOOL written = WithHooks(c.scenario->adjust, c.index, c.error, [&] { return WriteTitle(folder.Path()); });
  const std::string bytes = ReadBytes(folder / c.scenario->file);
  if (MustSucceed(c.call, c.subject, c.error, c.published)) {
    EXPECT_EQ(written, TRUE);
  }
  if (written == FALSE && !(FailsAfterPublish(c.call, c.subject) && bytes == kNew)) {
    EXPECT_EQ(bytes, kOld);
    EXPECT_EQ(ReadTitle(folder.Path()), u"Old");
  } else {
    EXPECT_EQ(bytes, kNew);
    EXPECT_EQ(ReadTitle(folder.Path()), u"New value");
  }
}

INSTANTIATE_TEST_SUITE_P(Recorded, ProfileCallFaultTest, testing::ValuesIn(ProfileCallCases()),
                         [](const auto& info) { return info.param.name; });

// A read whose calls fail, the lookup of the name and the listing of the folder among them, must say so: an
// empty value would have the run fill the entry over the file's own.
struct ReadOutcome {
  bool read = false;
  std::u16string value;
};

// A read that brought nothing back succeeded only when its last error says the file, section or key is
// absent.
ReadOutcome ReadAsTheRunDoes(const fs::path& folder) {
  WCHAR buffer[64];
  SetLastError(ERROR_SUCCESS);
  const DWORD size =
      GetPrivateProfileStringW(u"Tools", u"Title", u"", buffer, 64, Wide(Path(folder, "TOOLS.INI")).c_str());
  const DWORD error = GetLastError();
  return {size > 0 || error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND, std::u16string(buffer, size)};
}

std::vector<FaultCase> ReadCases() {
  std::vector<FaultCase> cases;
  for (const Scenario* scenario : {&kScenarios[0], &kScenarios[5]}) {
    for (FaultCase& c : CasesOf(*scenario, nullptr, [](const fs::path& folder) { return ReadAsTheRunDoes(folder); })) {
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

class ReadFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(ReadFaultTest, GivesTheValueOrFails) {
  const FaultCase& c = GetParam();
  ScratchFolder folder;
  c.scenario->setup(folder.Path());
  const ReadOutcome outcome =
      WithHooks(c.scenario->adjust, c.index, c.error, [&] { return ReadAsTheRunDoes(folder.Path()); });
  ASSERT_EQ(recorder.calls.at(c.index), c.call) << "the path differs from the recorded run";
  // ENOENT says the file or its folder is gone: then an empty value is the truth.
  if (outcome.read && c.error != ENOENT) {
    EXPECT_EQ(outcome.value, u"Old") << "a failed read passed for the value";
  }
  // A failed read keeps nothing; after an ENOENT the file was gone as far as the run can tell, and a watch
  // reports its coming back.
  if (c.error != ENOENT) {
    EXPECT_EQ(ReadAsTheRunDoes(folder.Path()).value, u"Old");
  }
}

INSTANTIATE_TEST_SUITE_P(Recorded, ReadFaultTest, testing::ValuesIn(ReadCases()),
                         [](const auto& info) { return info.param.name; });

// Transfers cut short: the first call moves `cut` bytes, the second is interrupted, the rest are whole.

int cut = 0;
int transfers = 0;

ssize_t ShortWrite(int fd, const void* bytes, size_t size) {
  if (++transfers == 2) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, bytes, transfers == 1 ? std::min<size_t>(size, cut) : size);
}

ssize_t ShortRead(int fd, void* bytes, size_t size, off_t offset) {
  if (++transfers == 2) {
    errno = EINTR;
    return -1;
  }
  return ::pread(fd, bytes, transfers == 1 ? std::min<size_t>(size, cut) : size, offset);
}

struct ShortCase {
  std::string name;
  void (*install)(Syscalls&);
};

void PrintTo(const ShortCase& c, std::ostream* out) { *out << c.name; }

class ShortTransferTest : public testing::TestWithParam<ShortCase> {};

TEST_P(ShortTransferTest, EveryCutStillGivesTheRightBytes) {
  std::string oldBytes = kOld;
  std::string newBytes = kNew;
  for (int i = 0; i < 20; ++i) {
    oldBytes += "Old" + std::to_string(i) + "=\x01\x80\xFF\r\n";
    newBytes += "New" + std::to_string(i) + "=\r\n";
  }
  ScratchFolder folder;
  const std::string path = Path(folder.Path(), "TOOLS.INI");
  Syscalls& table = profile::testing::ActiveSyscalls();
  const Syscalls saved = table;
  for (cut = 1; cut < static_cast<int>(std::max(oldBytes.size(), newBytes.size())); ++cut) {
    WriteBytes(path, oldBytes);
    std::string seen;
    transfers = 0;
    GetParam().install(table);
    table.fsync = [](int) { return 0; };  // durability is not the subject here, and it costs seconds
    const profile::Errno error = testsupport::RewriteFile(
        path,
        [&](const profile::Snapshot& current) {
          seen = current.bytes;
          return profile::NewBytes::Replacing(current.bytes, newBytes);
        },
        nullptr);
    table = saved;
    ASSERT_EQ(error, 0) << "cut " << cut;
    ASSERT_EQ(seen, oldBytes) << "cut " << cut;
    ASSERT_EQ(ReadBytes(path), newBytes) << "cut " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(All, ShortTransferTest,
                         testing::Values(ShortCase{"Write", [](Syscalls& s) { s.write = ShortWrite; }},
                                         ShortCase{"Read", [](Syscalls& s) { s.pread = ShortRead; }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
