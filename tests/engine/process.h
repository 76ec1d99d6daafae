// Runs a program as a user would: arguments, environment changes, working directory;
// collects standard output, standard error and the exit status.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engine_testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

struct ProcessSpec {
  std::vector<std::string> argv;
  // Variables set (value) or removed (nullopt) on top of this process's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string cwd;  // empty: this process's working directory
};

ProcessResult run_process(const ProcessSpec& spec);

}  // namespace engine_testing
