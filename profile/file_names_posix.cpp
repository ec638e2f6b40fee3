// Which file a path names: through its links, as the kernel would go, and in whichever case of its letters
// the folder holds it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "profile/store_posix.h"

namespace profile {

namespace posix {

namespace {

Errno SplitPath(const std::string& path, Target& target) {
  if (path.empty()) return ENOENT;
  target.folder = FolderOf(path);
  target.name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  const bool namesFolder = target.name.empty() || target.name == "." || target.name == "..";
  return namesFolder ? EISDIR : 0;
}

// The link's text; EINVAL when `path` is not a link, ENOENT when nothing is there.
Errno ReadLink(const std::string& path, std::string& text) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t count = Calls().readlinkat(AT_FDCWD, path.c_str(), buffer.data(), buffer.size());
    if (count < 0) return errno;
    if (static_cast<std::size_t>(count) < buffer.size()) {
      text.assign(buffer.data(), static_cast<std::size_t>(count));
      return 0;
    }
    buffer.resize(buffer.size() * 2);  // may have been cut: read again with room to spare
  }
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Errno ResolveTarget(const std::string& path, Target& target) {
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    std::string text;
    const Errno error = ReadLink(current, text);
    if (error == EINVAL || error == ENOENT) {
      target.throughLinks = hop > 0;
      return SplitPath(current, target);
    }
    if (error) return error;
    current = text.starts_with('/') ? text : FolderOf(current) + "/" + text;
  }
  return ELOOP;
}

// The kernel refuses to follow a link before it looks at what the link names, so a dangling link it would
// not follow gives its refusal here, and one it would follow gives ENOENT.
Attempt CheckKernelView(const std::string& path, const struct stat* found) {
  UniqueFd file(Calls().openat(AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC, 0));
  if (file.Get() < 0) {
    if (errno == ENOENT) return found ? kChanged : 0;
    return errno;
  }
  struct stat status;
  if (Calls().fstat(file.Get(), &status) != 0) return errno;
  return found && SameFile(status, *found) ? 0 : kChanged;
}

}  // namespace posix

Errno NameExists(const std::string& path, bool& exists) {
  struct stat status;
  exists = posix::Calls().fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  // ENOTDIR: a file on the way, so nothing can be there, as a read finds too.
  return exists || errno == ENOENT || errno == ENOTDIR ? 0 : errno;
}

Errno FindSpelling(const std::string& path, std::string& found) {
  using namespace posix;
  found = path;
  bool exists = false;
  if (Errno error = NameExists(path, exists)) return error;
  if (exists) return 0;
  Target target;
  if (Errno error = SplitPath(path, target)) return error;
  UniqueFd folder(Calls().openat(AT_FDCWD, target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (folder.Get() < 0) return errno == ENOENT ? 0 : errno;  // no folder: the file is plainly missing
  std::vector<std::string> matches;
  if (Errno error = ListFolder(folder.Get(), [&](std::string_view entry) {
        if (SameFoldedName(entry, target.name)) matches.emplace_back(entry);
      })) {
    return error;
  }
  if (matches.size() > 1) return ENOTUNIQ;
  if (matches.size() == 1) found = path.substr(0, path.size() - target.name.size()) + matches.front();
  return 0;
}

}  // namespace profile
