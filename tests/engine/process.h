// Runs a program as a user would: arguments, environment changes, working directory;
// collects standard output, standard error and the exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engine_testing {

struct ProcessResult {
  int exit_code = -1;      // -1 when the program did not exit normally
  bool timed_out = false;  // killed when its timeout ran out
  std::string out;
  std::string err;
};

struct ProcessSpec {
  std::vector<std::string> argv;
  // Variables set (value) or removed (nullopt) on top of this process's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string cwd;  // empty: this process's working directory
  // The program is killed after this many seconds (a hang fails a test instead of stalling it).
  std::optional<int> timeout_seconds;
  // The limit on the program's address space, in bytes (setrlimit RLIMIT_AS).
  std::optional<uint64_t> address_space_limit;
};

ProcessResult run_process(const ProcessSpec& spec);

}  // namespace engine_testing
