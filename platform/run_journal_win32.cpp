#include "platform/run_journal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "profile/write_all.h"

namespace {

constexpr char kMagic[4] = {'Q', 'V', 'J', '1'};

// The journal's names: the registry file's full path with a suffix, in the long-path form, since a
// registry path of 259 units, the most the profile calls take, leaves no room for one otherwise.
std::wstring JournalPath(LPCWSTR registryPath, std::wstring_view suffix) {
  const DWORD size = GetFullPathNameW(registryPath, 0, nullptr, nullptr);
  std::wstring path(size, L'\0');
  path.resize(GetFullPathNameW(registryPath, size, path.data(), nullptr));
  path += suffix;
  if (path.starts_with(L"\\\\?\\")) return path;
  if (path.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + path.substr(2);
  return L"\\\\?\\" + path;
}

std::wstring Journal(LPCWSTR registryPath) { return JournalPath(registryPath, L".qvreg-journal"); }
std::wstring NewJournal(LPCWSTR registryPath) { return JournalPath(registryPath, L".qvreg-journal.new"); }

// A file's bytes: nothing when it does not exist; `read` false when it exists and could not be read.
struct FileBytes {
  bool read = true;
  std::optional<std::string> bytes;
};

FileBytes ReadFileBytes(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {GetLastError() == ERROR_FILE_NOT_FOUND, std::nullopt};
  std::string bytes;
  char chunk[65536];
  DWORD count = 0;
  BOOL ok = FALSE;
  while ((ok = ReadFile(file, chunk, sizeof chunk, &count, nullptr)) && count > 0) bytes.append(chunk, count);
  CloseHandle(file);
  if (!ok) return {false, std::nullopt};
  return {true, std::move(bytes)};
}

// Makes the file at `path` hold `bytes` (made when absent), flushed to the disk. It is emptied first, so
// that a kill in the middle leaves a prefix of `bytes`, which the journal explains.
bool WriteFileBytes(const std::wstring& path, std::string_view bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool written = SetEndOfFile(file) && profile::WriteAll(bytes, [file](const char* piece, std::size_t count) {
    DWORD done = 0;
    return WriteFile(file, piece, static_cast<DWORD>(std::min<std::size_t>(count, 1u << 20)), &done, nullptr)
               ? static_cast<long>(done)
               : -1L;
  }) && FlushFileBuffers(file);
  CloseHandle(file);
  return written;
}

// What a journal keeps: the write about to be made, and the file as it was before it.
struct Entry {
  std::wstring section;
  std::wstring key;
  std::wstring value;
  std::optional<std::string> before;  // nothing: the file did not exist
};

void AppendUnits(std::string& bytes, std::wstring_view text) {
  const auto count = static_cast<std::uint32_t>(text.size());
  bytes.append(reinterpret_cast<const char*>(&count), sizeof count);
  bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(WCHAR));
}

// "QVJ1", then section, key and value (each a 32-bit count of units and the units), then 'Y' and the file's
// bytes, or 'N' for no file.
std::string Serialize(const Entry& entry) {
  std::string bytes(kMagic, sizeof kMagic);
  for (const std::wstring* text : {&entry.section, &entry.key, &entry.value}) AppendUnits(bytes, *text);
  bytes += entry.before ? 'Y' : 'N';
  if (entry.before) bytes += *entry.before;
  return bytes;
}

bool TakeUnits(std::string_view& bytes, std::wstring& text) {
  std::uint32_t count = 0;
  if (bytes.size() < sizeof count) return false;
  std::memcpy(&count, bytes.data(), sizeof count);
  bytes.remove_prefix(sizeof count);
  if (bytes.size() / sizeof(WCHAR) < count) return false;
  text.resize(count);
  std::memcpy(text.data(), bytes.data(), count * sizeof(WCHAR));
  bytes.remove_prefix(count * sizeof(WCHAR));
  return true;
}

std::optional<Entry> Parse(std::string_view bytes) {
  if (!bytes.starts_with(std::string_view(kMagic, sizeof kMagic))) return std::nullopt;
  bytes.remove_prefix(sizeof kMagic);
  Entry entry;
  for (std::wstring* text : {&entry.section, &entry.key, &entry.value}) {
    if (!TakeUnits(bytes, *text)) return std::nullopt;
  }
  if (bytes.empty() || (bytes[0] != 'Y' && bytes[0] != 'N')) return std::nullopt;
  if (bytes[0] == 'Y') entry.before = std::string(bytes.substr(1));
  return entry;
}

// The file the journaled write makes of the kept bytes, made again by the system's writer on a copy in the
// temporary folder. Nothing when that failed.
std::optional<std::string> Replay(const Entry& entry) {
  WCHAR folder[MAX_PATH + 1];
  WCHAR copy[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH || GetTempFileNameW(folder, L"qvr", 0, copy) == 0) return std::nullopt;
  std::optional<std::string> after;
  const bool ready = entry.before ? WriteFileBytes(copy, *entry.before) : DeleteFileW(copy) != FALSE;
  if (ready && WritePrivateProfileStringW(entry.section.c_str(), entry.key.c_str(), entry.value.c_str(), copy)) {
    after = ReadFileBytes(copy).bytes;
  }
  DeleteFileW(copy);
  return after;
}

bool IsPrefixOf(const std::string& part, const std::optional<std::string>& whole) {
  return whole && whole->starts_with(part);
}

// Whether the file as a killed run left it is a version of its own: the kept one or the one it was writing,
// whole or cut.
bool KilledRunExplains(const std::optional<std::string>& now, const Entry& entry, const std::optional<std::string>& after) {
  if (!now) return !entry.before;
  return IsPrefixOf(*now, entry.before) || IsPrefixOf(*now, after);
}

bool PutBack(const std::wstring& registry, const Entry& entry) {
  if (!entry.before) return DeleteFileW(registry.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
  return WriteFileBytes(registry, *entry.before);
}

// Step 1: false when a journal is there and could not be dealt with.
bool PutBackWhatAKilledRunLeft(LPCWSTR registryPath) {
  const std::wstring journal = Journal(registryPath);
  DeleteFileW(NewJournal(registryPath).c_str());  // a killed run's journal that never became one
  const FileBytes kept = ReadFileBytes(journal);
  if (!kept.read) return false;
  if (!kept.bytes) return true;
  const std::wstring registry = JournalPath(registryPath, L"");
  // A journal is only ever moved into place whole: one that does not parse is not ours to put back.
  if (const std::optional<Entry> entry = Parse(*kept.bytes)) {
    const FileBytes now = ReadFileBytes(registry);
    if (!now.read) return false;
    const std::optional<std::string> after = Replay(*entry);
    if (!after) return false;
    if (KilledRunExplains(now.bytes, *entry, after) && now.bytes != entry->before && !PutBack(registry, *entry)) {
      return false;
    }
  }
  return DeleteFileW(journal.c_str()) != FALSE;
}

}  // namespace

RunJournal::RunJournal(LPCWSTR registryPath) : registryPath_(registryPath) {
  ready_ = PutBackWhatAKilledRunLeft(registryPath);
}

RunJournal::~RunJournal() {
  if (ready_) DeleteFileW(Journal(registryPath_).c_str());
}

bool RunJournal::BeforeWrite(LPCWSTR registryPath, LPCWSTR section, LPCWSTR key, LPCWSTR value) {
  FileBytes now = ReadFileBytes(JournalPath(registryPath, L""));
  if (!now.read) return false;
  const std::wstring fresh = NewJournal(registryPath);
  return WriteFileBytes(fresh, Serialize({section, key, value, std::move(now.bytes)})) &&
         MoveFileExW(fresh.c_str(), Journal(registryPath).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}
