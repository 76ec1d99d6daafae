// The command line's pure pieces: option lookup, number parsing, finding the prompt, the
// usage text and the UTF-8 check of the arguments. No output, no process state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/error.h"

namespace cli {

inline constexpr uint64_t kDefaultMaxTokens = 50;

// What one run was asked for.
struct CliOptions {
  uint64_t max_tokens = kDefaultMaxTokens;
  std::optional<uint64_t> gpu_index;
  std::optional<std::string> model_path;
  std::optional<std::string> tokenizer_path;
  std::string prompt;
};

// The call is incomplete: print the usage text and end with status 1.
struct ShowUsage {
  bool operator==(const ShowUsage&) const = default;
};

using ParsedCli = std::variant<CliOptions, ShowUsage>;

// Settles the options and the prompt from the whole argument list (program name first).
// Fewer than two arguments, or no prompt among them, gives ShowUsage. Invalid option values
// fall back silently (max_tokens 50, no GPU index).
ParsedCli parse_cli(std::span<const std::string> args);

// The argument after the first argument equal to `option` (the program name included in the
// search); none when the option is absent or is the last argument.
std::optional<std::string_view> option_value(std::span<const std::string> args,
                                             std::string_view option);

// A decimal count: one optional leading "+", then only digits, within 64 bits. Anything else
// (empty, "-", spaces, a decimal point, overflow) is none.
std::optional<uint64_t> parse_count(std::string_view text);

// True for an argument of at least two characters whose first two are hyphens.
bool begins_with_dashes(std::string_view arg);

// The index of the prompt among args[1..]: scanning backward from the last argument, an
// argument that begins with "--" is passed over together with the one before it, and an
// argument whose first occurrence directly follows such an argument counts as an option's
// value. None when no argument qualifies.
std::optional<size_t> find_prompt(std::span<const std::string> args);

// The usage text, every line ending in a line break, for standard error.
std::string_view usage_text();

// Succeeds when every argument (program name included) is valid UTF-8; otherwise a message
// naming the argument's position and where its bytes go wrong.
base::Status check_utf8_arguments(std::span<const std::string> args);

}  // namespace cli
