// UTF-8 validation: the error length is that of the invalid sequence at the first bad index.
#include "platform/base/utf8.h"

#include <fmt/format.h>
#include <optional>

namespace base {
namespace {

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Checks the sequence starting at i. Returns nothing when valid (and advances i), else the
// error length, 0 meaning that the text ended inside the sequence.
std::optional<size_t> check_sequence(std::string_view s, size_t& i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char first = at(i);
  if (first < 0x80) {
    ++i;
    return std::nullopt;
  }
  size_t width = first >= 0xC2 && first <= 0xDF   ? 2
                 : first >= 0xE0 && first <= 0xEF ? 3
                 : first >= 0xF0 && first <= 0xF4 ? 4
                                                  : 0;
  if (width == 0) return 1;
  if (i + 1 >= s.size()) return 0;
  unsigned char second = at(i + 1);
  unsigned char lo = 0x80, hi = 0xBF;
  if (first == 0xE0) lo = 0xA0;
  if (first == 0xED) hi = 0x9F;
  if (first == 0xF0) lo = 0x90;
  if (first == 0xF4) hi = 0x8F;
  if (second < lo || second > hi) return 1;
  for (size_t k = 2; k < width; ++k) {
    if (i + k >= s.size()) return 0;
    if (!is_continuation(at(i + k))) return k;
  }
  i += width;
  return std::nullopt;
}

}  // namespace

Status validate_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t start = i;
    if (auto bad = check_sequence(bytes, i)) {
      if (*bad == 0) {
        return fail(Error::of(ErrorKind::kUtf8,
                              fmt::format("incomplete utf-8 byte sequence from index {}", start)));
      }
      return fail(
          Error::of(ErrorKind::kUtf8,
                    fmt::format("invalid utf-8 sequence of {} bytes from index {}", *bad, start)));
    }
  }
  return {};
}

}  // namespace base
