// The errors each system call of the write path can really return, the most telling first: refused access,
// exhausted resources, device errors, interruptions. One list for both fault tables: the one over the
// store's syscall table takes them all, the one that runs the program under strace (a process per case)
// takes the first two.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace safety {

// What a call works on, where that changes what it can return.
enum class Subject {
  Other,
  TempFile,    // our temporary file: created, so the file system's limits apply
  Folder,      // the folder's own descriptor
  SizeQuery,   // the first of an attribute call's two calls, which asks for the size
};

// `call` as the syscall table names it, or as strace does (pread64, newfstatat, faccessat2, getdents64).
// A call not listed here can fail at least with a device error.
std::vector<int> PlausibleErrors(std::string_view call, Subject subject);

}  // namespace safety
