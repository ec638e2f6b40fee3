// Support for the tests of the Windows build: scratch folders, byte-exact file access, and running a
// program as a user runs it. Everything here goes through Windows calls, so it runs the same on Windows
// and under Wine.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace winsupport {

// A UTF-8 text as UTF-16.
std::wstring Widen(std::string_view utf8);

// A path the build wrote (a compile definition) as a Windows path: "/work/x" is "Z:\work\x" under Wine.
std::wstring BuildPath(std::string_view path);

// A fresh folder under the temporary folder, removed with its contents, read-only files included.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::wstring& Path() const { return path_; }
  std::wstring operator/(std::wstring_view name) const { return path_ + L"\\" + std::wstring(name); }
  // Names of the entries in the folder, sorted.
  std::vector<std::wstring> Names() const;
  // Paths of the files in the folder and below it, relative to it ("C51\\QV.CDB"), sorted.
  std::vector<std::wstring> Files() const;

 private:
  std::wstring path_;
};

// Throw std::runtime_error when the file cannot be read or written completely.
std::string ReadBytes(const std::wstring& path);
void WriteBytes(const std::wstring& path, const std::string& bytes);

// The file's size and last write time, to tell whether anything wrote to it without reading it.
std::wstring Stamp(const std::wstring& path);

// The file held open as another program would hold it, with `share` the only access left to others,
// until destroyed. IsOpen() is false when it could not be opened.
class HeldFile {
 public:
  HeldFile(const std::wstring& path, DWORD share);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// Leaves `path` writable and deletable but unreadable for everyone, through its access control list.
// Under Wine the file loses its read permission bits instead, and only a file moved over it can then
// replace it. False when the list could not be set.
bool DenyReading(const std::wstring& path);

// The folder closed to new files (the files in it stay as writable as they were), through its access
// control list, until destroyed; under Wine the folder loses its write permission bits. Denied() is false
// when the list could not be set.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(const std::wstring& folder);
  ~UnwritableFolder();
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;
  bool Denied() const { return denied_; }

 private:
  std::wstring folder_;
  bool denied_;
};

struct ProcessResult {
  DWORD status = ~DWORD{0};  // exit code
  std::string out;
  std::string err;
};

// Whether a started program has a console: none, as a program started by a service or an installer
// with DETACHED_PROCESS; or one of its own that nobody sees (CREATE_NO_WINDOW), as installers that
// capture output start it. Such a console outlives the program for a while and keeps its files open.
enum class Console { None, Hidden };

// Runs `program` with `arguments` in `folder`: standard input empty, standard output and error into
// files. Throws std::runtime_error when it cannot be started.
ProcessResult RunProgram(const std::wstring& program, const std::wstring& folder,
                         const std::vector<std::wstring>& arguments = {}, Console console = Console::None);

// Starts `program` in `folder` as RunProgram does and ends it from outside after `milliseconds`, as the
// system ends a cancelled installer's child; its result once it has ended (status 1 when it was killed).
ProcessResult RunKilledAfter(const std::wstring& program, const std::wstring& folder, DWORD milliseconds);

// The same, ended as soon as `when` says so (asked over and over while it runs), or never.
ProcessResult RunKilledWhen(const std::wstring& program, const std::wstring& folder, const std::function<bool()>& when);

// Runs one copy of `program` in each of `folders`, without arguments or a console, all started before any
// goes on, and gives their results once all have ended.
std::vector<ProcessResult> RunTogether(const std::wstring& program, const std::vector<std::wstring>& folders);

// Other names of a folder that scripts/wine-run keeps in its prefixes, made once: a Wine process that
// starts the Unix program that would make one (ln) holds its mutexes no more, and programs that start meanwhile
// fail to. Each is empty where it does not name `folder`.
// The folder under Y:, a second drive letter of C: (as `subst` makes one).
std::wstring SecondDriveLetterPath(const std::wstring& folder);
// The folder through C:\qvreg-users, a folder link to C:\users, for a folder under C:\users.
std::wstring FolderLinkPath(const std::wstring& folder);

// The folder under the drive Wine gives the Unix root (Z:); empty where that drive is not Wine's.
std::wstring UnixRootPath(const std::wstring& folder);

}  // namespace winsupport
