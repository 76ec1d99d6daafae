// Engine construction in its eight steps, and teardown.
#include "quenvale/engine.h"

#include <cstdlib>
#include <exception>
#include <new>

#include <fmt/format.h>

#include "config/usable_values.h"
#include "platform/base/console.h"
#include "platform/base/file.h"
#include "platform/base/utf8.h"
#include "quenvale/config_source.h"
#include "quenvale/hub_source.h"

namespace quenvale {
namespace {

constexpr std::string_view kAuditActor = "quenvale-cli";

// Echoes CUDA_VISIBLE_DEVICES when it is set and valid UTF-8.
void report_visible_devices() {
  const char* value = std::getenv("CUDA_VISIBLE_DEVICES");
  if (value == nullptr || !base::validate_utf8(value)) return;
  std::string_view text = value;
  size_t parts = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t comma = text.find(',', start);
    size_t end = comma == std::string_view::npos ? text.size() : comma;
    if (end > start) ++parts;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  base::out_line(fmt::format("📌 CUDA_VISIBLE_DEVICES={}{}", text,
                             parts < 2 ? " - Single GPU mode" : " - Multi-GPU available"));
}

// The device step: a GPU index is asked of the tensor library, which has none; the CPU
// is used either way.
tensor::Device choose_device(std::optional<uint64_t> gpu_index) {
  if (!gpu_index) {
    base::out_line("ℹ️ No GPU index specified, using CPU");
    return tensor::Device::cpu();
  }
  auto gpu = tensor::Device::cuda(*gpu_index);
  if (gpu) return *gpu;
  base::out_line(fmt::format("⚠️ CUDA device {} failed: {}, falling back to CPU", *gpu_index,
                             gpu.error().message()));
  return tensor::Device::cpu();
}

// Reading or parsing a tokenizer description fails with the underlying message.
base::Result<tok::Tokenizer> tokenizer_from_file(const std::string& path) {
  auto text = base::read_file_text(path);
  if (!text) return base::fail_message(text.error().message());
  auto tokenizer = tok::Tokenizer::from_json(*text);
  if (!tokenizer) return base::fail_message(tokenizer.error().message());
  return std::move(*tokenizer);
}

// Runs `step`, turning an exception out of it (an allocation that failed, above all) into an
// error value: "out of memory while <doing>".
template <class Step>
auto guarded(std::string_view doing, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return base::fail_message(fmt::format("out of memory while {}", doing));
  } catch (const std::exception& e) {
    return base::fail_message(fmt::format("failure while {}: {}", doing, e.what()));
  }
}

}  // namespace

base::Result<tok::Tokenizer> load_tokenizer(const std::optional<std::string>& tokenizer_path,
                                            const std::optional<std::string>& model_path) {
  if (tokenizer_path) return tokenizer_from_file(*tokenizer_path);
  TRY_ASSIGN(HubFiles hub, HubFiles::create());
  std::string repo = select_tokenizer_repo(model_path.value_or(""));
  TRY_ASSIGN(std::string local, hub.get(repo, "tokenizer.json"));
  return tokenizer_from_file(local);
}

base::Result<std::unique_ptr<InferenceEngine>> InferenceEngine::create(
    std::optional<uint64_t> gpu_index, std::shared_ptr<quibe::PoolManager> pool_manager,
    std::optional<std::string> model_path, std::optional<std::string> tokenizer_path) {
  return guarded("starting the engine", [&] {
    return build(gpu_index, std::move(pool_manager), std::move(model_path),
                 std::move(tokenizer_path));
  });
}

base::Result<std::string> InferenceEngine::generate(std::string_view prompt, uint64_t max_tokens) {
  return guarded("generating", [&] { return answer(prompt, max_tokens); });
}

base::Result<std::unique_ptr<InferenceEngine>> InferenceEngine::build(
    std::optional<uint64_t> gpu_index, std::shared_ptr<quibe::PoolManager> pool_manager,
    std::optional<std::string> model_path, std::optional<std::string> tokenizer_path) {
  // 1. Resource kind.
  if (gpu_index) report_visible_devices();
  quibe::ResourceType kind = gpu_index ? quibe::ResourceType::gpu() : quibe::ResourceType::cpu();

  // 2. Allocation; a refusal is no failure.
  std::optional<quibe::AllocationId> allocation_id;
  if (auto granted = pool_manager->allocate(quibe::make_engine_request(kind))) {
    allocation_id = *granted;
  }

  // 3. Device, 4. tokenizer, 5. configuration and model file. Values that could only give
  // numbers that are not numbers end here, before the model file is opened.
  tensor::Device device = choose_device(gpu_index);
  TRY_ASSIGN(tok::Tokenizer tokenizer, load_tokenizer(tokenizer_path, model_path));
  TRY_ASSIGN(ResolvedModel resolved, resolve_model_config(model_path));
  TRY(config::check_usable_values(resolved.config));
  TRY_ASSIGN(quant::QuantModel opened, quant::QuantModel::open(resolved.model_path));
  auto model = std::make_shared<const quant::QuantModel>(std::move(opened));

  // 6. Weight handles (nothing is read from the file here).
  config::LlamaConfig handle_config = handle_config_from(resolved.config);
  TRY_ASSIGN(std::vector<LayerWeights> layers, build_layer_weights(handle_config, model));
  auto weight = [&](std::string name) {
    return quant::LazyWeight(std::move(name), model, handle_config.copy(), tensor::Device::cpu());
  };
  quant::LazyWeight embed_tokens = weight("model.embed_tokens.weight");
  LazyRmsNorm final_norm{weight("model.norm.weight"), resolved.config.rms_norm_eps};
  quant::LazyWeight lm_head = weight("lm_head.weight");

  // 7. Turbo.
  std::optional<turbo::TurboState> turbo_state;
  TRY_ASSIGN(std::optional<turbo::TurboConfig> turbo_config,
             select_turbo_config(resolved.config, gpu_index.has_value()));
  if (turbo_config) turbo_state = turbo::TurboState::create(*turbo_config);

  // 8. The record.
  return std::unique_ptr<InferenceEngine>(new InferenceEngine(Parts{
      .config = std::move(resolved.config),
      .tokenizer = std::move(tokenizer),
      .embed_tokens = std::move(embed_tokens),
      .layers = std::move(layers),
      .final_norm = std::move(final_norm),
      .lm_head = std::move(lm_head),
      .model = std::move(model),
      .turbo = std::move(turbo_state),
      .pool_manager = std::move(pool_manager),
      .allocation_id = allocation_id,
      .device = device,
  }));
}

InferenceEngine::InferenceEngine(Parts parts)
    : pool_manager_(std::move(parts.pool_manager)),
      actor_(kAuditActor),
      target_(kAuditActor),
      turbo_(std::move(parts.turbo)),
      model_(std::move(parts.model)),
      lm_head_(std::move(parts.lm_head)),
      final_norm_(std::move(parts.final_norm)),
      layers_(std::move(parts.layers)),
      embed_tokens_(std::move(parts.embed_tokens)),
      tokenizer_(std::move(parts.tokenizer)),
      config_(std::move(parts.config)),
      allocation_id_(parts.allocation_id),
      device_(parts.device) {}

InferenceEngine::~InferenceEngine() {
  // The allocation goes back first, while the pool manager is still held; the result is
  // ignored. The members then go in the reverse of their declaration order.
  if (allocation_id_ && pool_manager_) (void)pool_manager_->release(*allocation_id_);
}

}  // namespace quenvale
