// Runs one program and reports what it cost, for run.py. It is a small static parent on purpose: Linux
// starts a child's peak RSS at the resident size of the process it was forked or vforked from, so a
// child of the Python runner would report at least the runner's 16 MiB.
//
// Usage: bench_measure TIMEOUT_S STDERR_FILE PROGRAM [ARGS...]
// Runs PROGRAM (a path; not searched) in the working folder with the inherited environment, standard input
// and output on /dev/null and standard error into STDERR_FILE, kills it after TIMEOUT_S seconds, and prints
// "wall_ns cpu_ns maxrss_kib status": wall time from fork to reaping, user+system CPU time and peak RSS of
// the child (wait4), and its exit status (128+signal when killed). Exit status 0, or 2 on a usage or
// system error.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

volatile sig_atomic_t child = 0;

void KillChild(int) {
  if (child > 0) kill(child, SIGKILL);
}

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t Ns(const timeval& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_usec * 1'000;
}

[[noreturn]] void ExecChild(const char* stderrPath, char** argv) {
  int quiet = open("/dev/null", O_RDWR);
  int errors = open(stderrPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (quiet < 0 || errors < 0 || dup2(quiet, 0) < 0 || dup2(quiet, 1) < 0 || dup2(errors, 2) < 0) _exit(126);
  execv(argv[0], argv);
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_measure TIMEOUT_S STDERR_FILE PROGRAM [ARGS...]\n");
    return 2;
  }
  signal(SIGALRM, KillChild);
  std::int64_t start = NowNs();
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) ExecChild(argv[2], argv + 3);
  child = pid;
  alarm(static_cast<unsigned>(std::atoi(argv[1])));
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 2;
  }
  std::int64_t wall = NowNs() - start;
  int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%lld %lld %ld %d\n", static_cast<long long>(wall),
              static_cast<long long>(Ns(usage.ru_utime) + Ns(usage.ru_stime)), usage.ru_maxrss, exitStatus);
  return 0;
}
