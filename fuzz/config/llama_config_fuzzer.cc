// Fuzzes LlamaConfig::from_json: any bytes give a config or a positioned, printable error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/llama_config.h"
#include "platform/base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = config::LlamaConfig::from_json(text);
  if (!read) {
    const std::string& message = read.error().message();
    if (read.error().kind() != base::ErrorKind::kJson) std::abort();
    if (message.find(" at line ") == std::string::npos) std::abort();
    if (!base::validate_utf8(message)) std::abort();
    return 0;
  }
  config::LlamaConfig copy = read->copy();
  if (copy.eos_token_id != read->eos_token_id) std::abort();
  config::ModelConfig model = std::move(copy).to_model_config();
  if (model.num_key_value_heads != read->num_key_value_heads.value_or(read->num_attention_heads)) {
    std::abort();
  }
  // Values kept as read stay printable (nesting is bounded, strings are valid UTF-8).
  if (read->eos_token_id && read->eos_token_id->dump().empty()) std::abort();
  return 0;
}
