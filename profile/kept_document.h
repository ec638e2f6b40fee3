// The last version of one file that a read or a write saw, parsed, and the proof that it is still the file
// on disk. Reading entry after entry then parses the file once, and a write edits the kept document
// instead of reading the file again, but never over a version that another program has replaced.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "profile/document.h"
#include "profile/file_store.h"

namespace profile {

class KeptDocument {
 public:
  // Makes Parsed() the file at `path` as it is on disk now: the kept document while the file still has the
  // stamp it had (one stat), else the file read and parsed again (the old document dropped first, so that
  // two never take memory at once). A missing file is an empty document with Exists() false. A relative
  // path is looked up where the working directory is at the call. A racy stamp (IsSettled) is trusted: a
  // read decides nothing that is kept, and the write that follows compares the bytes. On failure nothing is
  // kept and the result is the errno of ReadSnapshot or of the stat, or EILSEQ for a file that is UTF-16
  // text other than UTF-16LE with its byte-order mark (IsUnreadableUtf16), which is neither read nor
  // written.
  Errno Load(const std::string& path);

  // Valid after a successful Load, until the next call.
  const Document& Parsed() const { return *document_; }
  bool Exists() const { return exists_; }

  // Sets `key` of `section` in the file at `path` to `value` (Document::WriteValue) under the store's lock
  // and publishes the result with RewriteFileOnce. The kept document stands in for the file only when the
  // store finds the file to be that version; otherwise it is dropped, the file read again (outside the
  // lock, as by Load) and the write tried again, four times in all. `result` tells what the edit did
  // (Unchanged and Unencodable publish nothing). The result of the call is 0, an errno of Load or of
  // RewriteFileOnce, or EAGAIN when the file kept changing under writers that do not take our lock. After a failure nothing is kept, so no
  // failed edit is ever read back.
  Errno Write(const std::string& path, std::u16string_view section, std::u16string_view key,
              std::u16string_view value, EditResult& result);

  // Drops what is kept; the next call reads the file.
  void Forget();

 private:
  bool Holds(const std::string& path) const { return document_ && path_ == path; }
  void Keep(const std::string& path, Snapshot& snapshot);

  std::string path_;
  bool exists_ = false;
  FileVersion version_;
  std::optional<Document> document_;
};

}  // namespace profile
