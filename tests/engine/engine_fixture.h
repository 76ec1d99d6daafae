// Fixture models on disk for engine and command-line tests: a random model written with the
// .qvl writer, a matching config.json beside it, and the shipped tokenizer.
#pragma once

#include <string>
#include <vector>

#include "process.h"
#include "support/qvl_writer.h"

namespace engine_testing {

// The tokenizer that ships with the project's model (512 pieces).
std::string shipped_tokenizer_path();
// The shipped model's files.
std::string shipped_model_path();
std::string shipped_model_dir();
// The built quenvale program.
std::string quenvale_binary();

// The config.json text of a fixture model of these sizes.
std::string config_json_for(const qvl_testing::ModelSizes& sizes);

// Writes dir/name (a random model) and dir/config.json. Returns the model path.
std::string write_fixture_model(const qvl_testing::TempDir& dir, const std::string& name,
                                const qvl_testing::ModelSizes& sizes, qvl::Coding coding,
                                uint32_t seed);

// The run of quenvale with the arguments (after the program name) and environment changes,
// for a test to adjust before run_process.
ProcessSpec quenvale_spec(const std::vector<std::string>& args,
                          std::vector<std::pair<std::string, std::optional<std::string>>> env = {});

// Runs quenvale with the arguments (after the program name) and environment changes.
ProcessResult run_quenvale(const std::vector<std::string>& args,
                           std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                           const std::string& cwd = "");

// True in the AddressSanitizer build, whose programs cannot run under an address-space limit
// (the sanitizer reserves terabytes of shadow memory) and die rather than throw when memory
// runs out.
constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
    __has_feature(address_sanitizer);
#else
    false;
#endif

// Splits output into lines (the last line break ends the last line).
std::vector<std::string> lines_of(const std::string& text);

}  // namespace engine_testing
