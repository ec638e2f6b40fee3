// Where the system starts programs at main(): the arguments and the environment as UTF-16, then wmain.
#include <windows.h>

#include <string>
#include <vector>

#include "profile/encoding.h"

namespace {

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

}  // namespace

int main(int argc, char** argv, char** envp) {
  std::vector<std::u16string> arguments = DecodeAll(argv);
  std::vector<std::u16string> environment = DecodeAll(envp);
  std::vector<WCHAR*> argumentPointers = Pointers(arguments);
  std::vector<WCHAR*> environmentPointers = Pointers(environment);
  return wmain(argc, argumentPointers.data(), environmentPointers.data());
}
