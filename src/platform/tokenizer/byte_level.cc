// The byte-to-character table of byte-level BPE: printable Latin-1 bytes stand for themselves,
// the rest take the characters from U+0100 on, in byte order.
#include "platform/tokenizer/byte_level.h"

#include <array>

#include "platform/tokenizer/text.h"

namespace tok {
namespace {

struct Tables {
  std::array<char32_t, 256> char_of_byte{};
  std::array<std::string, 256> utf8_of_byte;
  std::array<int16_t, 512> byte_of_char{};

  Tables() {
    byte_of_char.fill(-1);
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      char_of_byte[b] = printable ? static_cast<char32_t>(b) : next++;
      append_char(utf8_of_byte[b], char_of_byte[b]);
      byte_of_char[char_of_byte[b]] = static_cast<int16_t>(b);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

void append_byte_level(std::string& out, std::string_view bytes) {
  const Tables& t = tables();
  for (char c : bytes) out += t.utf8_of_byte[static_cast<unsigned char>(c)];
}

std::optional<uint8_t> byte_of_char(char32_t cp) {
  if (cp >= 512) return std::nullopt;
  int16_t b = tables().byte_of_char[cp];
  if (b < 0) return std::nullopt;
  return static_cast<uint8_t>(b);
}

}  // namespace tok
