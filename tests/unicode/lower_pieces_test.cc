// Full lower-casing in pieces: every piece size gives the one-piece result, final sigma and
// multi-byte characters at the cuts included.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unicode/unicode.h"

namespace {

using unicode::detail::to_lower_full_in_pieces;

// Compares every piece size from 1 to past the text's length with the one-piece result.
void expect_every_piece_size_agrees(const std::string& text) {
  const std::string whole = to_lower_full_in_pieces(text, text.size() + 1);
  for (size_t piece = 1; piece <= text.size() + 1; ++piece) {
    ASSERT_EQ(to_lower_full_in_pieces(text, piece), whole) << "piece size " << piece;
  }
}

struct LowerCase {
  std::string text;
  std::string lowered;
};

TEST(LowerInPieces, TrickyTextsAtEveryPieceSize) {
  const LowerCase cases[] = {
      // Final sigma: at the end of a word, before case-ignorable characters and a space,
      // but not before case-ignorable characters and a letter; never without a letter before.
      {"ΟΔΟΣ ΟΔΟΣ", "οδος οδος"},
      {"ΑΣ''''Α", "ασ''''α"},
      {"ΑΣ''''", "ας''''"},
      {"Α''''Σ ", "α''''ς "},
      {"'''Σ'''", "'''σ'''"},
      {"Σ", "σ"},
      {"ΑΣ\xCC\x81\xCC\x81Β", "ασ\xCC\x81\xCC\x81β"},  // combining acute accents are ignorable
      {"ΑΣ\xCC\x81\xCC\x81.", "ας\xCC\x81\xCC\x81."},
      {"ΑΣ1Σ", "ας1σ"},
      // Expanding and multi-byte mappings: dotted capital I grows to i and a combining dot,
      // Deseret capitals are four bytes, the Kelvin sign becomes k.
      {"İİ İ", "i\xCC\x87i\xCC\x87 i\xCC\x87"},
      {"\xF0\x90\x90\x80\xF0\x90\x90\x81Σ", "\xF0\x90\x90\xA8\xF0\x90\x90\xA9ς"},
      {"KELVIN", "kelvin"},
      // Invalid bytes become U+FFFD, one per maximal ill-formed part, never split by a cut.
      {"A\xE2\x82Σ", "a\xEF\xBF\xBDσ"},
      {"AΣ\xE2\x82", "aς\xEF\xBF\xBD"},
      {"\x80\x80\x80\x80\x80Σ", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDσ"},
      {"A\xF0\x9F\x98Σ", "a\xEF\xBF\xBDσ"},
  };
  for (const LowerCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unicode::to_lower_full(c.text), c.lowered);
    expect_every_piece_size_agrees(c.text);
  }
}

// Random texts of sigmas, letters, ignorable marks, spaces, expanding and four-byte letters
// and invalid bytes: every piece size agrees with one piece.
TEST(LowerInPieces, RandomTextsAgreeWithOnePiece) {
  // Letters, a digit and a space; case-ignorable characters; an expanding letter, a
  // four-byte letter and the Kelvin sign; invalid bytes.
  std::vector<std::string> parts;
  const std::string_view spelled =
      "Σ σ Ω A a 1 _ ' . \xCC\x81 \xC2\xAD İ \xF0\x90\x90\x80 \xE2\x84\xAA \x80 \xE2\x82 "
      "\xF0\x9F\x98";
  for (size_t at = 0; at <= spelled.size();) {
    const size_t gap = std::min(spelled.find(' ', at), spelled.size());
    parts.emplace_back(spelled.substr(at, gap - at));
    if (parts.back() == "_") parts.back() = " ";
    at = gap + 1;
  }
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<size_t> pick(0, parts.size() - 1);
  std::uniform_int_distribution<size_t> length(1, 24);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (size_t n = length(rng); n > 0; --n) text += parts[pick(rng)];
    SCOPED_TRACE(testing::Message() << "round " << round);
    expect_every_piece_size_agrees(text);
  }
}

TEST(LowerInPieces, EmptyAndShortTexts) {
  EXPECT_EQ(to_lower_full_in_pieces("", 1), "");
  EXPECT_EQ(to_lower_full_in_pieces("ABC", 0), "abc");  // a zero piece size counts as one
  EXPECT_EQ(to_lower_full_in_pieces("ΑΣ", 1), "ας");
}

}  // namespace
