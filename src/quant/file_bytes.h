// Little-endian field reads from the mapped model file. Callers check bounds first.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace quant {

static_assert(std::endian::native == std::endian::little, "the model file is little-endian");

inline uint32_t read_u32(std::span<const std::byte> file, uint64_t offset) {
  uint32_t v;
  std::memcpy(&v, file.data() + offset, sizeof v);
  return v;
}

inline float read_f32(std::span<const std::byte> file, uint64_t offset) {
  float v;
  std::memcpy(&v, file.data() + offset, sizeof v);
  return v;
}

inline uint8_t read_u8(std::span<const std::byte> file, uint64_t offset) {
  return static_cast<uint8_t>(file[offset]);
}

}  // namespace quant
