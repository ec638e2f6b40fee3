/*
 * Runs programs on Windows or Wine for tests and prepares the files and folders they work on. Each
 * run goes through Start, which sends the outputs to files in a ScratchFolder, and Finish, which
 * waits, closes the process handles and reads those files; the folder must therefore outlive
 * Finish. The variants differ in what happens between the two: nothing, polling for a moment to
 * kill, or resuming several suspended processes. Failures that a test cannot go on from are thrown
 * by Fail with the thread's last error, so code that cleans up first may have to save and restore
 * that error. The path functions at the end return an empty string where another name for a folder
 * is not available.
 */
#include "support/scratch_win32.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>

namespace winsupport {

namespace {

std::string Narrow(std::wstring_view text) {
  std::string bytes;
  // Units outside ASCII become '?', which keeps exception messages plain; a character stored as a
  // surrogate pair gives two of them.
  for (wchar_t unit : text) bytes += unit < 0x80 ? static_cast<char>(unit) : '?';
  return bytes;
}

[[noreturn]] void Fail(const char* what, std::wstring_view path) {
  throw std::runtime_error(std::string(what) + " " + Narrow(path) + ": error " + std::to_string(GetLastError()));
}

// Entries of a folder other than "." and "..".
std::vector<WIN32_FIND_DATAW> Entries(const std::wstring& folder) {
  std::vector<WIN32_FIND_DATAW> entries;
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  // A folder that cannot be listed looks the same as an empty one to the callers.
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    std::wstring_view name = entry.cFileName;
    if (name != L"." && name != L"..") entries.push_back(entry);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return entries;
}

// Lists files by their path relative to the first folder, such as "sub\a.ini", by growing `prefix`
// on the way down. Folders are not listed themselves, so an empty one leaves no trace in the
// result.
void CollectFiles(const std::wstring& folder, const std::wstring& prefix, std::vector<std::wstring>& files) {
  for (const WIN32_FIND_DATAW& entry : Entries(folder)) {
    const std::wstring path = prefix + entry.cFileName;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      CollectFiles(folder + L"\\" + entry.cFileName, path + L"\\", files);
    } else {
      files.push_back(path);
    }
  }
}

// A test may leave a file read-only or without read permission; neither may outlive it.
void RemoveTree(const std::wstring& folder) {
  for (const WIN32_FIND_DATAW& entry : Entries(folder)) {
    std::wstring path = folder + L"\\" + entry.cFileName;
    // DeleteFileW refuses a file that is read-only, so the attribute has to go first.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      RemoveTree(path);
    } else if (!DeleteFileW(path.c_str())) {
      // Wine cannot open a file without read permission, not even to delete it; it can replace it.
      std::wstring replacement = path + L".replacement";
      HANDLE empty = CreateFileW(replacement.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
      if (empty != INVALID_HANDLE_VALUE) CloseHandle(empty);
      MoveFileExW(replacement.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
      DeleteFileW(path.c_str());
    }
  }
  // Only an empty folder can be removed, hence the entries go first. Errors are ignored, as this
  // runs from a destructor.
  RemoveDirectoryW(folder.c_str());
}

// Quoted so that the program's start-up code splits the line back into the same arguments.
std::wstring QuoteArgument(const std::wstring& argument) {
  // Backslashes are special only in front of a quote, so a plain path passes unchanged. An empty
  // argument needs its quotes, or it would disappear from the line.
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t unit : argument) {
    if (unit == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote: a\"b has one
    // backslash there and gets 1 * 2 + 1 = 3, giving "a\\\"b". Before any other character they
    // stay as they are.
    quoted.append(unit == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += unit;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

HANDLE OpenInheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  // The TRUE makes the handle inheritable, without which the child could not use it as a standard
  // stream.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE handle = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) Fail("cannot open", path);
  return handle;
}

}  // namespace

std::wstring Widen(std::string_view utf8) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  int size = static_cast<int>(utf8.size());
  // The first call only measures. As the length is passed explicitly, no terminating null is
  // counted or written.
  std::wstring text(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, text.data(), static_cast<int>(text.size()));
  return text;
}

std::wstring BuildPath(std::string_view path) {
  std::wstring windows = Widen(path);
  std::replace(windows.begin(), windows.end(), L'/', L'\\');
  // A path from the Unix root gets Wine's usual drive for it: /home/x becomes Z:\home\x, while
  // C:/x just becomes C:\x.
  return windows.starts_with(L'\\') ? L"Z:" + windows : windows;
}

ScratchFolder::ScratchFolder() {
  static unsigned counter = 0;
  WCHAR temp[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  // A result above MAX_PATH is the size the buffer would have needed, and the buffer then holds no
  // path.
  if (length == 0 || length > MAX_PATH) Fail("no temporary folder", L"");
  std::wstring base = std::wstring(temp, length) + L"qvreg-test-" + std::to_wstring(GetCurrentProcessId()) + L"-";
  // The process ID separates programs running at once, and the counter separates folders within
  // one. A name left over from an earlier process is skipped; any other error ends the loop and is
  // caught by the check below it.
  do {
    path_ = base + std::to_wstring(++counter);
  } while (!CreateDirectoryW(path_.c_str(), nullptr) && GetLastError() == ERROR_ALREADY_EXISTS);
  if (GetFileAttributesW(path_.c_str()) == INVALID_FILE_ATTRIBUTES) Fail("cannot create", path_);
}

ScratchFolder::~ScratchFolder() { RemoveTree(path_); }

std::vector<std::wstring> ScratchFolder::Names() const {
  std::vector<std::wstring> names;
  for (const WIN32_FIND_DATAW& entry : Entries(path_)) names.emplace_back(entry.cFileName);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::wstring> ScratchFolder::Files() const {
  std::vector<std::wstring> files;
  CollectFiles(path_, L"", files);
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadBytes(const std::wstring& path) {
  // Sharing for writing lets the read succeed while another handle has the file open for writing,
  // provided that handle shares reading.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) Fail("cannot read", path);
  std::string bytes;
  char chunk[4096];
  DWORD count = 0;
  BOOL ok = FALSE;
  while ((ok = ReadFile(file, chunk, sizeof chunk, &count, nullptr)) && count > 0) bytes.append(chunk, count);
  // Saved because CloseHandle may replace the last error before Fail reports it.
  DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok) {
    SetLastError(error);
    Fail("cannot read all of", path);
  }
  return bytes;
}

void WriteBytes(const std::wstring& path, const std::string& bytes) {
  // With a share mode of 0 this fails when someone else holds the file open for reading or
  // writing.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) Fail("cannot create", path);
  DWORD written = 0;
  BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  if (!ok || written != bytes.size()) Fail("cannot write", path);
}

std::wstring Stamp(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) Fail("cannot stat", path);
  // Widening before the shift keeps the high half: high 1 and low 5 give 4294967301.
  auto join = [](DWORD high, DWORD low) { return std::to_wstring((ULONGLONG{high} << 32) | low); };
  return L"size " + join(data.nFileSizeHigh, data.nFileSizeLow) + L", written " +
         join(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime);
}

// `share` decides what others may do with the file meanwhile; 0 keeps them from reading, writing
// and deleting it. A failed open does not throw, so the caller has to ask IsOpen().
HeldFile::HeldFile(const std::wstring& path, DWORD share)
    : handle_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr)) {}

HeldFile::~HeldFile() {
  if (IsOpen()) CloseHandle(handle_);
}

namespace {

// Gives everyone `access` to `path`, and nobody anything more, through its access control list.
bool AllowOnly(const std::wstring& path, DWORD access) {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) return false;
  // An access control list must be aligned to a DWORD. The one entry needs 28 bytes: 8 for the
  // list's header and 20 for the entry with its SID.
  alignas(DWORD) BYTE listBytes[128];
  auto list = reinterpret_cast<PACL>(listBytes);
  SECURITY_DESCRIPTOR descriptor;
  // The chain stops at the first failure, and only its last call touches the file, so a failure
  // before that leaves the old permissions. Rights that the single entry does not name are
  // refused.
  bool set = InitializeAcl(list, sizeof listBytes, ACL_REVISION) &&
             AddAccessAllowedAce(list, ACL_REVISION, access, everyone) &&
             InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
             SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) &&
             SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, &descriptor);
  FreeSid(everyone);
  return set;
}

}  // namespace

