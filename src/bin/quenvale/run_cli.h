// The quenvale program's run: arguments to exit status.
#pragma once

#include <span>
#include <string>

namespace cli {

// Runs the program on the process arguments (program name first, bytes as given) and returns
// the exit status: 0 after the response, 1 after the usage text or any failure. Progress
// lines go to standard output, usage and failures to standard error. A line that cannot be
// written to standard output ends the run with a message on standard error and status 1.
int run_cli(std::span<const std::string> args);

}  // namespace cli
