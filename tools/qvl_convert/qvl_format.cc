// Encoding of .qvl headers, records and blocks, and the min/range block quantiser.
#include "qvl_convert/qvl_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace qvl {
namespace {

// append_le copies in-memory bytes, which match the file's little-endian order only on a
// little-endian host.
static_assert(std::endian::native == std::endian::little, "the file format is little-endian");

template <class T>
void append_le(std::string& out, T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.append(bytes, sizeof(T));
}

// Example with 2 bits and values {1, 2, 4}: top 3, min 1, range 3, scale 1, codes 0, 1, 3. values
// is never empty here, because quantize only passes subspans holding at least one value.
QuantBlock quantize_block(std::span<const float> values, int bits) {
  QuantBlock block;
  auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  // top is the largest code: 3, 15 or 255 for 2, 4 or 8 bits, so every code fits in a byte.
  const uint32_t top = (1u << bits) - 1;
  block.min = *lo;
  // The range in double: hi - lo can exceed the float range, the range over the codes cannot.
  const double range = static_cast<double>(*hi) - static_cast<double>(*lo);
  block.scale = static_cast<float>(range / top);
  block.codes.reserve(values.size());
  for (float v : values) {
    uint32_t code = 0;
    // A constant block has scale 0 and every code 0, so it decodes to min exactly.
    if (block.scale > 0.0f) {
      double steps = std::nearbyint((static_cast<double>(v) - block.min) / block.scale);
      // Once scale is rounded to float, rounding to nearest can step just outside 0..top, so steps
      // is clamped before the cast.
      code = static_cast<uint32_t>(std::clamp(steps, 0.0, static_cast<double>(top)));
    }
    block.codes.push_back(static_cast<uint8_t>(code));
  }
  return block;
}

}  // namespace

int coding_bits(Coding coding) {
  // The enumerator value is the kind byte, used directly as the row of the coding table.
  return kernels::coding_of_kind(static_cast<uint8_t>(coding)).bits;
}

const char* coding_name(Coding coding) {
  return kernels::coding_of_kind(static_cast<uint8_t>(coding)).name.data();  // a literal
}

base::Result<std::vector<QuantBlock>> quantize(std::span<const float> values, Coding coding) {
  if (coding == Coding::kRaw) return base::fail_message("raw values are not quantised");
  // Every value is checked before any block is built, so one non-finite value fails the whole
  // tensor.
  for (size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      return base::fail_message(
          fmt::format("value {} at index {} cannot be quantised (not finite)", values[i], i));
    }
  }
  std::vector<QuantBlock> blocks;
  // Ceiling division: 600 values give 3 blocks, of 256, 256 and 88 values.
  blocks.reserve((values.size() + kBlockValues - 1) / kBlockValues);
  for (size_t start = 0; start < values.size(); start += kBlockValues) {
    size_t n = std::min(kBlockValues, values.size() - start);
    blocks.push_back(quantize_block(values.subspan(start, n), coding_bits(coding)));
  }
  return blocks;
}

std::vector<uint8_t> pack_codes(std::span<const uint8_t> codes, int bits) {
  // per_byte is 4, 2 or 1 for 2, 4 or 8 bits.
  const size_t per_byte = 8 / static_cast<size_t>(bits);
  std::vector<uint8_t> payload((codes.size() + per_byte - 1) / per_byte, 0);
  for (size_t i = 0; i < codes.size(); ++i) {
    // Code i goes into byte i / per_byte at bit (i % per_byte) * bits; with 4 bits, codes 5 then 9
    // pack into the byte 0x95.
    payload[i / per_byte] |= static_cast<uint8_t>(codes[i] << ((i % per_byte) * bits));
  }
  return payload;
}

void append_u8(std::string& out, uint8_t v) {
  out.push_back(static_cast<char>(v));
}
void append_u32(std::string& out, uint32_t v) {
  append_le(out, v);
}
void append_f32(std::string& out, float v) {
  append_le(out, v);
}

void append_file_header(std::string& out, uint32_t tensor_count, std::string_view magic,
                        uint32_t reserved) {
  char m[4] = {0, 0, 0, 0};
  // A magic shorter than four bytes keeps zero padding; a longer one is cut to four.
  std::memcpy(m, magic.data(), std::min<size_t>(magic.size(), 4));
  out.append(m, 4);
  append_u32(out, reserved);
  append_u32(out, tensor_count);
}

void append_record_head(std::string& out, std::string_view name, uint8_t kind, uint32_t num_blocks,
                        uint32_t numel) {
  append_u32(out, static_cast<uint32_t>(name.size()));
  out.append(name);
  append_u8(out, kind);
  append_u32(out, num_blocks);
  append_u32(out, numel);
}

void append_block_header(std::string& out, float scale, float min, uint32_t payload_len) {
  append_f32(out, scale);
  append_f32(out, min);
  append_u32(out, payload_len);
}

void append_block(std::string& out, float scale, float min, std::span<const uint8_t> payload) {
  append_block_header(out, scale, min, static_cast<uint32_t>(payload.size()));
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
}

base::Status append_tensor(std::string& out, std::string_view name, Coding coding,
                           std::span<const float> values) {
  // A raw tensor's payload_len counts bytes, so it holds a quarter as many values.
  const size_t limit = std::numeric_limits<uint32_t>::max() / (coding == Coding::kRaw ? 4 : 1);
  if (values.size() > limit) {
    return base::fail_message(fmt::format("tensor {} has {} values, more than a {} tensor can hold",
                                          name, values.size(), coding_name(coding)));
  }
  const auto numel = static_cast<uint32_t>(values.size());
  if (coding == Coding::kRaw) {
    append_record_head(out, name, 0, 1, numel);
    // The payload is the floats' in-memory bytes, which are little-endian by the static_assert
    // above.
    append_block_header(out, 0.0f, 0.0f, numel * 4);
    out.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    return {};
  }
  auto blocks = quantize(values, coding);
  // The tensor name is added to quantize()'s error, for example when a value is not finite.
  if (!blocks) return base::fail(blocks.error().with_context(fmt::format("tensor {}", name)));
  append_record_head(out, name, static_cast<uint8_t>(coding), static_cast<uint32_t>(blocks->size()),
                     numel);
  for (const QuantBlock& b : *blocks) {
    // Each block is packed on its own, so padding can only appear in the last byte of a short
    // final block.
    append_block(out, b.scale, b.min, pack_codes(b.codes, coding_bits(coding)));
  }
  return {};
}

base::Result<std::vector<float>> decoded_values(Coding coding, std::span<const float> values) {
  if (coding == Coding::kRaw) return std::vector<float>(values.begin(), values.end());
  TRY_ASSIGN(std::vector<QuantBlock> blocks, quantize(values, coding));
  std::vector<float> out;
  out.reserve(values.size());
  for (const QuantBlock& b : blocks) {
    for (uint8_t c : b.codes) {
      // The product is rounded to float before min is added, giving float(code) * scale + min as
      // two separate float steps.
      float product = static_cast<float>(c) * b.scale;
      out.push_back(product + b.min);
    }
  }
  return out;
}

}  // namespace qvl
