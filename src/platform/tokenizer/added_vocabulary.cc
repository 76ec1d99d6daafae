// Matching added tokens in the input, leftmost-longest, with their whole-word and
// whitespace-stripping options.
#include "platform/tokenizer/added_vocabulary.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/tokenizer/text.h"
#include "platform/unicode/unicode.h"

namespace tok {
namespace {

// Counts as part of a word for the whole-word check: underscore, two further code points listed by
// value, any alphanumeric character and any combining mark.
bool is_word_char(char32_t c) {
  return c == U'_' || c == 0x200C || c == 0x200D || unicode::is_alphanumeric(c) ||
         unicode::is_mark(c);
}

// The code point ending at byte `end` of valid UTF-8 `text` and its start.
std::pair<char32_t, size_t> char_before(std::string_view text, size_t end) {
  // Needs end > 0; steps back over continuation bytes (10xxxxxx) to the lead byte. For a two-byte
  // character at bytes 0 and 1 with end = 2, start goes 1 → 0, and the character decoded at byte 0
  // is returned with start 0.
  size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return {next_char(text, start).first, start};
}

// Every error names the entry as "added_tokens[index]". "special" is read before "normalized"
// because it sets that field's default: a special token is matched in the raw input unless the
// entry says otherwise.
base::Result<AddedToken> token_from_json(const Json& j, size_t index) {
  std::string where = fmt::format("added_tokens[{}]", index);
  if (!j.is_object()) return base::fail(error(fmt::format("{}: expected an object", where)));
  AddedToken t;
  const Json* id = find_field(j, "id");
  if (!id) return base::fail(error(fmt::format("{}: missing field \"id\"", where)));
  TRY_ASSIGN(t.id, id_value(*id, where));
  TRY_ASSIGN(t.content, string_field(j, "content", where));
  TRY_ASSIGN(t.single_word, bool_field(j, "single_word", false, where));
  TRY_ASSIGN(t.lstrip, bool_field(j, "lstrip", false, where));
  TRY_ASSIGN(t.rstrip, bool_field(j, "rstrip", false, where));
  TRY_ASSIGN(t.special, bool_field(j, "special", false, where));
  TRY_ASSIGN(t.normalized, bool_field(j, "normalized", !t.special, where));
  return t;
}

}  // namespace

base::Result<AddedVocabulary> AddedVocabulary::from_json(const Json* list,
                                                         const Normalizer* normalizer) {
  AddedVocabulary v;
  if (!list) return v;
  if (!list->is_array()) return base::fail(error("field \"added_tokens\" must be an array"));
  for (size_t i = 0; i < list->size(); ++i) {
    TRY_ASSIGN(AddedToken t, token_from_json((*list)[i], i));
    // Empty contents are skipped. So is any repeat of a content already seen, which means the
    // first entry for a text wins. The id-to-text map is assigned over, so a later entry with the
    // same id and a different text replaces it there.
    if (t.content.empty() || v.ids_.contains(t.content)) continue;
    v.ids_.emplace(t.content, t.id);
    v.contents_.insert_or_assign(t.id, t.content);
    if (t.special) v.special_.insert(t.content);
    // This position in tokens_ is the value the matchers store and later return, so split_piece
    // can find the token's options through tokens_[index].
    size_t index = v.tokens_.size();
    if (t.normalized) {
      std::string form = t.content;
      // The matcher holds the normalised form, because these tokens are searched for in normalised
      // text. A normaliser failure fails the whole load.
      if (normalizer) TRY(normalizer->apply(form));
      v.normalized_.insert(form, static_cast<uint32_t>(index));
    } else {
      v.raw_.insert(t.content, static_cast<uint32_t>(index));
    }
    v.tokens_.push_back(std::move(t));
  }
  // Both matchers are built once, after every token has been inserted.
  v.raw_.build();
  v.normalized_.build();
  return v;
}

std::optional<uint32_t> AddedVocabulary::token_to_id(std::string_view text) const {
  auto it = ids_.find(text);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

// The pointer refers into contents_ and stays valid while this vocabulary is neither changed nor
// destroyed.
const std::string* AddedVocabulary::id_to_token(uint32_t id) const {
  auto it = contents_.find(id);
  return it == contents_.end() ? nullptr : &it->second;
}

// Scans left to right: the longest token starting at the first position where one starts is
// taken, and scanning goes on after it (also after a whole-word token that is refused there).
void AddedVocabulary::split_piece(const Piece& piece, const TokenMatcher& matcher,
                                  Pieces& out) const {
  std::string_view text = piece.text;
  // The loop below walks these matches in order of start position and never goes back.
  std::vector<TokenMatcher::Match> found = matcher.longest_starts(text);
  size_t done = 0;  // end of the last token taken
  auto emit_text = [&](size_t b, size_t e) {
    if (e > b) out.push_back(Piece{std::string(text.substr(b, e - b)), piece.origin + b, {}});
  };
  auto next = found.begin();
  for (size_t pos = 0; pos < text.size();) {
    while (next != found.end() && next->start < pos) ++next;
    if (next == found.end()) break;
    size_t start = next->start;
    size_t stop = next->end;
    pos = stop;
    const AddedToken& t = tokens_[next->token];
    if (t.single_word) {
      bool word_before = start > 0 && is_word_char(char_before(text, start).first);
      bool word_after = stop < text.size() && is_word_char(next_char(text, stop).first);
      // A refused whole-word match still moves pos past its end, so no match overlapping it is
      // tried. Example: "ab" as a whole word in "xab c": the 'x' before it refuses the match, and
      // scanning resumes at byte 3.
      if (word_before || word_after) continue;
    }
    if (t.lstrip) {
      size_t s = start;
      // Stops at done, so whitespace already swallowed by the previous token's rstrip is not taken
      // a second time.
      while (s > done) {
        auto [cp, at] = char_before(text, s);
        if (!unicode::is_white_space(cp)) break;
        s = at;
      }
      start = s;
    }
    if (t.rstrip) {
      while (stop < text.size()) {
        auto [cp, len] = next_char(text, stop);
        if (!unicode::is_white_space(cp)) break;
        stop += len;
      }
      // pos moves past the swallowed whitespace so that no later match can start inside it.
      pos = stop;
    }
    emit_text(done, start);
    // Offsets are kept relative to the source: piece.origin plus the byte offset within this
    // piece.
    out.push_back(Piece{std::string(text.substr(start, stop - start)), piece.origin + start, t.id});
    done = stop;
  }
  emit_text(done, text.size());
}

base::Result<Pieces> AddedVocabulary::split_and_normalize(std::string_view text,
                                                          const Normalizer* normalizer) const {
  Pieces raw;
  // First pass: only tokens marked not normalised are matched, on the input exactly as given,
  // starting at origin 0.
  split_piece(Piece{std::string(text), 0, {}}, raw_, raw);
  Pieces out;
  out.reserve(raw.size());
  for (Piece& p : raw) {
    if (p.id) {
      out.push_back(std::move(p));
      continue;
    }
    // The text between raw tokens is normalised first and then cut at the normalised tokens. Those
    // pieces' origins are offsets into the normalised text, added to the piece's origin.
    if (normalizer) TRY(normalizer->apply(p.text));
    if (normalized_.empty()) {
      // Text that normalises to nothing produces no piece, just as emit_text drops empty spans.
      if (!p.text.empty()) out.push_back(std::move(p));
      continue;
    }
    split_piece(p, normalized_, out);
  }
  return out;
}

}  // namespace tok
