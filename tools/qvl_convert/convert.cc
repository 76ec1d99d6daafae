// The conversion: plan (check every tensor first), then stream records into the output.
#include "qvl_convert/convert.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "config/llama_config.h"
#include "platform/base/console.h"
#include "platform/base/file.h"
#include "platform/tensor/tensor.h"
#include "quant/lazy_weight.h"
#include "qvl_convert/output_file.h"
#include "qvl_convert/safetensors.h"

namespace qvl {
namespace {

// When the checkpoint has no kHead tensor, plan() writes kHead from this tensor's values.
constexpr const char* kEmbed = "model.embed_tokens.weight";
constexpr const char* kHead = "lm_head.weight";

// One record to write: its name and the checkpoint tensor its values come from.
struct Planned {
  // The record's name; it differs from source->name only for the lm_head copy of the embeddings.
  std::string name;
  // Points into the SafetensorsFile's tensor list, so the file must outlive every Planned that
  // refers to it.
  const SafeTensor* source;
};

std::string shape_text(const std::vector<uint64_t>& shape) {
  return tensor::shape_string(tensor::Shape(shape.begin(), shape.end()));
}

// The engine reads `name` with the shape its name rule gives; the checkpoint must agree.
base::Status check_shape(const std::string& name, const SafeTensor& t,
                         const config::LlamaConfig& config) {
  // The dtype is checked before the shape, so a non-F32 tensor fails on its dtype even when its
  // shape is also wrong.
  if (t.dtype != "F32") {
    return base::fail_message(
        fmt::format("tensor {} has dtype {}; only F32 tensors can be converted", t.name, t.dtype));
  }
  TRY_ASSIGN(const tensor::Shape derived, quant::tensor_shape_for_name(name, config));
  // A derived shape of {0} marks a name the engine does not read; such a tensor is accepted with a
  // warning, whatever its shape.
  if (derived == tensor::Shape{0}) {
    base::out_line(
        fmt::format("⚠️ {} is not a tensor the engine reads; written as it is", name));
    return {};
  }
  // Shapes are compared dimension by dimension, so the same sizes in a different order also fail.
  if (derived != tensor::Shape(t.shape.begin(), t.shape.end())) {
    return base::fail_message(
        fmt::format("tensor {} has shape {}, but under this config.json the engine reads it as {}",
                    name, shape_text(t.shape), tensor::shape_string(derived)));
  }
  return {};
}

// Every tensor is checked before anything is written, so a bad checkpoint fails before the output
// file exists; the first failing tensor ends the plan.
base::Result<std::vector<Planned>> plan(const SafetensorsFile& file,
                                        const config::LlamaConfig& config) {
  std::vector<Planned> out;
  for (const SafeTensor& t : file.tensors()) {
    TRY(check_shape(t.name, t, config));
    out.push_back({t.name, &t});
  }
  if (file.find(kHead) == nullptr) {
    const SafeTensor* embed = file.find(kEmbed);
    if (embed == nullptr) {
      return base::fail_message(fmt::format("the checkpoint has neither {} nor {}", kHead, kEmbed));
    }
    if (!config.tie_word_embeddings) {
      base::out_line(
          fmt::format("⚠️ config.json does not tie the embeddings, yet there is no {}", kHead));
    }
    // The embedding is checked under the lm_head name, because the engine reads the copy with that
    // name's shape rule.
    TRY(check_shape(kHead, *embed, config));
    out.push_back({kHead, embed});
  }
  // The file header stores the record count as a 32-bit value, which the cast in convert() relies
  // on.
  if (out.size() > std::numeric_limits<uint32_t>::max()) {
    return base::fail_message("too many tensors for one model file");
  }
  return out;
}

}  // namespace

base::Result<Coding> parse_coding(std::string_view text) {
  if (text == "raw") return Coding::kRaw;
  if (text == "8bit" || text == "8") return Coding::k8Bit;
  if (text == "4bit" || text == "4") return Coding::k4Bit;
  if (text == "2bit" || text == "2") return Coding::k2Bit;
  return base::fail_message(
      fmt::format("unknown coding \"{}\" (use raw, 8bit, 4bit or 2bit)", text));
}

base::Status convert(const ConvertOptions& options) {
  // The checkpoint and config are both read and checked, and the plan is made, before the output
  // file is created.
  TRY_ASSIGN(const SafetensorsFile file, SafetensorsFile::open(options.safetensors_path));
  auto text = base::read_file_text(options.config_path);
  if (!text) return base::fail(text.error().with_context(options.config_path));
  auto config = config::LlamaConfig::from_json(*text);
  if (!config) return base::fail(config.error().with_context(options.config_path));
  TRY_ASSIGN(const std::vector<Planned> records, plan(file, *config));

  TRY_ASSIGN(OutputFile out, OutputFile::create(options.output_path));
  std::string bytes;
  // The header carries the record count up front; the records are then streamed after it in plan
  // order.
  append_file_header(bytes, static_cast<uint32_t>(records.size()));
  TRY(out.write(bytes));
  uint64_t total = bytes.size();
  for (const Planned& r : records) {
    // Values are loaded one tensor at a time and the byte buffer is reused, so at most one
    // tensor's values and encoding are held at once.
    TRY_ASSIGN(const std::vector<float> values, file.f32_values(*r.source));
    bytes.clear();
    TRY(append_tensor(bytes, r.name, options.coding, values));
    TRY(out.write(bytes));
    total += bytes.size();
    base::out_line(fmt::format(
        "📦 {} {} {}: {} bytes{}", r.name, shape_text(r.source->shape), coding_name(options.coding),
        bytes.size(), r.name == r.source->name ? "" : " (copy of " + r.source->name + ")"));
  }
  // Until commit the output is a temporary file; any failing TRY above returns early, and out's
  // destructor removes that file.
  TRY(out.commit());
  base::out_line(fmt::format("✅ Wrote {} tensors ({}) to {}: {} bytes", records.size(),
                             coding_name(options.coding), options.output_path, total));
  return {};
}

}  // namespace qvl