// Writing and deleting stay allowed, so the file can still be overwritten or removed while its
// contents cannot be read.
bool DenyReading(const std::wstring& path) { return AllowOnly(path, FILE_GENERIC_WRITE | DELETE); }

UnwritableFolder::UnwritableFolder(const std::wstring& folder)
    : folder_(folder), denied_(AllowOnly(folder, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE)) {}

UnwritableFolder::~UnwritableFolder() {
  // The owner may always change the access list, even under the restricted one. This grants
  // everyone full access; it does not bring back the list the folder had before.
  if (denied_) AllowOnly(folder_, FILE_ALL_ACCESS);
}

namespace {

// A program started with its outputs going to files in `outputs`.
PROCESS_INFORMATION Start(const std::wstring& program, const std::wstring& folder,
                          const std::vector<std::wstring>& arguments, DWORD flags, const ScratchFolder& outputs) {
  // Reading from NUL meets the end of the file at once, so the program cannot hang waiting for
  // input.
  HANDLE in = OpenInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = OpenInheritable(outputs / L"out", GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = OpenInheritable(outputs / L"err", GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  // The program's name comes first because start-up code takes the first word of the line as
  // argv[0].
  std::wstring commandLine = QuoteArgument(program);
  for (const std::wstring& argument : arguments) commandLine += L" " + QuoteArgument(argument);
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, hence the mutable buffer. TRUE lets the child
  // inherit the three handles.
  BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                folder.c_str(), &startup, &process);
  DWORD startError = GetLastError();
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  if (!started) {
    SetLastError(startError);
    Fail("cannot start", program);
  }
  return process;
}

// Waiting comes first: before the end the exit code is not final and the outputs may be
// incomplete. Since both handles are closed here, each process may be finished only once.
ProcessResult Finish(const PROCESS_INFORMATION& process, const ScratchFolder& outputs) {
  ProcessResult result;
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &result.status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  result.out = ReadBytes(outputs / L"out");
  result.err = ReadBytes(outputs / L"err");
  return result;
}

}  // namespace

ProcessResult RunProgram(const std::wstring& program, const std::wstring& folder,
                         const std::vector<std::wstring>& arguments, Console console) {
  ScratchFolder outputs;
  const DWORD flags = console == Console::None ? DETACHED_PROCESS : CREATE_NO_WINDOW;
  return Finish(Start(program, folder, arguments, flags, outputs), outputs);
}

ProcessResult RunKilledWhen(const std::wstring& program, const std::wstring& folder, const std::function<bool()>& when) {
  ScratchFolder outputs;
  const PROCESS_INFORMATION process = Start(program, folder, {}, DETACHED_PROCESS, outputs);
  // Polls without a pause so that the kill lands close to the chosen moment. If the program ends
  // by itself first, the result carries its own exit status.
  while (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
    if (when()) {
      // A killed program reports status 1, the same as one that exits with 1 by itself.
      // Termination may still be under way on return; Finish waits for it.
      TerminateProcess(process.hProcess, 1);
      break;
    }
  }
  return Finish(process, outputs);
}

ProcessResult RunKilledAfter(const std::wstring& program, const std::wstring& folder, DWORD milliseconds) {
  // The time runs from before the start, so starting the process counts towards it.
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  return RunKilledWhen(program, folder, [deadline] { return GetTickCount64() >= deadline; });
}

std::vector<ProcessResult> RunTogether(const std::wstring& program, const std::vector<std::wstring>& folders) {
  std::vector<std::unique_ptr<ScratchFolder>> outputs;
  std::vector<PROCESS_INFORMATION> processes;
  try {
    for (const std::wstring& folder : folders) {
      // The folder is added before Start can throw, so `outputs` may be one longer than
      // `processes`, but equal indexes still belong together.
      outputs.push_back(std::make_unique<ScratchFolder>());
      processes.push_back(Start(program, folder, {}, DETACHED_PROCESS | CREATE_SUSPENDED, *outputs.back()));
    }
  } catch (...) {
    // Suspended, they would never end, and would keep Wine's server and their output files for good.
    for (std::size_t i = 0; i < processes.size(); ++i) {
      // Killed before Finish, whose wait has no time limit and would never return for a suspended
      // process.
      TerminateProcess(processes[i].hProcess, 1);
      Finish(processes[i], *outputs[i]);
    }
    throw;
  }
  // Resuming only once all of them exist brings their starts close together, without the cost of
  // process creation in between.
  for (const PROCESS_INFORMATION& process : processes) ResumeThread(process.hThread);
  std::vector<ProcessResult> results;
  // Results come in the order of `folders`, whichever program ends first.
  for (std::size_t i = 0; i < processes.size(); ++i) results.push_back(Finish(processes[i], *outputs[i]));
  return results;
}

namespace {

// Wine's name of a Windows path on the Unix side; empty where the system is not Wine.
std::string UnixName(const std::wstring& path) {
  using UnixFileName = char*(CDECL*)(LPCWSTR);
  auto unixFileName = reinterpret_cast<UnixFileName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unixFileName == nullptr) return {};
  char* name = unixFileName(path.c_str());
  if (name == nullptr) return {};
  std::string unixName = name;
  // Wine allocates the name on the process heap and leaves freeing it to the caller, so it is
  // copied first.
  HeapFree(GetProcessHeap(), 0, name);
  return unixName;
}

// The volume serial number and file index of the folder at `path`; nothing when it cannot be opened.
std::optional<std::pair<DWORD, ULONGLONG>> FolderIdentity(const std::wstring& path) {
  // FILE_FLAG_BACKUP_SEMANTICS is what allows CreateFileW to open a folder at all.
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL known = GetFileInformationByHandle(handle, &info);
  CloseHandle(handle);
  if (!known) return std::nullopt;
  return std::pair{info.dwVolumeSerialNumber, (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// `folder` with its first `prefix` units (compared without case) replaced by `alias`, where the two name
// the same folder; empty otherwise.
std::wstring Renamed(const std::wstring& folder, std::wstring_view prefix, const std::wstring& alias) {
  // The size check comes first, so the comparison never reads past the end of a shorter `folder`.
  if (folder.size() < prefix.size() ||
      CompareStringOrdinal(folder.data(), static_cast<int>(prefix.size()), prefix.data(), static_cast<int>(prefix.size()),
                           TRUE) != CSTR_EQUAL) {
    return {};
  }
  const std::wstring renamed = alias + folder.substr(prefix.size());
  const auto identity = FolderIdentity(renamed);
  return identity && identity == FolderIdentity(folder) ? renamed : std::wstring();
}

}  // namespace

std::wstring SecondDriveLetterPath(const std::wstring& folder) { return Renamed(folder, L"C:", L"Y:"); }

std::wstring FolderLinkPath(const std::wstring& folder) {
  return Renamed(folder, L"C:\\users\\", L"C:\\qvreg-users\\");
}

std::wstring UnixRootPath(const std::wstring& folder) {
  // Outside Wine the Unix name is empty, which Widen passes on and the next line turns into an
  // empty result.
  std::wstring path = Widen(UnixName(folder));
  if (path.empty()) return {};
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return L"Z:" + path;
}

}  // namespace winsupport
