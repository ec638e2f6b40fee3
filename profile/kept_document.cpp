#include "profile/kept_document.h"

#include <cerrno>
#include <utility>

namespace profile {

void KeptDocument::Forget() {
  document_.reset();
  path_.clear();
  exists_ = false;
  version_ = {};
  writtenByUs_ = false;
}

void KeptDocument::Keep(const std::string& path, Snapshot& snapshot) {
  document_.emplace(std::move(snapshot.bytes));
  path_ = path;
  exists_ = snapshot.state != FileState::Missing;
  version_ = snapshot.version;
  writtenByUs_ = false;
}

Errno KeptDocument::Load(const std::string& path) {
  if (Holds(path) && StillOnDisk(path)) return 0;
  Forget();
  Snapshot snapshot;
  if (Errno readError = ReadSnapshot(path, snapshot)) return readError;
  Keep(path, snapshot);
  return 0;
}

bool KeptDocument::StillOnDisk(const std::string& path) const {
  FileStamp stamp;
  const Errno error = StatFile(path, stamp);
  if (error == ENOENT) return !exists_;
  return error == 0 && exists_ && stamp == version_.stamp;
}

Errno KeptDocument::Write(const std::string& path, std::u16string_view section, std::u16string_view key,
                          std::u16string_view value, EditResult& result) {
  // A failed attempt keeps nothing, so the next one reads the file again, outside the lock: our other
  // writers then wait for a stat and not for a whole read.
  return RetryWhileChanged([&]() -> Attempt {
    if (!Holds(path)) {
      if (Errno error = Load(path)) return error;
    }
    return WriteOnce(path, section, key, value, result);
  });
}

Attempt KeptDocument::WriteOnce(const std::string& path, std::u16string_view section, std::u16string_view key,
                                std::u16string_view value, EditResult& result) {
  // Only an existing file is held: a missing one costs nothing to take again.
  const bool holding = Holds(path) && exists_;
  if (!holding) Forget();
  const HeldVersion held{version_, holding ? std::string_view(document_->Bytes()) : std::string_view(), writtenByUs_};
  auto rewrite = [&](Snapshot& current) -> const std::string* {
    if (current.state != FileState::SameAsHeld) Keep(path, current);
    result = document_->WriteValue(section, key, value);
    return ChangesBytes(result) ? &document_->Bytes() : nullptr;
  };
  std::optional<FileVersion> now;
  const Attempt attempt = RewriteFileOnce(path, rewrite, &now, holding ? &held : nullptr);
  if (attempt || !now) {
    // The document may hold an edit that did not reach the disk, or the disk may hold someone else's.
    Forget();
    return attempt;
  }
  if (ChangesBytes(result)) {
    exists_ = true;
    writtenByUs_ = true;
  }
  version_ = *now;
  return 0;
}

}  // namespace profile
