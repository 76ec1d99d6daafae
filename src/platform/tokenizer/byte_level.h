// The byte-level alphabet: every byte shown as one printable character, and back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tok {

// The pattern that splits text into words before byte-level BPE (contractions, letters,
// numbers, other symbols, each with one optional leading space, and runs of spaces).
inline constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Appends the byte-level characters of every byte of `bytes` to `out`.
void append_byte_level(std::string& out, std::string_view bytes);

// The byte that a byte-level character stands for, or nothing for other characters.
std::optional<uint8_t> byte_of_char(char32_t cp);

}  // namespace tok
