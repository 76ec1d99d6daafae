// Tokenizer repository rules and hub downloads.
#include "quenvale/hub_source.h"

#include "platform/base/console.h"

namespace quenvale {

// This repository is used whenever the model path matches none of the rules.
std::string default_tokenizer_repo() {
  return "TinyLlama/TinyLlama-1.1B-Chat-v1.0";
}

std::string select_tokenizer_repo(std::string_view model_path) {
  auto has = [&](std::string_view word) { return model_path.find(word) != std::string_view::npos; };
  // Matches are case-sensitive substrings, checked in order. A path containing both "qwen" and
  // "llama3" therefore gets the Qwen tokenizer.
  if (has("qwen") || has("dellmora")) {
    base::out_line("📝 Loading Qwen tokenizer...");
    return "Qwen/Qwen2.5-7B-Instruct";
  }
  if (has("llama3") || has("llama-3")) {
    base::out_line("📝 Loading Llama 3 tokenizer...");
    return "meta-llama/Llama-3.2-1B";
  }
  base::out_line("📝 Loading TinyLlama tokenizer (default)...");
  return default_tokenizer_repo();
}

base::Result<HubFiles> HubFiles::create() {
  // An error from building the client is returned before any HubFiles exists.
  TRY_ASSIGN(hub::Client client, hub::Client::create());
  return HubFiles(std::move(client));
}

base::Result<std::string> HubFiles::get(const std::string& repo_id, std::string_view file_name) {
  // Every request uses the model repository kind at revision "main".
  return client_.repo(repo_id, hub::RepoKind::kModel, "main").get(file_name);
}

}  // namespace quenvale
