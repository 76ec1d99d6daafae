// Where the model configuration comes from: a preset, config.json beside the model file, or
// the default repository's config.json on the model hub; and which model file is opened.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/llama_config.h"
#include "platform/base/error.h"

namespace quenvale {

// Used when no --model is given and this file exists.
inline constexpr std::string_view kDefaultModelPath = "data/pluxo/models/tinyllama_q4.qvl";

struct ResolvedModel {
  config::ModelConfig config;
  std::string model_path;
};

// The configuration and the model file to open. Prints the line of the source it chose.
// Errors: the hub client's, the file read's or the JSON reader's error, unchanged;
// "Ghost Model requires .qvl file"; "No model found. Please provide --model <path.qvl>".
base::Result<ResolvedModel> resolve_model_config(const std::optional<std::string>& model_path);

// config.json in the model path's parent directory ("./config.json" when there is none).
std::string config_path_for(std::string_view model_path);

// Reads a config.json file, parses it strictly and converts it.
base::Result<config::ModelConfig> read_model_config_file(const std::string& path);

// The default repository's config.json through the model-hub client.
base::Result<config::ModelConfig> fetch_default_config();

}  // namespace quenvale
