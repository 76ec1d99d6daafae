// The main sequence of the quenvale program, one step after another.
#include "bin/quenvale/run_cli.h"

#include <string_view>
#include <variant>

#include "bin/quenvale/cli_args.h"
#include "platform/base/console.h"
#include "quibe/pool_manager.h"

namespace cli {
namespace {

// Ends the run when standard output could not take a line (closed pipe, full device).
int output_failure_exit() {
  base::err_line("Error: cannot write to standard output: " + base::output_failure());
  return 1;
}

// Prints one progress line; false once standard output has failed.
bool say(std::string_view line) {
  base::out_line(line);
  return !base::output_failed();
}

}  // namespace

int run_cli(std::span<const std::string> args) {
  // 1. Arguments: all valid UTF-8, options settled, prompt found.
  if (auto valid = check_utf8_arguments(args); !valid) {
    base::err_line("Error: " + valid.error().message());
    return 1;
  }
  ParsedCli parsed = parse_cli(args);
  if (std::holds_alternative<ShowUsage>(parsed)) {
    base::err_text(usage_text());
    return 1;
  }
  CliOptions options = std::get<CliOptions>(std::move(parsed));

  // 2. The pool manager with the two default pools, "Local" (Cpu, 32.0) then
  //    "DualRTX3060" (Gpu, 24.0); its only handle goes to the engine in step 4.
  std::shared_ptr<quibe::PoolManager> pool_manager = quibe::PoolManager::create();
  quibe::register_default_pools(*pool_manager);

  // 3. Start-up line.
  if (!say("🧠 Quenvale waking up...")) return output_failure_exit();

  // 4. Engine construction (on failure: the two start-up failure lines, status 1).
  // 5-6. "💬 Prompt: " + options.prompt, then "🤖 Thinking...".
  // 7. One generate call with options.prompt and options.max_tokens.
  // 8. Empty line, "--- RESPONSE ---", the answer, sixteen hyphens; engine torn down.
  // After every step that prints: if (base::output_failed()) return output_failure_exit();
  (void)options;
  (void)pool_manager;
  return 0;
}

}  // namespace cli
