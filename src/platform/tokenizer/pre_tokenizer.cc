// Pre-tokenizers: byte-level, pattern splits, Metaspace, whitespace, punctuation, digits.
#include "platform/tokenizer/pre_tokenizer.h"

#include <fmt/format.h>

#include "platform/tokenizer/byte_level.h"
#include "platform/tokenizer/text.h"
#include "platform/unicode/unicode.h"

namespace tok {
namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;

// Replaces every piece that is not an added token by the non-empty ranges `fn` cuts from it;
// `fn` may rewrite the piece's text before cutting.
template <class Fn>
base::Status split_pieces(Pieces& pieces, Fn&& fn) {
  // Added-token pieces are moved over untouched. For the others, `fn` may rewrite p.text before
  // returning ranges, and the ranges index that rewritten text. Each new piece's origin is the old
  // origin plus its range start.
  Pieces out;
  out.reserve(pieces.size());
  for (Piece& p : pieces) {
    if (p.id) {
      out.push_back(std::move(p));
      continue;
    }
    TRY_ASSIGN(Ranges ranges, fn(p));
    // A single range spanning the whole text keeps the piece as it is, with no substring copy; an
    // empty text is still dropped.
    if (ranges.size() == 1 && ranges[0].first == 0 && ranges[0].second == p.text.size()) {
      if (!p.text.empty()) out.push_back(std::move(p));
      continue;
    }
    for (auto [b, e] : ranges) {
      if (e > b) out.push_back(Piece{p.text.substr(b, e - b), p.origin + b, std::nullopt});
    }
  }
  pieces = std::move(out);
  return {};
}

base::Result<Ranges> regex_ranges(const Regex& re, const std::string& text, SplitBehavior behavior,
                                  bool invert) {
  TRY_ASSIGN(auto matches, re.find_all(text));
  std::vector<Span> spans;
  if (text.empty()) return Ranges{};
  // Fills the gaps between matches with unmatched spans, so the spans cover the text in order.
  // Matches [0,2) and [3,5) in "ab cd" give [0,2) matched, [2,3) unmatched and [3,5) matched.
  size_t start = 0;
  for (auto [b, e] : matches) {
    if (start < b) spans.push_back({start, b, false});
    spans.push_back({b, e, true});
    start = e;
  }
  if (start < text.size()) spans.push_back({start, text.size(), false});
  return split_spans(std::move(spans), behavior, invert);
}

bool is_bert_punctuation(char32_t c) {
  // Every ASCII code in the four listed ranges counts as punctuation, whatever the Unicode table
  // says; other characters go by the Unicode table.
  bool ascii = c < 0x80 && ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
                            (c >= 123 && c <= 126));
  return ascii || unicode::is_punctuation(c);
}
bool is_white_space(char32_t c) {
  return unicode::is_white_space(c);
}
bool is_numeric(char32_t c) {
  return unicode::is_numeric(c);
}

// Only the ASCII space byte is replaced, so tabs and newlines stay. With "▁", "a b" becomes "a▁b".
std::string replace_spaces(const std::string& text, const std::string& with) {
  std::string out;
  out.reserve(text.size() + with.size());
  for (char c : text) {
    if (c == ' ') {
      out += with;
    } else {
      out += c;
    }
  }
  return out;
}

// The visitor behind PreTokenizer::apply; each overload rewrites `pieces` in place for one kind.
struct Apply {
  Pieces& pieces;

