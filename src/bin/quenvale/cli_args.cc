// Option lookup, counts, the prompt scan and the usage text of the quenvale command.
#include "bin/quenvale/cli_args.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "platform/base/utf8.h"

namespace cli {

// The returned view points into the matching string inside `args`, so it stays valid only as long
// as the caller's argument strings do. With a repeated option, the value after its first
// occurrence wins.
std::optional<std::string_view> option_value(std::span<const std::string> args,
                                             std::string_view option) {
  auto found = std::find(args.begin(), args.end(), option);
  if (found == args.end() || found + 1 == args.end()) return std::nullopt;
  return std::string_view(*(found + 1));
}

std::optional<uint64_t> parse_count(std::string_view text) {
  // Only one "+" is removed before the digit check, so "+12" gives 12 while "++1" and a lone "+"
  // give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t value = 0;
  // Every byte is a digit by now, so from_chars fails only on overflow, e.g.
  // "18446744073709551616".
  auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (status != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool begins_with_dashes(std::string_view arg) {
  return arg.starts_with("--");
}

std::optional<size_t> find_prompt(std::span<const std::string> args) {
  if (args.size() < 2) return std::nullopt;
  size_t i = args.size() - 1;
  // `i` is unsigned; the early returns before each decrement keep it from wrapping below 1.
  while (i >= 1) {
    if (begins_with_dashes(args[i])) {
      // An option: it and the argument before it are passed over.
      if (i < 3) return std::nullopt;
      i -= 2;
      continue;
    }
    // The search covers the whole list. With {prog, "--model", "x", "x"} the last "x" first occurs
    // at index 2, right after "--model". It is taken as a value, and so is index 2; then "--model"
    // at index 1 ends the scan with none.
    size_t first = static_cast<size_t>(std::find(args.begin(), args.end(), args[i]) - args.begin());
    if (first != 0 && begins_with_dashes(args[first - 1])) {
      // Its first occurrence is an option's value.
      if (i < 2) return std::nullopt;
      --i;
      continue;
    }
    return i;
  }
  return std::nullopt;
}

ParsedCli parse_cli(std::span<const std::string> args) {
  if (args.size() < 2) return ShowUsage{};
  std::optional<size_t> prompt = find_prompt(args);
  if (!prompt) return ShowUsage{};

  CliOptions options;
  options.prompt = args[*prompt];
  if (auto v = option_value(args, "--max-tokens")) {
    // A present but unparseable value also gives 50, the same as an absent option.
    options.max_tokens = parse_count(*v).value_or(kDefaultMaxTokens);
  }
  // An unparseable GPU index leaves `gpu_index` empty, indistinguishable from an absent option.
  if (auto v = option_value(args, "--gpu")) options.gpu_index = parse_count(*v);
  if (auto v = option_value(args, "--model")) options.model_path = std::string(*v);
  if (auto v = option_value(args, "--tokenizer")) options.tokenizer_path = std::string(*v);
  return options;
}

// The view refers to a string literal, so it stays valid for the whole run.
std::string_view usage_text() {
  // Descriptions begin in the 24th column.
  return "🦙 Quenvale CLI - Native .qvl inference\n"
         "\n"
         "Usage: quenvale --model <path.qvl> [options] \"<prompt>\"\n"
         "\n"
         "Options:\n"
         "  --model <path>       Path to .qvl model file\n"
         "  --gpu <index>        GPU index (default: 0)\n"
         "  --max-tokens <n>     Max tokens to generate (default: 50)\n"
         "  --tokenizer <path>   Path to tokenizer (optional)\n"
         "\n"
         "Example:\n"
         "  quenvale --model /srv/dellmora/models/dellmora-32b.qvl --gpu 0 \"Hoi!\"\n";
}

// Positions count from 0 with the program name at 0, so the message names the index into `args`.
base::Status check_utf8_arguments(std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (auto valid = base::validate_utf8(args[i]); !valid) {
      return base::fail_message(
          fmt::format("argument {} is not valid UTF-8: {}", i, valid.error().message()));
    }
  }
  return {};
}

}  // namespace cli
