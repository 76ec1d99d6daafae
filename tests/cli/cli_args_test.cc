// Option lookup, counts and the prompt scan of the quenvale command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/quenvale/cli_args.h"

namespace {

using cli::CliOptions;
using cli::ShowUsage;

// The argument list after the program's name.
cli::ParsedCli parse(std::vector<std::string> after_name) {
  // parse_cli expects the full argument list, name included, so the helper puts a name in front
  // and each case lists only what follows it.
  after_name.insert(after_name.begin(), "quenvale");
  return cli::parse_cli(after_name);
}

// The defaults here match what the parser gives when an option is absent or its value is refused:
// 50 tokens and no gpu, model or tokenizer.
CliOptions options(std::string prompt, uint64_t max_tokens = 50,
                   std::optional<uint64_t> gpu = std::nullopt,
                   std::optional<std::string> model = std::nullopt,
                   std::optional<std::string> tokenizer = std::nullopt) {
  // CliOptions is built by position, so this order must follow its declaration, which puts the
  // prompt last even though the helper takes it first.
  return CliOptions{max_tokens, gpu, std::move(model), std::move(tokenizer), std::move(prompt)};
}

void expect_parsed(const std::vector<std::string>& args, const cli::ParsedCli& want) {
  std::string shown;
  // Each argument is shown in brackets so that empty strings and leading spaces stay visible in a
  // failure's trace.
  for (const std::string& a : args) shown += "[" + a + "] ";
  SCOPED_TRACE(shown);
  cli::ParsedCli got = parse(args);
  // Comparing the variant's index first keeps std::get below from throwing when one side is usage
  // (index 1) and the other is options.
  ASSERT_EQ(got.index(), want.index()) << (got.index() == 1 ? "got usage" : "got options");
  // Only options carry fields; two usage results match once their index matches.
  if (const auto* w = std::get_if<CliOptions>(&want)) {
    const auto& g = std::get<CliOptions>(got);
    EXPECT_EQ(g.prompt, w->prompt);
    EXPECT_EQ(g.max_tokens, w->max_tokens);
    EXPECT_EQ(g.gpu_index, w->gpu_index);
    EXPECT_EQ(g.model_path, w->model_path);
    EXPECT_EQ(g.tokenizer_path, w->tokenizer_path);
  }
}

TEST(CliArgsTest, ArgumentListsToOptionsOrUsage) {
  struct Case {
    std::vector<std::string> args;
    cli::ParsedCli want;
  };
  // The prompt is the last argument. The result is usage when nothing follows the name, or when
  // that last argument is also the word found after some option, even when that option's value was
  // refused. A --max-tokens or --gpu value that does not parse as an unsigned number is dropped,
  // and its default is kept.
  for (const Case& c : std::vector<Case>{
           {{}, ShowUsage{}},
           {{"hello"}, options("hello")},
           {{"--max-tokens", "+7", "hi"}, options("hi", 7)},
           {{"--max-tokens", "007", "hi"}, options("hi", 7)},
           {{"--max-tokens", "0", "hi"}, options("hi", 0)},
           {{"--max-tokens", "18446744073709551615", "hi"}, options("hi", 18446744073709551615u)},
           {{"--max-tokens", "-5", "hi"}, options("hi")},
           {{"--max-tokens", "1.5", "hi"}, options("hi")},
           {{"--max-tokens", "", "hi"}, options("hi")},
           {{"--max-tokens", "99999999999999999999", "hi"}, options("hi")},
           {{"--max-tokens", "18446744073709551616", "hi"}, options("hi")},
           {{"--max-tokens", "+", "hi"}, options("hi")},
           {{"--max-tokens", "++7", "hi"}, options("hi")},
           {{"--max-tokens", " 7", "hi"}, options("hi")},
           {{"--gpu", "1", "--gpu", "2", "hi"}, options("hi", 50, 1)},
           {{"--gpu", "x", "hi"}, options("hi")},
           {{"--gpu"}, ShowUsage{}},
           {{"--model", "m.qvl", "--gpu", "0", "hi"}, options("hi", 50, 0, "m.qvl")},
           {{"hi2", "--model", "m.qvl", "hi"}, options("hi", 50, std::nullopt, "m.qvl")},
           {{"hi", "--gpu", "0"}, ShowUsage{}},
           {{"--model", "x", "x"}, ShowUsage{}},
           {{"--model", "--gpu", "x", "hi"}, options("hi", 50, std::nullopt, "--gpu")},
           {{"--model", "--gpu", "hi"}, ShowUsage{}},
           {{"--tokenizer", "t.json", "multi\nline prompt"},
            options("multi\nline prompt", 50, std::nullopt, std::nullopt, "t.json")},
           // A prompt that repeats an option's value is that value, never the prompt.
           {{"--model", "same", "other", "same"}, options("other", 50, std::nullopt, "same")},
           // The program's own name is searched for options but is never the prompt...
           {{"quenvale"}, options("quenvale")},
           // ...and an option last in the list has no value.
           {{"hi", "--model"}, ShowUsage{}},
           {{"--", "x", "hi"}, options("hi")},
           {{"-", "hi"}, options("hi")},
           {{"hi", "-"}, options("-")},
           // No "=" form: "--max-tokens=5" is an unknown option, and "hi" after it its value.
           {{"--max-tokens=5", "hi"}, ShowUsage{}},
           {{"--max-tokens=5", "x", "hi"}, options("hi")},
       }) {
    // As the table shows, a number may carry one leading plus and leading zeros, up to
    // 18446744073709551615. Whitespace, a second sign, a fraction, a minus, an empty string or
    // anything above that maximum is refused.
    expect_parsed(c.args, c.want);
  }
}

// An empty argv and one holding only the name both give usage. Through parse, the name alone would
// instead become ["quenvale", "quenvale"], whose prompt is "quenvale".
TEST(CliArgsTest, TooFewArgumentsIsUsage) {
  EXPECT_EQ(cli::parse_cli(std::vector<std::string>{}).index(), 1u);
  EXPECT_EQ(cli::parse_cli(std::vector<std::string>{"quenvale"}).index(), 1u);
}

// Lookup returns the word after the first match, so the later --gpu 4 is ignored, and it gives
// nullopt when the match has nothing after it.
TEST(CliArgsTest, OptionLookupIsWholeListFirstMatch) {
  std::vector<std::string> args = {"--gpu", "3", "--gpu", "4"};  // the name is searched too
  EXPECT_EQ(cli::option_value(args, "--gpu"), "3");
  EXPECT_EQ(cli::option_value(args, "--model"), std::nullopt);
  EXPECT_EQ(cli::option_value(std::vector<std::string>{"q", "--gpu"}, "--gpu"), std::nullopt);
}

// The usage text must end with the example line, and each option must start a line indented by two
// spaces and be followed by a space.
TEST(CliArgsTest, UsageTextColumns) {
  std::string_view text = cli::usage_text();
  ASSERT_TRUE(text.ends_with("\"Hoi!\"\n"));
  for (std::string_view option : {"--model", "--gpu", "--max-tokens", "--tokenizer"}) {
    size_t at = text.find(std::string("\n  ") + std::string(option) + " ");
    ASSERT_NE(at, std::string_view::npos) << option;
    // at points at the newline before the option, so the line starts at at + 1 and its length runs
    // up to the next newline, minus that newline.
    std::string_view line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    // Column 24 (index 23) starts the description; column 23 is a space.
    EXPECT_EQ(line[22], ' ') << line;
    EXPECT_NE(line[23], ' ') << line;
  }
}

TEST(CliArgsTest, InvalidUtf8ArgumentsAreNamed) {
  EXPECT_TRUE(cli::check_utf8_arguments(std::vector<std::string>{"quenvale", "h\xC3\xA9"}));
  // Arguments are counted by argv position with the name as 0, so the third entry is argument 2.
  // The validator's own message follows a colon, and index 1 is the position within that argument.
  auto bad = cli::check_utf8_arguments(std::vector<std::string>{"quenvale", "--model", "a\xFF"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "argument 2 is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1");
}

}  // namespace
