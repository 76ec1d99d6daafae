// The ICU-backed implementation of the Unicode queries; the only file that includes ICU.
#include "platform/unicode/unicode.h"

#include <algorithm>

#include <unicode/errorcode.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace unicode {

std::optional<std::pair<char32_t, size_t>> decode_utf8(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return std::pair{static_cast<char32_t>(c0), size_t{1}};
  size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    unsigned char ci = b(i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (ci < l || ci > h) return std::nullopt;
    cp = (cp << 6) | (ci & 0x3F);
  }
  return std::pair{cp, len};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

bool is_case_ignorable(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASE_IGNORABLE);
}

bool is_cased(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASED);
}

// The end of the piece that starts at `start`: `piece_bytes` on, moved back to the start of
// a character (a byte that is no continuation byte, so no sequence, valid or not, is split),
// or on past a run of continuation bytes when the piece holds nothing else.
size_t piece_end(std::string_view s, size_t start, size_t piece_bytes) {
  const size_t end = start + std::min(piece_bytes, s.size() - start);
  if (end == s.size()) return end;
  size_t back = end;
  while (back > start && is_continuation(s[back])) --back;
  if (back > start) return back;
  size_t on = end;
  while (on < s.size() && is_continuation(s[on])) ++on;
  return on;
}

// Final sigma looks past case-ignorable characters to the nearest other character on each
// side and asks whether it is cased. Invalid bytes read as U+FFFD, which is neither.
// Looking back from the end of `s`: that answer, or nothing when `s` holds only
// case-ignorable characters.
std::optional<bool> cased_before_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(s[start])) --start;
    auto d = decode_utf8(s.substr(start, end - start));
    if (!d || d->second != end - start) return false;
    if (!is_case_ignorable(d->first)) return is_cased(d->first);
    end = start;
  }
  return std::nullopt;
}

// Looking on from `from`: where that character starts (or the end of `s`) and the answer.
std::pair<size_t, bool> cased_from(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size();) {
    auto d = decode_utf8(s.substr(i));
    if (!d) return {i, false};
    if (!is_case_ignorable(d->first)) return {i, is_cased(d->first)};
    i += d->second;
  }
  return {s.size(), false};
}

// Appends the lower-case form of `piece` as it lowers inside its text: a cased letter ('a')
// stands in for a cased neighbour, so a capital sigma at either edge sees its true context.
void append_lower(std::string& out, std::string_view piece, bool cased_before, bool cased_after) {
  icu::UnicodeString text;
  if (cased_before) text.append(static_cast<UChar>(u'a'));
  text.append(icu::UnicodeString::fromUTF8(
      icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size()))));
  if (cased_after) text.append(static_cast<UChar>(u'a'));
  text.toLower(icu::Locale::getRoot());
  const int32_t start = cased_before ? 1 : 0;
  const int32_t end = text.length() - (cased_after ? 1 : 0);
  text.tempSubStringBetween(start, end).toUTF8String(out);
}

}  // namespace

namespace detail {

std::string to_lower_full_in_pieces(std::string_view utf8, size_t piece_bytes) {
  piece_bytes = std::max<size_t>(piece_bytes, 1);
  std::string out;
  if (utf8.size() <= piece_bytes) {
    append_lower(out, utf8, false, false);
    return out;
  }
  out.reserve(utf8.size());
  bool cased_before = false;  // nothing before the text counts as uncased
  std::pair<size_t, bool> after{0, false};
  for (size_t start = 0; start < utf8.size();) {
    const size_t end = piece_end(utf8, start, piece_bytes);
    // A run of case-ignorable characters is scanned once, however many pieces it spans.
    if (end > after.first || start == 0) after = cased_from(utf8, end);
    const std::string_view piece = utf8.substr(start, end - start);
    append_lower(out, piece, cased_before, after.second);
    if (auto last = cased_before_end(piece)) cased_before = *last;
    start = end;
  }
  return out;
}

}  // namespace detail

bool is_grapheme_extend(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
}

bool is_printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

std::string to_lower_full(std::string_view utf8) {
  return detail::to_lower_full_in_pieces(utf8, kLowerPieceBytes);
}

bool is_white_space(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool is_punctuation(char32_t cp) {
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_P_MASK) != 0;
}

bool is_numeric(char32_t cp) {
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_N_MASK) != 0;
}

bool is_alphanumeric(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) || is_numeric(cp);
}

bool is_other(char32_t cp) {
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_C_MASK) != 0;
}

bool is_mark(char32_t cp) {
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_M_MASK) != 0;
}

bool is_nonspacing_mark(char32_t cp) {
  return u_charType(static_cast<UChar32>(cp)) == U_NON_SPACING_MARK;
}

std::string to_lower_each(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    auto d = decode_utf8(utf8.substr(i));
    if (!d) {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    i += d->second;
    char32_t cp = d->first;
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
      continue;
    }
    icu::UnicodeString one(static_cast<UChar32>(cp));
    one.toLower(icu::Locale::getRoot());
    one.toUTF8String(out);
  }
  return out;
}

std::optional<std::string> normalize(std::string_view utf8, NormalForm form) {
  for (size_t i = 0; i < utf8.size();) {
    auto d = decode_utf8(utf8.substr(i));
    if (!d) return std::nullopt;
    i += d->second;
  }
  icu::ErrorCode status;
  const icu::Normalizer2* normalizer = nullptr;
  switch (form) {
    case NormalForm::kNfc: normalizer = icu::Normalizer2::getNFCInstance(status); break;
    case NormalForm::kNfd: normalizer = icu::Normalizer2::getNFDInstance(status); break;
    case NormalForm::kNfkc: normalizer = icu::Normalizer2::getNFKCInstance(status); break;
    case NormalForm::kNfkd: normalizer = icu::Normalizer2::getNFKDInstance(status); break;
  }
  if (status.isFailure() || normalizer == nullptr) return std::nullopt;
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  icu::UnicodeString result = normalizer->normalize(text, status);
  if (status.isFailure()) return std::nullopt;
  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace unicode
