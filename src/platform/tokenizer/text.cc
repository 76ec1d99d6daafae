// UTF-8 iteration and lossy decoding on top of the Unicode layer.
#include "platform/tokenizer/text.h"

#include "platform/unicode/unicode.h"

namespace tok {

// Expects i < text.size(). ASCII is returned directly; otherwise up to four bytes are decoded. An
// invalid sequence yields U+FFFD with a length of one, so the caller resumes at the next byte.
std::pair<char32_t, size_t> next_char(std::string_view text, size_t i) {
  auto c0 = static_cast<unsigned char>(text[i]);
  if (c0 < 0x80) return {c0, 1};
  auto d = unicode::decode_utf8(text.substr(i, 4));
  if (!d) return {0xFFFD, 1};
  return *d;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    auto d = unicode::decode_utf8(bytes.substr(i, 4));
    if (!d) return false;
    i += d->second;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (size_t i = 0; i < bytes.size();) {
    if (b(i) < 0x80) {
      out += bytes[i++];
      continue;
    }
    if (auto d = unicode::decode_utf8(bytes.substr(i, 4))) {
      out.append(bytes.substr(i, d->second));
      i += d->second;
      continue;
    }
    // Skip the longest prefix of a well-formed sequence that starts here (at least one byte).
    unsigned char c0 = b(i);
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // The second-byte limits follow the UTF-8 rules: E0 and F0 exclude overlong forms, ED excludes
    // surrogates, and F4 caps at U+10FFFF. C0, C1, F5–FF and stray continuation bytes keep len 0
    // and skip one byte.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
      len = 2;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
      len = 3;
      if (c0 == 0xE0) lo = 0xA0;
      if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
      len = 4;
      if (c0 == 0xF0) lo = 0x90;
      if (c0 == 0xF4) hi = 0x8F;
    }
    size_t skip = 1;
    // Stops at the end of the bytes, so a truncated E2 82 followed by 'A' becomes one U+FFFD for
    // both bytes, then 'A'.
    for (size_t k = 1; k < len && i + k < bytes.size(); ++k) {
      unsigned char c = b(i + k);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++skip;
    }
    unicode::append_utf8(out, 0xFFFD);
    i += skip;
  }
  return out;
}

void append_char(std::string& out, char32_t cp) {
  unicode::append_utf8(out, cp);
}

}  // namespace tok