  base::Status operator()(const ByteLevelPreTokenizer& b) const {
    TRY(split_pieces(pieces, [&](Piece& p) -> base::Result<Ranges> {
      // The space is inserted only when the piece lacks one, and an empty piece becomes " ". The
      // ranges returned afterwards count this added byte.
      if (b.add_prefix_space && (p.text.empty() || p.text[0] != ' '))
        p.text.insert(p.text.begin(), ' ');
      if (!b.regex) return Ranges{{0, p.text.size()}};
      return regex_ranges(*b.regex, p.text, SplitBehavior::kIsolated, false);
    }));
    // The byte-level mapping runs after the split, so the regex sees the raw text and the cut
    // points fall on its bytes. Only the resulting words are mapped.
    for (Piece& p : pieces) {
      if (p.id) continue;
      std::string mapped;
      mapped.reserve(p.text.size() * 2);
      append_byte_level(mapped, p.text);
      p.text = std::move(mapped);
    }
    return {};
  }
  base::Status operator()(const SplitPreTokenizer& s) const {
    return split_pieces(pieces, [&](Piece& p) -> base::Result<Ranges> {
      TRY_ASSIGN(auto spans, s.pattern.find(p.text));
      return split_spans(std::move(spans), s.behavior, s.invert);
    });
  }
  base::Status operator()(const MetaspacePreTokenizer& m) const {
    return split_pieces(pieces, [&](Piece& p) -> base::Result<Ranges> {
      p.text = replace_spaces(p.text, m.replacement_text);
      bool starts = p.text.starts_with(m.replacement_text);
      // With kFirst only the piece of origin 0, the one starting the text, gets the prefix. A
      // piece that already starts with the replacement never gets a second one.
      if (!starts && (m.prepend_scheme == PrependScheme::kAlways ||
                      (m.prepend_scheme == PrependScheme::kFirst && p.origin == 0))) {
        p.text.insert(0, m.replacement_text);
      }
      if (!m.split) return Ranges{{0, p.text.size()}};
      std::vector<Span> spans;
      if (p.text.empty()) return Ranges{};
      size_t last = 0;
      const std::string& r = m.replacement_text;
      // Each search resumes after the whole replacement. "▁hey▁you" gives ▁ matched, hey, ▁
      // matched and you, which merged with next become "▁hey" and "▁you".
      for (size_t pos = p.text.find(r); pos != std::string::npos;
           pos = p.text.find(r, pos + r.size())) {
        if (last < pos) spans.push_back({last, pos, false});
        spans.push_back({pos, pos + r.size(), true});
        last = pos + r.size();
      }
      if (last < p.text.size()) spans.push_back({last, p.text.size(), false});
      return split_spans(std::move(spans), SplitBehavior::kMergedWithNext, false);
    });
  }
  base::Status operator()(const WhitespacePreTokenizer& w) const {
    return split_pieces(pieces, [&](Piece& p) -> base::Result<Ranges> {
      // Inverting makes the gaps between the regex's matches the delimiters, which kRemoved drops.
      // "hi, you" keeps "hi", "," and "you" and loses the space.
      return regex_ranges(*w.regex, p.text, SplitBehavior::kRemoved, true);
    });
  }
  base::Status operator()(const WhitespaceSplitPreTokenizer&) const {
    return split_pieces(pieces, [&](Piece& p) -> base::Result<Ranges> {
      // Each whitespace character is a delimiter of its own and is removed. Two spaces in a row
      // leave an empty range between them, which split_pieces drops.
      return split_spans(find_chars(p.text, is_white_space), SplitBehavior::kRemoved, false);
    });
  }
  base::Status operator()(const PunctuationPreTokenizer& pt) const {
    return split_pieces(pieces, [&](Piece& p) -> base::Result<Ranges> {
      return split_spans(find_chars(p.text, is_bert_punctuation), pt.behavior, false);
    });
  }
  base::Status operator()(const DigitsPreTokenizer& d) const {
    // With individual_digits, "a123" is cut into "a", "1", "2" and "3". Otherwise the run of
    // digits stays together as "123".
    auto behavior = d.individual_digits ? SplitBehavior::kIsolated : SplitBehavior::kContiguous;
    return split_pieces(pieces, [&](Piece& p) -> base::Result<Ranges> {
      return split_spans(find_chars(p.text, is_numeric), behavior, false);
    });
  }
  base::Status operator()(const BertPreTokenizer&) const {
    // Works in two passes: whitespace is removed first, then punctuation is isolated within each
    // word left. "hi, you!" ends as "hi", ",", "you" and "!".
    TRY(split_pieces(pieces, [&](Piece& p) -> base::Result<Ranges> {
      return split_spans(find_chars(p.text, is_white_space), SplitBehavior::kRemoved, false);
    }));
    return split_pieces(pieces, [&](Piece& p) -> base::Result<Ranges> {
      return split_spans(find_chars(p.text, is_bert_punctuation), SplitBehavior::kIsolated, false);
    });
  }
  base::Status operator()(const SequencePreTokenizer& s) const {
    // Steps run in list order on the same pieces, and the first failure stops the sequence and is
    // returned.
    for (const PreTokenizer& step : s.steps) TRY(step.apply(pieces));
    return {};
  }
};

// Compiles once and shares the result through a const pointer, so copies of a pre-tokenizer share
// one compiled pattern.
base::Result<std::shared_ptr<const Regex>> shared_regex(std::string_view pattern) {
  TRY_ASSIGN(Regex re, Regex::compile(pattern));
  return std::make_shared<const Regex>(std::move(re));
}

}  // namespace

base::Status PreTokenizer::apply(Pieces& pieces) const {
  return std::visit(Apply{pieces}, kind);
}

