// Entry of the quenvale program.
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "bin/quenvale/run_cli.h"
#include "platform/base/console.h"
#include "platform/base/mapping_guard.h"

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  // A model file cut short while mapped ends the run with a message, not a bare SIGBUS.
  base::exit_on_mapping_fault("Error: ");
  // The last resort: the engine turns failed allocations into error values, and nothing
  // else may end the run without its error line either.
  try {
    std::vector<std::string> args(argv, argv + argc);
    return cli::run_cli(args);
  } catch (const std::bad_alloc&) {
    base::err_line("Error: out of memory");
  } catch (const std::exception& e) {
    base::err_line(std::string("Error: ") + e.what());
  }
  return 1;
}
