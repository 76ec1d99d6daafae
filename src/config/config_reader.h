// The strict config.json reader behind LlamaConfig::from_json: an event handler on the
// JSON library's streaming parser that judges every key and value as it arrives.
#pragma once

#include <string_view>

#include "config/llama_config.h"
#include "platform/base/error.h"

namespace config {

// Nesting deeper than this many arrays/objects is refused, so that values kept as read
// (eos_token_id) can be copied, compared and printed without deep recursion.
inline constexpr size_t kMaxJsonDepth = 128;

// Reads the whole document. Errors are kJson errors ending in "at line L column C", the
// place where reading stopped (line 1-based, column = bytes read on that line).
base::Result<LlamaConfig> read_llama_config(std::string_view text);

}  // namespace config
