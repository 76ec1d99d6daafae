// The codings of the model file's tensors: the kind byte, the code width and the block
// layout, one table for the reader, the decoders, the kernels and the converter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kernels {

// A coded tensor is a chain of blocks of up to 256 values, each a 12-byte header {scale f32,
// min f32, payload_len u32} and then payload_len bytes of codes, lowest bits first. Value
// = float(code) * scale, rounded, + min, rounded. Raw tensors are one header (not
// consulted) and then their floats.
inline constexpr size_t kBlockValues = 256;
inline constexpr size_t kBlockHeaderBytes = 12;

struct Coding {
  uint8_t kind;           // the kind byte written in the tensor's record
  int bits;               // code width; 32 for raw floats
  std::string_view name;  // as the converter and the tests name it
};

// Raw first; every other row a coding with its own block decoder and kernels.
inline constexpr std::array<Coding, 4> kCodings{{
    {.kind = 0, .bits = 32, .name = "raw"},
    {.kind = 2, .bits = 2, .name = "2bit"},
    {.kind = 4, .bits = 4, .name = "4bit"},
    {.kind = 8, .bits = 8, .name = "8bit"},
}};
inline constexpr size_t kRawCoding = 0;
// The coding the reader takes for a kind byte no row names.
inline constexpr size_t kOtherKindsCoding = 1;

// The row of a kind byte as the reader takes it: the row naming it, else two-bit codes.
constexpr size_t coding_index(uint8_t kind) {
  for (size_t i = 0; i < kCodings.size(); ++i) {
    if (kCodings[i].kind == kind) return i;
  }
  return kOtherKindsCoding;
}

constexpr const Coding& coding_of_kind(uint8_t kind) {
  return kCodings[coding_index(kind)];
}

// The row of a code width (2, 4, 8 or 32); a width no row has gives the two-bit row.
constexpr size_t coding_index_of_bits(int bits) {
  for (size_t i = 0; i < kCodings.size(); ++i) {
    if (kCodings[i].bits == bits) return i;
  }
  return kOtherKindsCoding;
}

// Codes in one payload byte of a coded tensor (bits 2, 4 or 8).
constexpr size_t codes_per_byte(int bits) {
  return 8 / static_cast<size_t>(bits);
}

// Payload bytes a block of `values` codes of width `bits` needs (the last byte padded).
constexpr size_t payload_bytes(int bits, size_t values) {
  return (values + codes_per_byte(bits) - 1) / codes_per_byte(bits);
}

}  // namespace kernels
