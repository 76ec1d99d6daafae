// Built-in model-size presets, chosen by words in the model path.
#pragma once

#include <optional>
#include <string_view>

#include "config/llama_config.h"

namespace quenvale {

// Tests the preset rows in order; within a row its words in order, each as a case-sensitive
// substring of the whole path. The first matching row prints its line and gives its
// configuration; no match prints nothing and gives nothing.
std::optional<config::ModelConfig> select_model_preset(std::string_view model_path);

}  // namespace quenvale
