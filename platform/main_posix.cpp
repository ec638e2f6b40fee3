// Where the system starts programs at main(): the arguments and the environment as UTF-16, then wmain.
#include <windows.h>

#include <csignal>
#include <new>
#include <string>
#include <vector>

#include "platform/command_line_posix.h"
#include "profile/encoding.h"

namespace {

struct Converted {
  std::vector<std::u16string> arguments;
  std::vector<std::u16string> environment;
  std::vector<WCHAR*> argumentPointers;
  std::vector<WCHAR*> environmentPointers;
};

std::vector<std::u16string> DecodeAll(char** texts) {
  std::vector<std::u16string> decoded;
  for (; texts != nullptr && *texts != nullptr; ++texts) decoded.push_back(profile::DecodeUtf8(*texts));
  return decoded;
}

std::vector<WCHAR*> Pointers(std::vector<std::u16string>& texts) {
  std::vector<WCHAR*> pointers;
  for (std::u16string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool Convert(char** argv, char** envp, Converted& converted) {
  try {
    converted.arguments = DecodeAll(argv);
    converted.environment = DecodeAll(envp);
    converted.argumentPointers = Pointers(converted.arguments);
    converted.environmentPointers = Pointers(converted.environment);
    SetCommandLine(QuoteCommandLine(converted.arguments));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  // A file size limit or a pipe without a reader would kill the process by a signal, before it could say
  // why; ignored, they fail the write that met them (EFBIG, EPIPE), and the program reports that.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  Converted converted;
  if (!Convert(argv, envp, converted)) {
    // No room even for the arguments: the program ignores them anyway.
    static WCHAR* none[] = {nullptr};
    return wmain(0, none, none);
  }
  return wmain(argc, converted.argumentPointers.data(), converted.environmentPointers.data());
}
