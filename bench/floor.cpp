// The least that a correct run which changes the registry file must do: read the file once, then for
// each change put the whole file in place atomically (a temporary file beside it, flushed, renamed over
// it, the folder flushed). run.py times the program against it; the bytes written are the bytes read,
// which differ from a real result by one line at most.
//
// Usage: bench_floor [CHANGES [FILE]]    CHANGES defaults to 0, FILE to TOOLS.INI in the working folder.
// Exit status 0, or 1 with the failing call on standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool Fail(const char* call, const std::string& path) {
  std::fprintf(stderr, "bench_floor: %s %s: %s\n", call, path.c_str(), std::strerror(errno));
  return false;
}

bool ReadWhole(const std::string& path, std::string& bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open", path);
  struct stat status {};
  if (fstat(fd, &status) != 0) return Fail("fstat", path);
  bytes.resize(static_cast<std::size_t>(status.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
    if (got <= 0) return Fail("read", path);
    done += static_cast<std::size_t>(got);
  }
  close(fd);
  return true;
}

bool WriteWhole(int fd, const std::string& bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) return Fail("write", path);
    done += static_cast<std::size_t>(put);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool ReplaceAtomically(const std::string& path, const std::string& bytes, int folder) {
  std::string temporary = path + ".floor-tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open", temporary);
  if (!WriteWhole(fd, bytes, temporary)) return false;
  if (fsync(fd) != 0) return Fail("fsync", temporary);
  if (close(fd) != 0) return Fail("close", temporary);
  if (rename(temporary.c_str(), path.c_str()) != 0) return Fail("rename", temporary);
  if (fsync(folder) != 0) return Fail("fsync", FolderOf(path));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long changes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  std::string path = argc > 2 ? argv[2] : "TOOLS.INI";
  std::string bytes;
  if (!ReadWhole(path, bytes)) return 1;
  if (changes <= 0) return 0;
  int folder = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    Fail("open", FolderOf(path));
    return 1;
  }
  for (long change = 0; change < changes; ++change) {
    if (!ReplaceAtomically(path, bytes, folder)) return 1;
  }
  return 0;
}