base::Result<PrependScheme> parse_prepend_scheme(const Json& json, std::string_view where) {
  // Without prepend_scheme, the add_prefix_space flag decides, defaulting to true: true gives
  // kAlways and false gives kNever.
  TRY_ASSIGN(auto scheme, optional_string_field(json, "prepend_scheme", where));
  if (!scheme) {
    TRY_ASSIGN(bool add_prefix_space, bool_field(json, "add_prefix_space", true, where));
    return add_prefix_space ? PrependScheme::kAlways : PrependScheme::kNever;
  }
  if (*scheme == "always") return PrependScheme::kAlways;
  if (*scheme == "first") return PrependScheme::kFirst;
  if (*scheme == "never") return PrependScheme::kNever;
  return base::fail(error(fmt::format("{}: unknown prepend_scheme \"{}\"", where, *scheme)));
}

base::Result<PreTokenizer> PreTokenizer::from_json(const Json& json, std::string_view where) {
  TRY_ASSIGN(std::string type, type_tag(json, where));
  std::string at = fmt::format("{} ({})", where, type);
  if (type == "ByteLevel") {
    ByteLevelPreTokenizer b;
    // Both flags default to true. With use_regex off, `regex` stays null and each piece is kept
    // whole before the byte mapping.
    TRY_ASSIGN(b.add_prefix_space, bool_field(json, "add_prefix_space", true, at));
    TRY_ASSIGN(bool use_regex, bool_field(json, "use_regex", true, at));
    if (use_regex) {
      TRY_ASSIGN(b.regex, shared_regex(kByteLevelPattern));
    }
    return PreTokenizer{std::move(b)};
  }
  if (type == "Split") {
    TRY_ASSIGN(Pattern pattern, pattern_field(json, "pattern", at));
    TRY_ASSIGN(std::string behavior_name, string_field(json, "behavior", at));
    auto behavior = parse_split_behavior(behavior_name);
    if (!behavior) return base::fail(behavior.error().with_context(at));
    TRY_ASSIGN(bool invert, bool_field(json, "invert", false, at));
    return PreTokenizer{SplitPreTokenizer{std::move(pattern), *behavior, invert}};
  }
  if (type == "Metaspace") {
    MetaspacePreTokenizer m;
    TRY_ASSIGN(m.replacement, char_field(json, "replacement", U'\u2581', at));
    // The replacement's UTF-8 bytes are stored once, because apply matches and inserts them as
    // bytes.
    append_char(m.replacement_text, m.replacement);
    TRY_ASSIGN(m.prepend_scheme, parse_prepend_scheme(json, at));
    TRY_ASSIGN(m.split, bool_field(json, "split", true, at));
    return PreTokenizer{std::move(m)};
  }
  if (type == "Whitespace") {
    // Words and runs of other non-space characters. Word characters are Unicode's word class,
    // which holds the zero-width joiners; Oniguruma's \w leaves them out, so they are added.
    TRY_ASSIGN(auto re, shared_regex(R"([\w\x{200C}\x{200D}]+|[^\w\s\x{200C}\x{200D}]+)"));
    return PreTokenizer{WhitespacePreTokenizer{std::move(re)}};
  }
  if (type == "WhitespaceSplit") return PreTokenizer{WhitespaceSplitPreTokenizer{}};
  if (type == "BertPreTokenizer") return PreTokenizer{BertPreTokenizer{}};
  if (type == "Punctuation") {
    PunctuationPreTokenizer p;
    // The behavior field is optional here, and kIsolated stays when it is absent.
    TRY_ASSIGN(auto name, optional_string_field(json, "behavior", at));
    if (name) {
      auto behavior = parse_split_behavior(*name);
      if (!behavior) return base::fail(behavior.error().with_context(at));
      p.behavior = *behavior;
    }
    return PreTokenizer{p};
  }
  if (type == "Digits") {
    DigitsPreTokenizer d;
    TRY_ASSIGN(d.individual_digits, bool_field(json, "individual_digits", false, at));
    return PreTokenizer{d};
  }
  if (type == "Sequence") {
    TRY_ASSIGN(const Json* list, array_field(json, "pretokenizers", at));
    SequencePreTokenizer seq;
    for (size_t i = 0; i < list->size(); ++i) {
      // Step errors are located under `where` with the step's index, and the first failing step
      // ends the parse.
      auto step = from_json((*list)[i], fmt::format("{}.pretokenizers[{}]", where, i));
      if (!step) return base::fail(step.error());
      seq.steps.push_back(std::move(*step));
    }
    return PreTokenizer{std::move(seq)};
  }
  return base::fail(error(fmt::format("{}: unknown pre-tokenizer type \"{}\"", where, type)));
}

}  // namespace tok
