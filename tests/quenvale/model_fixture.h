// A small model file on disk made from named f32 values, opened as a shared model.
#pragma once

#include <string>

#include "config/llama_config.h"
#include "quant/quant_model.h"
#include "support/reference_model.h"

namespace quenvale_test {

// Writes `weights` as raw f32 tensors to a fresh file under the test's temporary
// directory and opens it. Fails the current test (and returns nullptr) when it cannot.
quant::SharedModel write_and_open(const reference::Weights& weights, const std::string& stem);

// The handle configuration matching reference sizes.
config::LlamaConfig llama_config(const reference::Sizes& sizes);

}  // namespace quenvale_test
