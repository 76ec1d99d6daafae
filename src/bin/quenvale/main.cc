// Entry of the quenvale program.
#include <string>
#include <vector>

#include "bin/quenvale/run_cli.h"
#include "platform/base/console.h"

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  std::vector<std::string> args(argv, argv + argc);
  return cli::run_cli(args);
}
