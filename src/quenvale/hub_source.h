// The model-hub repositories the engine takes its tokenizer and default configuration from.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/hub/hub.h"

namespace quenvale {

// "TinyLlama/TinyLlama-1.1B-Chat-v1.0": the default tokenizer and configuration repository.
std::string default_tokenizer_repo();

// The tokenizer repository for a model path ("qwen"/"dellmora", "llama3"/"llama-3", else the
// default); prints the tokenizer line of the chosen rule.
std::string select_tokenizer_repo(std::string_view model_path);

// A model-hub client with its default settings, for repositories of kind model at "main".
class HubFiles {
 public:
  // Errors: the hub client's (for example no home directory for the cache).
  static base::Result<HubFiles> create();
  // The local path of the cached file, downloaded on a miss. Errors: the hub client's.
  base::Result<std::string> get(const std::string& repo_id, std::string_view file_name);

 private:
  explicit HubFiles(hub::Client client) : client_(std::move(client)) {}
  hub::Client client_;
};

}  // namespace quenvale
