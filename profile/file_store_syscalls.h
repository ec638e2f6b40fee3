// The test seam of the file store: every system call it makes goes through this table, so that a test can
// record the calls of a clean run and make any one of them fail.
#pragma once

#include <sys/types.h>

#include <chrono>

struct stat;
struct statfs;

namespace profile::testing {

// Each entry has the signature of the POSIX call of the same name (openat with its mode always given; ioctl
// with a pointer argument, as the inode-flag requests take it; fcntl with an int argument, as the lease and
// signal requests take it).
struct Syscalls {
  int (*openat)(int folder, const char* name, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);
  ssize_t (*write)(int fd, const void* bytes, size_t size);
  int (*fsync)(int fd);
  int (*fstat)(int fd, struct ::stat* status);
  int (*fstatat)(int folder, const char* name, struct ::stat* status, int flags);
  int (*fstatfs)(int fd, struct ::statfs* fileSystem);
  ssize_t (*readlinkat)(int folder, const char* name, char* buffer, size_t size);
  ssize_t (*getdents64)(int folder, void* buffer, size_t size);
  int (*flock)(int fd, int operation);
  int (*fcntl)(int fd, int command, int argument);
  int (*faccessat)(int folder, const char* name, int mode, int flags);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*ioctl)(int fd, unsigned long request, void* argument);
  ssize_t (*flistxattr)(int fd, char* names, size_t size);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
  int (*fremovexattr)(int fd, const char* name);
  int (*renameat)(int fromFolder, const char* from, int toFolder, const char* to);
  int (*renameat2)(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags);
  int (*linkat)(int fromFolder, const char* from, int toFolder, const char* to, int flags);
  int (*unlinkat)(int folder, const char* name, int flags);
};

// The table in use: the real calls unless a test replaced some. A test that replaces entries puts the old
// table back.
Syscalls& ActiveSyscalls();

// How long the store waits for our other writers to release their lock, and for another program to close
// the file it is writing: a minute, long enough for another run to publish the largest file we accept on a
// slow disk. A test may shorten it and put it back.
std::chrono::milliseconds& LockTimeout();

// How long a file must have been left alone before a read without a lease takes it as finished: a second.
// A test that is not about it may shorten it, or turn the wait off with zero, and put it back.
std::chrono::milliseconds& QuietPeriod();

}  // namespace profile::testing
