#include "support/scratch.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "profile/file_store.h"

namespace testsupport {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "qvreg-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  chmod(path_.c_str(), 0777);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<std::string> ScratchFolder::Names() const {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

void WaitUntilSettled(const fs::path& path) {
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    profile::FileVersion version;
    if (profile::StatFile(path.string(), version.stamp) != 0) throw std::runtime_error("cannot stat " + path.string());
    version.takenNs = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    if (profile::IsSettled(version)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

[[noreturn]] void ExecChild(const std::string& program, const fs::path& folder,
                            const std::vector<std::string>& arguments, RunAs runAs, int outFd, int errFd) {
  int nullFd = open("/dev/null", O_RDONLY);
  if (nullFd < 0 || dup2(nullFd, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(126);
  if (chdir(folder.c_str()) != 0) _exit(126);
  if (runAs == RunAs::Nobody &&
      (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
       setresuid(65534, 65534, 65534) != 0)) {
    _exit(126);
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

}  // namespace

ProcessResult RunProgram(const std::string& program, const fs::path& folder,
                         const std::vector<std::string>& arguments, RunAs runAs) {
  ScratchFolder outputs;
  std::string runnable = program;
  if (runAs == RunAs::Nobody) {
    // The build folder may lie where an unprivileged user cannot reach, such as a private home.
    runnable = (outputs / "program").string();
    fs::copy_file(program, runnable);
    chmod(runnable.c_str(), 0755);
  }
  int outFd = open((outputs / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int errFd = open((outputs / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t child = fork();
  if (child == 0) ExecChild(runnable, folder, arguments, runAs, outFd, errFd);
  close(outFd);
  close(errFd);
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  ProcessResult result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = ReadBytes(outputs / "out");
  result.err = ReadBytes(outputs / "err");
  return result;
}

}  // namespace testsupport
