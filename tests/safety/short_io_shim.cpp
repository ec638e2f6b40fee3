// Preloaded into the built program: every write to and read from TOOLS.INI or its temporary files moves at
// most QVREG_CUT bytes, and every other such call fails with EINTR first, as a slow or signalled file system
// may do. At exit it tells on standard error how often it did, so a test can see that it was in effect.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/scratch.h"

namespace {

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool Matches(int fd) { return testsupport::FdPath(fd).find("TOOLS.INI") != std::string::npos; }

size_t Cut() {
  const char* text = getenv("QVREG_CUT");
  return text ? std::max<size_t>(1, strtoul(text, nullptr, 10)) : 1;
}

struct Counts {
  unsigned long cutWrites = 0;
  unsigned long cutReads = 0;
  unsigned long interrupted = 0;
  unsigned long calls = 0;
  ~Counts() { dprintf(2, "cut writes %lu, cut reads %lu, interrupted %lu\n", cutWrites, cutReads, interrupted); }
};

Counts counts;

// The size to pass on, or 0 after failing the call with EINTR.
size_t Shorten(int fd, size_t size, unsigned long& cut) {
  if (!Matches(fd)) return size;
  if (++counts.calls % 2 == 1) {
    ++counts.interrupted;
    errno = EINTR;
    return 0;
  }
  if (size > Cut()) ++cut;
  return std::min(size, Cut());
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t size) {
  static auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  const size_t allowed = size == 0 ? 0 : Shorten(fd, size, counts.cutWrites);
  if (size != 0 && allowed == 0) return -1;
  return next(fd, bytes, allowed);
}

ssize_t pread(int fd, void* bytes, size_t size, off_t offset) {
  static auto next = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  const size_t allowed = size == 0 ? 0 : Shorten(fd, size, counts.cutReads);
  if (size != 0 && allowed == 0) return -1;
  return next(fd, bytes, allowed, offset);
}

ssize_t pread64(int fd, void* bytes, size_t size, off_t offset) { return pread(fd, bytes, size, offset); }

}  // extern "C"
