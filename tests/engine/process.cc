// fork/exec with standard output and error sent to temporary files.
#include "process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// execve is handed this environment, so the child sees this process's variables plus the changes
// it made with setenv and unsetenv just before.
extern char** environ;

namespace engine_testing {
namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mkstemp fills in the XXXXXX in place, so the path is copied out only after the call; the
// returned descriptor is opened for reading and writing.
int make_temp(std::string& path) {
  std::string templ = "/tmp/qv-proc-XXXXXX";
  int fd = mkstemp(templ.data());
  path = templ;
  return fd;
}

// Waits for the child; after `timeout_seconds` it is killed and reaped.
int wait_for(pid_t pid, const std::optional<int>& timeout_seconds, bool& timed_out) {
  int status = 0;
  if (!timeout_seconds) {
    waitpid(pid, &status, 0);
    return status;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*timeout_seconds);
  // waitpid with WNOHANG returns 0 while the child still runs, so this polls every 10 ms until it
  // exits or the deadline passes.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The blocking waitpid after SIGKILL reaps the child, so no zombie is left, and the status
      // then reports a signal, which keeps exit_code at -1.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

}  // namespace

ProcessResult run_process(const ProcessSpec& spec) {
  std::string out_path, err_path;
  int out_fd = make_temp(out_path);
  int err_fd = make_temp(err_path);
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [name, value] : spec.env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // Exit code 127 reports a failed set-up step the same way as a failed exec.
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) _exit(127);
    if (spec.address_space_limit) {
      rlimit limit{.rlim_cur = *spec.address_space_limit, .rlim_max = *spec.address_space_limit};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    // Standard input is /dev/null, so a program that reads it sees end of file and never waits on
    // the terminal.
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    std::vector<char*> argv;
    for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execve does not search PATH, so argv[0] must be a path to the program.
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  ProcessResult result;
  const int status = wait_for(pid, spec.timeout_seconds, result.timed_out);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  // The parent closes its copies only after the child is gone, then reads the output back by path
  // and removes both files.
  close(out_fd);
  close(err_fd);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return result;
}

}  // namespace engine_testing
