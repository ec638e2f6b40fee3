// The two profile calls on our own engine, over one kept document (profile/kept_document.h): a run that
// reads entry after entry parses the file once, and one stat per call tells whether it is still the file.
// Like the platform's own calls they never throw: running out of memory is a failed call.
//
// Not safe for two threads at once: the kept document and the name below are process-wide and unguarded,
// as the program has one thread. The last error is per thread.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "profile/document.h"
#include "profile/encoding.h"
#include "profile/kept_document.h"

namespace {

profile::KeptDocument keptFile;

// The code for an errno that means the same to a read and to a write; ERROR_SUCCESS for any other.
DWORD FileErrorFor(profile::Errno error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EINVAL:
    case ELOOP: return ERROR_ACCESS_DENIED;
    case EAGAIN: return ERROR_SHARING_VIOLATION;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_SUCCESS;
  }
}

// Every other failure of a read says the file is there but could not be read, so that no failed read
// passes for an absent entry.
DWORD ReadErrorFor(profile::Errno error) {
  DWORD code = FileErrorFor(error);
  return code != ERROR_SUCCESS ? code : ERROR_READ_FAULT;
}

DWORD WriteErrorFor(profile::Errno error) {
  if (DWORD code = FileErrorFor(error); code != ERROR_SUCCESS) return code;
  switch (error) {
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOSPC: return ERROR_DISK_FULL;
    case EDQUOT: return ERROR_DISK_QUOTA_EXCEEDED;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EBUSY: return ERROR_BUSY;
    default: return ERROR_WRITE_FAULT;
  }
}

// A file name, its path, and the spelling of the file on disk; a run names the same file in every call,
// so the last one is kept.
// Every call asks whether the spelling is the exact name, so that is kept with it, not compared each time.
struct NamedFile {
  std::u16string fileName;
  std::optional<std::string> exact;  // nullopt: the name cannot be encoded
  std::string spelling;
  bool spelledExactly = false;  // spelling == *exact

  void Spell(std::string newSpelling) {
    spelling = std::move(newSpelling);
    spelledExactly = exact && spelling == *exact;
  }
};

std::optional<NamedFile> lastFile;

// ".\TOOLS.INI" names TOOLS.INI in the working directory: a backslash is a separator here.
NamedFile& FileFor(LPCWSTR fileName) {
  if (lastFile && lastFile->fileName == std::u16string_view(fileName)) return *lastFile;
  std::optional<std::string> path = profile::EncodeUtf8(fileName);
  if (path) std::replace(path->begin(), path->end(), '\\', '/');
  lastFile.emplace(NamedFile{fileName, path, {}});
  lastFile->Spell(path.value_or(std::string()));
  return *lastFile;
}

// Loads the file that `file` stands for into `keptFile`, under its spelling on disk, which it leaves in
// file.spelling. Windows matches file names whatever the case of their ASCII letters, and so does an IDE that
// runs on a compatibility layer here (profile::FindSpelling).
profile::Errno LoadNamed(NamedFile& file) {
  if (!file.spelledExactly) {
    bool exists = false;
    if (profile::Errno error = profile::NameExists(*file.exact, exists)) return error;
    if (exists) file.Spell(*file.exact);
  }
  if (profile::Errno error = keptFile.Load(file.spelling); error || keptFile.Exists()) return error;
  // Gone, or never there under that spelling: look again.
  std::string found;
  const profile::Errno error = profile::FindSpelling(*file.exact, found);
  const bool tried = found == file.spelling;
  file.Spell(std::move(found));
  if (error) return error;
  return tried ? 0 : keptFile.Load(file.spelling);
}

std::u16string_view TrimTrailingSpaces(std::u16string_view text) {
  while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
  return text;
}

// Ends a value of `length` units of which `returned` holds as many as fit in `size` units with the
// terminator, and says how many that is.
DWORD EndValue(std::size_t length, LPWSTR returned, DWORD size) {
  DWORD count = length < size ? static_cast<DWORD>(length) : size - 1;
  returned[count] = u'\0';
  if (count < length) SetLastError(ERROR_MORE_DATA);
  return count;
}

DWORD CopyOut(std::u16string_view text, LPWSTR returned, DWORD size) {
  text.copy(returned, size - 1);
  return EndValue(text.size(), returned, size);
}

}  // namespace

DWORD GetPrivateProfileStringW(LPCWSTR appName, LPCWSTR keyName, LPCWSTR defaultValue, LPWSTR returned,
                               DWORD size, LPCWSTR fileName) {
  if (size == 0) return 0;
  std::u16string_view fallback = TrimTrailingSpaces(defaultValue != nullptr ? defaultValue : u"");
  try {
    NamedFile& file = FileFor(fileName);
    if (appName == nullptr || keyName == nullptr || !file.exact) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return CopyOut(fallback, returned, size);
    }
    if (profile::Errno error = LoadNamed(file)) {
      SetLastError(ReadErrorFor(error));
      return CopyOut(fallback, returned, size);
    }
    std::optional<std::size_t> length;
    if (keptFile.Exists()) length = keptFile.Parsed().ReadValue(appName, keyName, std::span(returned, size - 1));
    if (!length) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return CopyOut(fallback, returned, size);
    }
    return EndValue(*length, returned, size);
  } catch (const std::bad_alloc&) {
    keptFile.Forget();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return CopyOut(fallback, returned, size);
  }
}

BOOL WritePrivateProfileStringW(LPCWSTR appName, LPCWSTR keyName, LPCWSTR value, LPCWSTR fileName) {
  try {
    NamedFile& file = FileFor(fileName);
    if (appName == nullptr || keyName == nullptr || value == nullptr || !file.exact) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    profile::Errno error = LoadNamed(file);
    profile::EditResult result = profile::EditResult::Unchanged;
    if (!error) error = keptFile.Write(file.spelling, appName, keyName, value, result);
    if (error != 0 || result == profile::EditResult::Unencodable) {
      SetLastError(error != 0 ? WriteErrorFor(error) : ERROR_NO_UNICODE_TRANSLATION);
      return FALSE;
    }
    return TRUE;
  } catch (const std::bad_alloc&) {
    // The kept document may hold an edit that never reached the disk.
    keptFile.Forget();
    lastFile.reset();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}
