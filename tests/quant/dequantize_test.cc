// The block decoders against their one-value-at-a-time definition, the decoders of every
// kernel set this processor runs bit for bit, special scale and min values included.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kernels/kernel_set.h"
#include "quant/lazy_weight.h"
#include "support/kernel_sets.h"

namespace {

using kernels::BlockDecoder;

// The definitions as stated: code c gives (float(c) * scale) + min, two rounded operations.
// Of two NaN operands of the add, the product's NaN is the result.
float value(uint32_t c, float scale, float min) {
  const float product = static_cast<float>(c) * scale;
  if (std::isnan(product)) return product;
  return product + min;
}

std::vector<float> reference(int bits, const std::vector<uint8_t>& payload, size_t count,
                             float scale, float min) {
  std::vector<float> out;
  if (bits == 8) {
    for (size_t k = 0; k < std::min(payload.size(), count); ++k)
      out.push_back(value(payload[k], scale, min));
  } else if (bits == 4) {
    for (size_t l = 0; l < payload.size(); ++l) {
      if (2 * l < count) out.push_back(value(payload[l] & 15u, scale, min));
      if (2 * l + 1 < count) out.push_back(value(payload[l] >> 4, scale, min));
    }
  } else {
    size_t j = 0;
    for (size_t l = 0; l < payload.size() && j < count; ++l) {
      for (int shift = 0; shift < 8 && j < count; shift += 2, ++j) {
        out.push_back(value((payload[l] >> shift) & 3u, scale, min));
      }
    }
  }
  return out;
}

struct Variant {
  const char* name;
  int bits;
  BlockDecoder decode;
};

// The active set's decoders, by coding and through the public entry points.
std::vector<Variant> variants() {
  const kernels::KernelSet& set = kernels::active_set();
  return {
      {"2bit", 2, kernels::decoder_for_kind(set, 2)},
      {"4bit", 4, kernels::decoder_for_kind(set, 4)},
      {"8bit", 8, kernels::decoder_for_kind(set, 8)},
      {"2bit entry", 2, quant::dequantize_2bit},
      {"4bit entry", 4, quant::dequantize_4bit},
      {"8bit entry", 8, quant::dequantize_8bit},
  };
}

constexpr uint32_t kSentinel = 0x7fa5a5a5;  // a NaN no decoder produces from these inputs

// Runs a decoder into a buffer with sentinels after count and checks written bits and tail.
void expect_matches(const Variant& v, const std::vector<uint8_t>& payload, size_t count,
                    float scale, float min) {
  std::vector<float> out(count + 4, std::bit_cast<float>(kSentinel));
  v.decode(payload, std::span<float>(out.data(), count), scale, min);
  const std::vector<float> want = reference(v.bits, payload, count, scale, min);
  ASSERT_LE(want.size(), count);
  for (size_t k = 0; k < out.size(); ++k) {
    const uint32_t got = std::bit_cast<uint32_t>(out[k]);
    const uint32_t expected = k < want.size() ? std::bit_cast<uint32_t>(want[k]) : kSentinel;
    ASSERT_EQ(got, expected) << v.name << " position " << k << " of count " << count << ", payload "
                             << payload.size() << " bytes, scale " << scale << ", min " << min;
  }
}

class DequantizeTest : public kernel_sets::OnEachSet {};

TEST_P(DequantizeTest, StatedExamples) {
  struct Case {
    BlockDecoder decode;
    std::vector<uint8_t> payload;
    size_t count;
    std::vector<float> want;  // then the rest of the span untouched
  };
  for (const Case& c : std::vector<Case>{
           {quant::dequantize_2bit, {0xE4}, 4, {0, 1, 2, 3}},
           {quant::dequantize_2bit, {0xE4, 0x1B}, 6, {0, 1, 2, 3, 3, 2}},
           {quant::dequantize_4bit, {0x21, 0x43, 0x65}, 5, {1, 2, 3, 4, 5}},
           {quant::dequantize_4bit, {0xF0}, 8, {0, 15}},
           {quant::dequantize_8bit, {0, 255, 7}, 2, {0, 255}},
           {quant::dequantize_8bit, {}, 3, {}},
       }) {
    std::vector<float> out(c.count, -9.0f);
    c.decode(c.payload, out, 1.0f, 0.0f);
    for (size_t k = 0; k < c.count; ++k) {
      EXPECT_EQ(out[k], k < c.want.size() ? c.want[k] : -9.0f) << k;
    }
  }
  // Scale and min apply per code: 8-bit 100 codes into a 256 span write exactly 100.
  std::vector<uint8_t> payload(100);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  std::vector<float> out(256, -9.0f);
  quant::dequantize_8bit(payload, out, 0.5f, -1.0f);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[99], 48.5f);
  EXPECT_EQ(out[100], -9.0f);
}

TEST_P(DequantizeTest, EveryVariantMatchesTheDefinitionOnRandomInput) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> real(-4.0f, 4.0f);
  for (const Variant& v : variants()) {
    for (size_t len = 0; len <= 70; ++len) {
      std::vector<uint8_t> payload(len);
      for (uint8_t& b : payload) b = static_cast<uint8_t>(byte(gen));
      for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{15}, size_t{16}, size_t{17},
                           size_t{33}, len, len * 2 + 1, len * 4 - (len ? 1 : 0), size_t{256}}) {
        expect_matches(v, payload, std::min<size_t>(count, 256), real(gen), real(gen));
      }
    }
  }
}

TEST_P(DequantizeTest, EveryVariantMatchesTheDefinitionOnSpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float qnan = std::bit_cast<float>(0x7fc00001u);
  const float snan = std::bit_cast<float>(0x7f800123u);
  const float nnan = std::bit_cast<float>(0xffc0abcdu);
  const float denorm = std::numeric_limits<float>::denorm_min();
  const float big = std::numeric_limits<float>::max();
  const std::vector<float> specials = {0.0f, -0.0f,  1.0f,    -1.0f,  inf, -inf, qnan, snan,
                                       nnan, denorm, -denorm, 1e-38f, big, -big, 0.1f, 3.0e38f};
  std::vector<uint8_t> payload(64);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 37 + 11);
  for (const Variant& v : variants()) {
    for (float scale : specials) {
      for (float min : specials) expect_matches(v, payload, 256, scale, min);
    }
  }
}

QV_ON_EACH_KERNEL_SET(DequantizeTest);

// Without a test's choice the active set is the highest this processor runs; every kind
// byte but 4 and 8 takes the two-bit decoder.
TEST(KernelSetTest, TheHighestRunnableSetIsChosen) {
  const std::vector<const kernels::KernelSet*> runnable = kernels::testing::runnable_sets();
  ASSERT_FALSE(runnable.empty());
  EXPECT_STREQ(runnable.front()->name, "plain");
  RecordProperty("kernel_set", kernels::active_set().name);
  EXPECT_EQ(&kernels::active_set(), runnable.back());
  {
    kernels::testing::ScopedKernelSet plain(*runnable.front());
    EXPECT_EQ(&kernels::active_set(), runnable.front());
  }
  EXPECT_EQ(&kernels::active_set(), runnable.back());
  for (const kernels::KernelSet& set : kernels::kernel_sets()) {
    for (int kind : {1, 2, 3, 5, 255}) {
      EXPECT_EQ(kernels::decoder_for_kind(set, static_cast<uint8_t>(kind)),
                kernels::decoder_for_kind(set, 2));
    }
    EXPECT_NE(kernels::decoder_for_kind(set, 4), kernels::decoder_for_kind(set, 2));
  }
}

}  // namespace
