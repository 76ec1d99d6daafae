// The converter: the real stories260K checkpoint in every coding, and broken inputs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "model_files.h"
#include "platform/base/file.h"
#include "quant/lazy_weight.h"
#include "qvl_convert/convert.h"
#include "qvl_convert/safetensors.h"

namespace {

using qvl::Coding;

// The shipped model's source weights, kept beside its converted files.
std::string stories_dir() { return std::string(QV_SOURCE_DIR) + "/data/models/stories260K"; }

struct Converted {
  base::Status status;
  std::string out;
};

// Standard output is captured around the convert call alone and always read back, whether or not
// it succeeds.
Converted run_convert(const qvl::ConvertOptions& options) {
  testing::internal::CaptureStdout();
  base::Status status = qvl::convert(options);
  return {std::move(status), testing::internal::GetCapturedStdout()};
}

// Converts the checked-in source weights once per coding and compares each stored tensor, read
// back through LazyWeight, with the same source values decoded in that coding.
TEST(QvlConvertTest, Stories260KInEveryCoding) {
  const std::string dir = stories_dir();
  auto file = qvl::SafetensorsFile::open(dir + "/model.safetensors");
  ASSERT_TRUE(file) << file.error().message();
  auto config = config::LlamaConfig::from_json(*base::read_file_text(dir + "/config.json"));
  ASSERT_TRUE(config);
  qvl_testing::TempDir tmp;
  for (Coding coding : {Coding::kRaw, Coding::k8Bit, Coding::k4Bit, Coding::k2Bit}) {
    const std::string out =
        tmp.file(std::string("stories260K_") + qvl::coding_name(coding) + ".qvl");
    Converted c = run_convert({dir + "/model.safetensors", dir + "/config.json", out, coding});
    ASSERT_TRUE(c.status) << c.status.error().message();
    // Each written tensor is printed; the tied head with its [512, 64] shape must be among them.
    EXPECT_NE(c.out.find("📦 lm_head.weight [512, 64]"), std::string::npos);
    testing::internal::CaptureStdout();
    auto opened = quant::QuantModel::open(out);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened);
    auto model = std::make_shared<const quant::QuantModel>(std::move(*opened));
    // One index entry per source tensor, plus lm_head.weight, which the source does not hold.
    EXPECT_EQ(model->tensor_count(), file->tensors().size() + 1);
    auto check = [&](const std::string& name, const qvl::SafeTensor& source) {
      auto t = quant::LazyWeight(name, model, config->copy(), tensor::Device::cpu()).load();
      ASSERT_TRUE(t) << name << ": " << t.error().message();
      EXPECT_EQ(t->sizes(), tensor::Shape(source.shape.begin(), source.shape.end())) << name;
      // decoded_values gives the floats the coding turns the source into; memcmp over four bytes
      // per float makes the match bit for bit.
      auto want = qvl::decoded_values(coding, *file->f32_values(source));
      const std::vector<float> got = *t->to_vec_f32();
      ASSERT_EQ(got.size(), want->size());
      EXPECT_EQ(std::memcmp(got.data(), want->data(), got.size() * 4), 0) << name;
    };
    for (const qvl::SafeTensor& t : file->tensors()) check(t.name, t);
    // The head is checked against the embedding's values, since it is written from them.
    check("lm_head.weight", *file->find("model.embed_tokens.weight"));
  }
}

// A small checkpoint written by the test: entries with any dtype, shape and offsets.
struct Entry {
  std::string name;
  std::string dtype = "F32";
  std::vector<uint64_t> shape;
  // Written as raw four-byte floats whatever dtype says, so a changed dtype alters only the
  // header.
  std::vector<float> values;
  std::optional<std::pair<uint64_t, uint64_t>> offsets;  // default: where the values go
};

// Lays out an 8-byte header length, the JSON header, then each entry's values back to back;
// data_offsets count from the start of the data, so 12 floats first span [0, 48) and the next
// entry starts at 48.
std::string safetensors_bytes(const std::vector<Entry>& entries) {
  nlohmann::json header = nlohmann::json::object();
  header["__metadata__"] = {{"format", "pt"}};
  std::string data;
  for (const Entry& e : entries) {
    const uint64_t begin = data.size();
    data.append(reinterpret_cast<const char*>(e.values.data()), e.values.size() * 4);
    auto [b, end] = e.offsets.value_or(std::pair<uint64_t, uint64_t>{begin, data.size()});
    header[e.name] = {{"dtype", e.dtype}, {"shape", e.shape}, {"data_offsets", {b, end}}};
  }
  const std::string text = header.dump();
  std::string out(8, '\0');
  const uint64_t len = text.size();
  // The length is copied in the host's byte order, while safetensors reads it little-endian.
  std::memcpy(out.data(), &len, 8);
  return out + text + data;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Here the engine expects k_proj as [num_key_value_heads × hidden_size / num_attention_heads,
// hidden_size] = [1 × 4/2, 4] = [2, 4], and the tied head as the [3, 4] embedding.
const char* kConfig = R"({"hidden_size": 4, "intermediate_size": 6, "vocab_size": 3,
  "num_hidden_layers": 1, "num_attention_heads": 2, "num_key_value_heads": 1,
  "rms_norm_eps": 1e-5, "max_position_embeddings": 16, "tie_word_embeddings": true})";

