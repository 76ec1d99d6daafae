// Entry of the quenvale program.
#include <string>
#include <vector>

#include "bin/quenvale/run_cli.h"
#include "platform/base/console.h"
#include "platform/base/mapping_guard.h"

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  // A model file cut short while mapped ends the run with a message, not a bare SIGBUS.
  base::exit_on_mapping_fault("Error: ");
  std::vector<std::string> args(argv, argv + argc);
  return cli::run_cli(args);
}
