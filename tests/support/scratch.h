// Shared test support: a scratch folder, byte-exact file access, and running the built program.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary folder, open to every user, removed with its contents.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Names of the entries in the folder, sorted.
  std::vector<std::string> Names() const;

 private:
  std::filesystem::path path_;
};

std::string ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);

// Waits until the file's stamp is settled (profile::IsSettled), so that a test's runs all take the same
// path whatever the load of the machine: a file changed moments ago is racy and has its bytes read again.
void WaitUntilSettled(const std::filesystem::path& path);

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

enum class RunAs { Caller, Nobody };

// Runs `program` with `arguments` in `folder`, standard input empty, and collects its outputs.
ProcessResult RunProgram(const std::string& program, const std::filesystem::path& folder,
                         const std::vector<std::string>& arguments = {}, RunAs runAs = RunAs::Caller);

}  // namespace testsupport
