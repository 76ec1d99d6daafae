// Unicode character properties, case mapping and normalisation (a narrow face over ICU).
// Thread-safe: every function is a pure query.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace unicode {

// Decodes the first UTF-8 sequence of `bytes`: (code point, byte length), or nothing when the
// bytes do not start with a well-formed sequence (overlong forms and surrogates included).
std::optional<std::pair<char32_t, size_t>> decode_utf8(std::string_view bytes);
// Appends the UTF-8 form of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// Combining marks and other characters with the Grapheme_Extend property.
bool is_grapheme_extend(char32_t cp);
// False for control, format, surrogate, private-use and unassigned characters, line and
// paragraph separators, and spaces other than U+0020.
bool is_printable(char32_t cp);

// The full Unicode lower-case mapping of a UTF-8 text (characters may grow, capital sigma
// becomes final sigma where Final_Sigma holds). Invalid UTF-8 sequences become U+FFFD.
// Texts of any length: long ones are lowered in pieces of kLowerPieceBytes, each carrying
// its neighbours' final-sigma context, with the one-piece result.
std::string to_lower_full(std::string_view utf8);
inline constexpr size_t kLowerPieceBytes = size_t{64} << 20;

// Character classes as the tokenizer description format defines them.
// White_Space property.
bool is_white_space(char32_t cp);
// General category P* (connector, dash, open, close, initial, final, other punctuation).
bool is_punctuation(char32_t cp);
// General category N* (decimal digit, letter number, other number).
bool is_numeric(char32_t cp);
// Alphabetic property or general category N*.
bool is_alphanumeric(char32_t cp);
// General category C* (control, format, surrogate, private use, unassigned).
bool is_other(char32_t cp);
// General category M* (non-spacing, spacing and enclosing marks).
bool is_mark(char32_t cp);
// General category Mn.
bool is_nonspacing_mark(char32_t cp);
// The full lower-case mapping of each character of a UTF-8 text taken on its own (no
// context: capital sigma always becomes small sigma). Invalid sequences become U+FFFD.
std::string to_lower_each(std::string_view utf8);

enum class NormalForm { kNfc, kNfd, kNfkc, kNfkd };
// The text in the given normal form, or nothing when the text is not valid UTF-8.
std::optional<std::string> normalize(std::string_view utf8, NormalForm form);

namespace detail {
// to_lower_full with pieces of about `piece_bytes` bytes (at least 1; cut only before a byte
// that is no UTF-8 continuation byte). The piece size never changes the result.
std::string to_lower_full_in_pieces(std::string_view utf8, size_t piece_bytes);
}  // namespace detail

}  // namespace unicode
