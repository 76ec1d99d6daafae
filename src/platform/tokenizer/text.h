// Small UTF-8 helpers for text already known to be valid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tok {

// The code point starting at byte `i` of valid UTF-8 `text` and its byte length.
std::pair<char32_t, size_t> next_char(std::string_view text, size_t i);

// The byte length of the UTF-8 sequence that starts with lead byte `c` (1 for stray bytes).
inline size_t utf8_length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// Bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of `cp`.
void append_char(std::string& out, char32_t cp);

}  // namespace tok