// Three tensors: the embedding for tying, the norm for dtype, size and value faults, and k_proj
// for shape.
std::vector<Entry> good_entries() {
  return {
      {"model.embed_tokens.weight", "F32", {3, 4}, qvl_testing::random_values(12, 1)},
      {"model.norm.weight", "F32", {4}, {1, 1, 1, 1}},
      {"model.layers.0.self_attn.k_proj.weight", "F32", {2, 4}, qvl_testing::random_values(8, 2)}};
}

class QvlConvertErrorsTest : public testing::Test {
 protected:
  // Both inputs are rewritten on each call, so every case starts from its own checkpoint and
  // config.
  Converted convert(const std::string& checkpoint, Coding coding = Coding::k8Bit,
                    const std::string& config = kConfig) {
    write_file(dir_.file("model.safetensors"), checkpoint);
    write_file(dir_.file("config.json"), config);
    return run_convert(
        {dir_.file("model.safetensors"), dir_.file("config.json"), dir_.file("out.qvl"), coding});
  }
  // Nothing but the two inputs is left in the directory.
  size_t files() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++n;
    return n;
  }
  qvl_testing::TempDir dir_;
};

TEST_F(QvlConvertErrorsTest, TiedHeadIsACopyOfTheEmbedding) {
  Converted c = convert(safetensors_bytes(good_entries()));
  ASSERT_TRUE(c.status) << c.status.error().message();
  // The two inputs plus out.qvl.
  EXPECT_EQ(files(), 3u);
  quant::SharedModel model;
  {
    testing::internal::CaptureStdout();
    auto m = quant::QuantModel::open(dir_.file("out.qvl"));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(m);
    model = std::make_shared<const quant::QuantModel>(std::move(*m));
  }
  ASSERT_NE(model->find("lm_head.weight"), nullptr);
  // The head copies the 3 × 4 embedding: 12 elements.
  EXPECT_EQ(model->find("lm_head.weight")->numel, 12u);
  // The three source tensors plus the head.
  EXPECT_EQ(model->tensor_count(), 4u);
}

TEST_F(QvlConvertErrorsTest, BadInputsFailWithoutOutput) {
  auto with = [](auto change) {
    std::vector<Entry> e = good_entries();
    change(e);
    return safetensors_bytes(e);
  };
  const std::string good = safetensors_bytes(good_entries());
  std::string long_header = good;
  // Setting byte 5 to 1 adds 2^40 to the header length read little-endian, far past the file's
  // end.
  long_header[0] = '\x7f';
  long_header[5] = '\x01';
  struct Case {
    const char* what;
    std::string checkpoint;
    Coding coding;
    std::string config;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"short file", "1234", Coding::k8Bit, kConfig, "file too small for a safetensors header"},
      {"header past the end", long_header, Coding::k8Bit, kConfig, "runs past the end of the file"},
      {"header not JSON", std::string("\x03\0\0\0\0\0\0\0{x}", 11), Coding::k8Bit, kConfig,
       "header is not a JSON object"},
      {"BF16", with([](auto& e) { e[1].dtype = "BF16"; }), Coding::k8Bit, kConfig,
       "tensor model.norm.weight has dtype BF16; only F32 tensors can be converted"},
      {"offsets past the data", with([](auto& e) {
         // Offset 9999 lies past the 96 data bytes of the three entries' 24 floats.
         e[1].offsets = {{0, 9999}};
       }),
       Coding::k8Bit, kConfig, "data_offsets [0, 9999] lie outside"},
      {"size mismatch", with([](auto& e) { e[1].shape = {5}; }), Coding::k8Bit, kConfig,
       "16 data bytes for 5 F32 values"},
      {"shape the engine reads differently", with([](auto& e) {
         // Swapping the dimensions keeps 8 values and their byte count, so only the shape check
         // can catch it.
         e[2].shape = {4, 2};
       }),
       Coding::k8Bit, kConfig,
       "tensor model.layers.0.self_attn.k_proj.weight has shape [4, 2], but under this "
       "config.json the engine reads it as [2, 4]"},
      {"NaN cannot be quantised", with([](auto& e) { e[1].values[2] = NAN; }), Coding::k4Bit,
       kConfig, "tensor model.norm.weight: value nan at index 2 cannot be quantised (not finite)"},
      {"no embedding to tie", with([](auto& e) { e.erase(e.begin()); }), Coding::k8Bit, kConfig,
       "the checkpoint has neither lm_head.weight nor model.embed_tokens.weight"},
      {"bad config.json", good, Coding::k8Bit, "{\"hidden_size\": -1}", "config.json"},
  };
  for (const Case& c : cases) {
    Converted r = convert(c.checkpoint, c.coding, c.config);
    ASSERT_FALSE(r.status) << c.what;
    EXPECT_NE(r.status.error().message().find(c.message_part), std::string::npos)
        << c.what << ": " << r.status.error().message();
    // A failed conversion leaves no out.qvl beside the two inputs.
    EXPECT_EQ(files(), 2u) << c.what;
  }
  // Raw floats take any value.
  EXPECT_TRUE(convert(with([](auto& e) { e[1].values[2] = NAN; }), Coding::kRaw).status);
  // Only the named codings parse.
  EXPECT_FALSE(qvl::parse_coding("3bit"));
}

}  // namespace
