// Conversion of a safetensors checkpoint and its config.json into a .qvl model file.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "qvl_convert/qvl_format.h"

namespace qvl {

struct ConvertOptions {
  std::string safetensors_path;
  std::string config_path;
  std::string output_path;
  Coding coding = Coding::k8Bit;
};

// Writes every tensor of the checkpoint in `coding`, and lm_head.weight as a copy of
// model.embed_tokens.weight when the checkpoint has none (tied embeddings). Every tensor the
// engine reads must have exactly the shape its name gives under the configuration. Prints a
// line per tensor. The output appears whole or not at all. Errors name the file or tensor:
// unreadable inputs, a dtype other than F32, a shape the engine would read differently,
// values that cannot be quantised (not finite), the OS error of writing.
base::Status convert(const ConvertOptions& options);

// "raw", "8bit", "4bit", "2bit" (or "8", "4", "2").
base::Result<Coding> parse_coding(std::string_view text);

}  // namespace qvl
