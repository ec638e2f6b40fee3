// A process that writes keys K1..Kn of one section of a profile file, one profile call each, and prints
// every key whose write reported success (and on stderr why the others failed). Every rename waits a little
// first, so that writers overlap where it matters; with --no-lock the folder lock is skipped (and the sweep
// that only its holder may make, which would take other writers' files away), and with --no-exchange the
// file system cannot exchange, so a test can show what those two prevent.
#include <windows.h>

#include <stdio.h>  // renameat2

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "profile/file_store_syscalls.h"
#include "support/scratch.h"

namespace {

using testsupport::Wide;

int (*realRenameat)(int, const char*, int, const char*) = nullptr;
int (*realRenameat2)(int, const char*, int, const char*, unsigned) = nullptr;
bool canExchange = true;

int PausedRename(int fromFolder, const char* from, int toFolder, const char* to) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return realRenameat(fromFolder, from, toFolder, to);
}

int PausedRename2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
  if (flags == RENAME_EXCHANGE && !canExchange) {
    errno = EINVAL;
    return -1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return realRenameat2(fromFolder, from, toFolder, to, flags);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: profile_writer FILE SECTION COUNT [--no-lock] [--no-exchange]\n");
    return 2;
  }
  const std::u16string file = Wide(argv[1]);
  const std::u16string section = Wide(argv[2]);
  const int count = std::atoi(argv[3]);
  profile::testing::Syscalls& table = profile::testing::ActiveSyscalls();
  realRenameat = table.renameat;
  realRenameat2 = table.renameat2;
  table.renameat = PausedRename;
  table.renameat2 = PausedRename2;
  for (int option = 4; option < argc; ++option) {
    if (std::string(argv[option]) == "--no-lock") {
      table.flock = [](int, int) { return 0; };
      table.getdents64 = [](int, void*, size_t) -> ssize_t { return 0; };
    }
    if (std::string(argv[option]) == "--no-exchange") canExchange = false;
  }
  for (int n = 1; n <= count; ++n) {
    std::string key = "K";
    key += std::to_string(n);
    if (WritePrivateProfileStringW(section.c_str(), Wide(key).c_str(), Wide(std::to_string(n)).c_str(), file.c_str())) {
      std::printf("%s\n", key.c_str());
    } else {
      std::fprintf(stderr, "profile_writer: %s of [%s] failed with %lu\n", key.c_str(), argv[2],
                   static_cast<unsigned long>(GetLastError()));
    }
  }
  return 0;
}
