#include "profile/kept_document.h"

#include <cerrno>
#include <utility>

#include "profile/encoding.h"

namespace profile {

namespace {
constexpr int kMaxAttempts = 4;  // one write and 3 more while other programs keep changing the file
}  // namespace

void KeptDocument::Forget() {
  document_.reset();
  path_.clear();
  exists_ = false;
  version_ = {};
}

void KeptDocument::Keep(const std::string& path, Snapshot& snapshot) {
  document_.emplace(std::move(snapshot.bytes));
  path_ = path;
  exists_ = snapshot.state != FileState::Missing;
  version_ = snapshot.version;
}

Errno KeptDocument::Load(const std::string& path) {
  if (Holds(path)) {
    FileStamp stamp;
    const Errno error = StatFile(path, stamp);
    if (error == ENOENT ? !exists_ : error == 0 && exists_ && stamp == version_.stamp) return 0;
  }
  Forget();
  Snapshot snapshot;
  if (Errno readError = ReadSnapshot(path, snapshot)) return readError;
  if (IsUnreadableUtf16(snapshot.bytes)) return EILSEQ;
  Keep(path, snapshot);
  return 0;
}

Errno KeptDocument::Write(const std::string& path, std::u16string_view section, std::u16string_view key,
                          std::u16string_view value, EditResult& result) {
  for (int attempts = 0; attempts < kMaxAttempts; ++attempts) {
    // A failed attempt keeps nothing, so the next one reads the file again, outside the lock: our other
    // writers then wait for a stat and not for a whole read.
    if (!Holds(path)) {
      if (Errno error = Load(path)) return error;
    }
    // Only an existing file is held: a missing one costs nothing to take again.
    const HeldVersion held{version_, document_->Bytes()};
    bool unreadable = false;
    auto rewrite = [&](Snapshot& current) -> std::optional<NewBytes> {
      unreadable = current.state == FileState::BytesRead && IsUnreadableUtf16(current.bytes);
      if (unreadable) return std::nullopt;
      if (current.state != FileState::SameAsHeld) Keep(path, current);
      result = document_->WriteValue(section, key, value);
      if (!ChangesBytes(result)) return std::nullopt;
      const Document::Edit& edit = document_->LastEdit();
      return NewBytes{document_->Bytes(), edit.at, edit.inserted, edit.replaced};
    };
    std::optional<FileVersion> now;
    Attempt attempt = RewriteFileOnce(path, rewrite, &now, exists_ ? &held : nullptr);
    if (!attempt && unreadable) attempt = EILSEQ;
    if (attempt || !now) {
      // The document may hold an edit that did not reach the disk, or the disk may hold someone else's.
      Forget();
      if (attempt.IsChanged()) continue;
      return attempt.Error();
    }
    if (ChangesBytes(result)) exists_ = true;
    version_ = *now;
    return 0;
  }
  return EAGAIN;
}

}  // namespace profile
