// The configuration source order: preset, local config.json, model hub.
#include "quenvale/config_source.h"

#include "platform/base/console.h"
#include "platform/base/file.h"
#include "quenvale/hub_source.h"
#include "quenvale/presets.h"

namespace quenvale {
namespace {

// The path without its last component, or nothing for the empty path and a root.
// A bare file name has the empty parent.
std::optional<std::string_view> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are stripped first, so "", "/" and "///" all end here as nullopt.
  if (path.empty() || path == "/") return std::nullopt;
  size_t slash = path.rfind('/');
  // A bare file name such as "model.qvl" returns an empty parent, not nullopt, so
  // config_path_for's "." fallback does not apply and the result is plain "config.json".
  if (slash == std::string_view::npos) return std::string_view{};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // A path directly under the root, such as "/m.qvl", leaves an empty parent and returns "/";
  // "a//m.qvl" gives "a".
  return parent.empty() ? std::string_view{"/"} : parent;
}

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  // This avoids a doubled slash when dir is "/", giving "/config.json".
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

bool has_qvl_suffix(std::string_view path) {
  return path.ends_with(".qvl");
}

}  // namespace

std::string config_path_for(std::string_view model_path) {
  // For example, "models/x.qvl" gives "models/config.json" and "/" gives "./config.json".
  return join(parent_of(model_path).value_or("."), "config.json");
}

base::Result<config::ModelConfig> read_model_config_file(const std::string& path) {
  TRY_ASSIGN(std::string text, base::read_file_text(path));
  TRY_ASSIGN(config::LlamaConfig llama, config::LlamaConfig::from_json(text));
  return std::move(llama).to_model_config();
}

base::Result<config::ModelConfig> fetch_default_config() {
  TRY_ASSIGN(HubFiles hub, HubFiles::create());
  TRY_ASSIGN(std::string path, hub.get(default_tokenizer_repo(), "config.json"));
  return read_model_config_file(path);
}

base::Result<ResolvedModel> resolve_model_config(const std::optional<std::string>& model_path) {
  if (!model_path) {
    // The hub configuration is fetched before the default file's existence is checked, so a hub
    // error is reported ahead of "No model found".
    TRY_ASSIGN(config::ModelConfig cfg, fetch_default_config());
    if (!base::path_exists(std::string(kDefaultModelPath))) {
      return base::fail_message("No model found. Please provide --model <path.qvl>");
    }
    return ResolvedModel{std::move(cfg), std::string(kDefaultModelPath)};
  }
  const std::string& path = *model_path;
  std::string config_path = config_path_for(path);
  // A matching preset skips both the local config.json and the hub.
  std::optional<config::ModelConfig> cfg = select_model_preset(path);
  if (!cfg) {
    if (base::path_exists(config_path)) {
      base::out_line("📜 Found local config: " + config_path);
      TRY_ASSIGN(cfg, read_model_config_file(config_path));
    } else {
      base::out_line("🐑 Falling back to TinyLlama default config.");
      TRY_ASSIGN(cfg, fetch_default_config());
    }
  }
  // The suffix is checked only after a configuration is obtained, so a non-.qvl path can still
  // print a source line or reach the hub before failing.
  if (!has_qvl_suffix(path)) return base::fail_message("Ghost Model requires .qvl file");
  return ResolvedModel{std::move(*cfg), path};
}

}  // namespace quenvale
