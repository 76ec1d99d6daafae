// The main sequence of the quenvale program, one step after another.
#include "bin/quenvale/run_cli.h"

#include <string_view>
#include <variant>

#include "bin/quenvale/cli_args.h"
#include "platform/base/console.h"
#include "quenvale/engine.h"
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

  // 4. The engine takes the only handle of the pool manager.
  auto engine = quenvale::InferenceEngine::create(options.gpu_index, std::move(pool_manager),
                                                  options.model_path, options.tokenizer_path);
  if (base::output_failed()) return output_failure_exit();
  if (!engine) {
    base::err_line("❌ Failed to initialize Quenvale: " + engine.error().message());
    base::err_line("   (Make sure you provided a valid model path via --model)");
    return 1;
  }

  // 5-6. Prompt and thinking lines.
  if (!say("💬 Prompt: " + options.prompt) || !say("🤖 Thinking...")) {
    return output_failure_exit();
  }

  // 7. One answer. A failure tears the engine down before the error line.
  auto answer = (*engine)->generate(options.prompt, options.max_tokens);
  if (!answer) {
    engine->reset();
    base::err_line("Error: " + answer.error().debug());
    return 1;
  }
  if (base::output_failed()) return output_failure_exit();

  // 8. The response block, then teardown.
  if (!say("") || !say("--- RESPONSE ---") || !say(*answer) || !say("----------------")) {
    return output_failure_exit();
  }
  engine->reset();
  return 0;
}

}  // namespace cli
