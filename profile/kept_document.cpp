#include "profile/kept_document.h"

#include <cerrno>
#include <utility>

namespace profile {

void KeptDocument::Forget() {
  document_.reset();
  path_.clear();
  exists_ = false;
  version_ = {};
  ours_ = false;
  writtenMark_.reset();
}

void KeptDocument::Keep(const std::string& path, Snapshot& snapshot) {
  document_.emplace(std::move(snapshot.bytes));
  path_ = path;
  exists_ = snapshot.state != FileState::Missing;
  version_ = snapshot.version;
  ours_ = false;
  writtenMark_.reset();
}

Errno KeptDocument::Load(const std::string& path) {
  if (Holds(path) && StillOnDisk(path)) return 0;
  Forget();
  // Watched before it is read, so that a change while it is read is reported.
  watch_.Watch(path);
  const std::optional<unsigned> mark = watch_.WrittenMark();
  Snapshot snapshot;
  if (Errno readError = ReadSnapshot(path, snapshot)) return readError;
  Keep(path, snapshot);
  writtenMark_ = mark;
  return 0;
}

bool KeptDocument::StillOnDisk(const std::string& path) {
  if (watch_.Unchanged()) return true;
  FileStamp stamp;
  const Errno error = StatFile(path, stamp);
  if (error == ENOENT) return !exists_;
  if (error != 0 || !exists_ || stamp != version_.stamp) return false;
  // Something changed on the way to the file: a stamp that a rewrite within the same tick of the clock
  // could have kept proves nothing then. Without a watch nothing says so, and a read trusts it.
  return !watch_.Watching() || IsSettled(version_);
}

Errno KeptDocument::Write(const std::string& path, std::u16string_view section, std::u16string_view key,
                          std::u16string_view value, EditResult& result) {
  // A failed attempt keeps nothing, so the next one reads the file again, outside the lock: our other
  // writers then wait for a stat and not for a whole read.
  return RetryWhileChanged([&] {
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
  HeldVersion held;
  if (holding) {
    held = {version_, document_->Bytes(), ours_,
            [this] { return writtenMark_ && watch_.WrittenMark() == writtenMark_; }};
  }
  auto rewrite = [&](Snapshot& current) -> const std::string* {
    if (current.state != FileState::SameAsHeld) Keep(path, current);
    result = document_->WriteValue(section, key, value);
    return ChangesBytes(result) ? &document_->Bytes() : nullptr;
  };
  std::optional<FileVersion> now;
  const Attempt error = RewriteFileOnce(path, rewrite, &now, holding ? &held : nullptr);
  if (error || !now) {
    // The document may hold an edit that did not reach the disk, or the disk may hold someone else's.
    Forget();
    return error;
  }
  if (ChangesBytes(result)) {
    exists_ = true;
    ours_ = true;
    // Our own change, checked by the store; its writes of the new file are ours too.
    watch_.Absorb();
    writtenMark_ = watch_.WrittenMark();
  }
  version_ = *now;
  return 0;
}

}  // namespace profile
