// The two profile calls on our own engine. The parsed file is kept between calls for as long as the
// file on disk is the same version (one stat per call tells), so a run that reads entry after entry
// parses the file once; a write keeps the edited document, so the next read does not parse again.
#include <windows.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "profile/document.h"
#include "profile/encoding.h"
#include "profile/file_store.h"

namespace {

// The last version of one file that a call saw, parsed.
struct KeptFile {
  std::string path;
  bool exists = false;
  profile::FileStamp stamp;
  profile::Document document;
};

std::optional<KeptFile> kept;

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

// A file name and its path; a run names the same file in every call, so the last one is kept.
struct ConvertedName {
  std::u16string fileName;
  std::optional<std::string> path;  // nullopt: the name cannot be encoded
};

std::optional<ConvertedName> converted;

// ".\TOOLS.INI" names TOOLS.INI in the working directory: a backslash is a separator here.
const std::optional<std::string>& PosixPath(LPCWSTR fileName) {
  if (converted && converted->fileName == fileName) return converted->path;
  std::optional<std::string> path = profile::EncodeUtf8(fileName);
  if (path) {
    for (char& c : *path) {
      if (c == '\\') c = '/';
    }
  }
  converted.emplace(ConvertedName{fileName, std::move(path)});
  return converted->path;
}

std::u16string_view TrimTrailingSpaces(std::u16string_view text) {
  while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
  return text;
}

DWORD CopyOut(std::u16string_view text, LPWSTR returned, DWORD size) {
  DWORD count = text.size() < size ? static_cast<DWORD>(text.size()) : size - 1;
  text.copy(returned, count);
  returned[count] = u'\0';
  if (count < text.size()) SetLastError(ERROR_MORE_DATA);
  return count;
}

// The document of `path` as it is on disk now, or the errno that kept it from being read.
profile::Errno LoadKept(const std::string& path) {
  profile::FileStamp stamp;
  profile::Errno error = profile::StatFile(path, stamp);
  if (kept && kept->path == path) {
    if (error == 0 && kept->exists && kept->stamp == stamp) return 0;
    if (error == ENOENT && !kept->exists) return 0;
  }
  kept.reset();
  profile::Snapshot snapshot;
  error = profile::ReadSnapshot(path, snapshot);
  if (error != 0) return error;
  kept.emplace(KeptFile{path, snapshot.exists, snapshot.stamp, profile::Document(std::move(snapshot.bytes))});
  return 0;
}

}  // namespace

DWORD GetPrivateProfileStringW(LPCWSTR appName, LPCWSTR keyName, LPCWSTR defaultValue, LPWSTR returned,
                               DWORD size, LPCWSTR fileName) {
  if (size == 0) return 0;
  std::u16string_view fallback = TrimTrailingSpaces(defaultValue != nullptr ? defaultValue : u"");
  const std::optional<std::string>& path = PosixPath(fileName);
  if (appName == nullptr || keyName == nullptr || !path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return CopyOut(fallback, returned, size);
  }
  if (profile::Errno error = LoadKept(*path); error != 0) {
    SetLastError(ReadErrorFor(error));
    return CopyOut(fallback, returned, size);
  }
  // Kept between calls, so that its storage serves every read of a run.
  static std::u16string value;
  if (!kept->exists || !kept->document.ReadValue(appName, keyName, value)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return CopyOut(fallback, returned, size);
  }
  return CopyOut(value, returned, size);
}

BOOL WritePrivateProfileStringW(LPCWSTR appName, LPCWSTR keyName, LPCWSTR value, LPCWSTR fileName) {
  const std::optional<std::string>& path = PosixPath(fileName);
  if (appName == nullptr || keyName == nullptr || value == nullptr || !path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The kept version, if still on disk, is not read again under the lock.
  const bool holds = kept && kept->path == *path && kept->exists;
  const profile::FileStamp known = holds ? kept->stamp : profile::FileStamp{};
  // The edited document leaves the cache until it is on disk; a retried rewrite parses afresh.
  std::optional<profile::Document> edited;
  profile::EditResult result = profile::EditResult::Unchanged;
  auto rewrite = [&](profile::Snapshot& current) -> const std::string* {
    bool same = current.reused ||
                (kept && kept->path == *path && kept->exists == current.exists && kept->stamp == current.stamp);
    edited.emplace(same ? std::move(kept->document) : profile::Document(std::move(current.bytes)));
    kept.reset();
    result = edited->WriteValue(appName, keyName, value);
    if (result == profile::EditResult::Unchanged || result == profile::EditResult::Unencodable) return nullptr;
    return &edited->Bytes();
  };
  profile::FileStamp stamp;
  profile::Errno error = profile::RewriteFile(*path, rewrite, &stamp, holds ? &known : nullptr);
  if (error != 0 || result == profile::EditResult::Unencodable) {
    SetLastError(error != 0 ? WriteErrorFor(error) : ERROR_NO_UNICODE_TRANSLATION);
    return FALSE;
  }
  if (edited) kept.emplace(KeptFile{*path, true, stamp, std::move(*edited)});
  return TRUE;
}
