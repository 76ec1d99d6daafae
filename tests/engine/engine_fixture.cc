// Fixture models and program runs for the engine tests.
#include "engine_fixture.h"

#include <fmt/format.h>

#include <fstream>

namespace engine_testing {

std::string shipped_model_dir() {
  // QV_SOURCE_DIR and QV_QUENVALE_BINARY are macros set by the build, so these paths do not depend
  // on the test's working directory.
  return std::string(QV_SOURCE_DIR) + "/data/models/stories260K";
}
std::string shipped_tokenizer_path() {
  return shipped_model_dir() + "/tokenizer.json";
}
std::string shipped_model_path() {
  return shipped_model_dir() + "/stories260K.qvl";
}
std::string quenvale_binary() {
  return QV_QUENVALE_BINARY;
}

std::string config_json_for(const qvl_testing::ModelSizes& sizes) {
  return qvl_testing::config_json(sizes);
}

std::string write_fixture_model(const qvl_testing::TempDir& dir, const std::string& name,
                                const qvl_testing::ModelSizes& sizes, qvl::Coding coding,
                                uint32_t seed) {
  std::string path = dir.file(name);
  // An empty path means the model could not be written, and callers check for it. The config.json
  // name is fixed, so a second fixture in the same directory overwrites the first one's
  // configuration.
  if (!qvl_testing::random_model(sizes, coding, seed).write(path)) return {};
  std::ofstream(dir.file("config.json")) << config_json_for(sizes);
  return path;
}

ProcessSpec quenvale_spec(const std::vector<std::string>& args,
                          std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  ProcessSpec spec;
  spec.argv.push_back(quenvale_binary());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // No test reaches the outside network: the hub is offline unless a test serves one.
  spec.env = {{"HF_HUB_OFFLINE", "1"}, {"CUDA_VISIBLE_DEVICES", std::nullopt}};
  for (auto& e : env) spec.env.push_back(std::move(e));
  return spec;
}

ProcessResult run_quenvale(const std::vector<std::string>& args,
                           std::vector<std::pair<std::string, std::optional<std::string>>> env,
                           const std::string& cwd) {
  ProcessSpec spec = quenvale_spec(args, std::move(env));
  spec.cwd = cwd;
  return run_process(spec);
}

// Because the loop stops when start reaches the end, a final line break adds no empty line:
// "a\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"}, and "" gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace engine_testing
