// Decoders: byte-level, Metaspace, Replace, byte fallback, Fuse, Strip, WordPiece, BPE, CTC.
#include "platform/tokenizer/decoder.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/tokenizer/byte_level.h"
#include "platform/tokenizer/text.h"

namespace tok {
namespace {

// Replaces non-overlapping matches from left to right. Each search resumes after the replaced
// text, so inserted text is never rescanned. An empty pattern, or one that never matches, leaves
// text untouched.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t last = 0;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, last)) {
    out.append(text, last, pos - last);
    out += to;
    last = pos + from.size();
  }
  if (last == 0) return;
  out.append(text, last);
  text = std::move(out);
}

// The clean-up of spaces before punctuation and contractions that WordPiece and CTC share.
void cleanup(std::string& text) {
  // The rules run in this order, each over the whole text. For example, " do not" becomes " don't"
  // and " ." becomes ".".
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},    {" ,", ","},
      {" ' ", "'"},  {" n't", "n't"}, {" 'm", "'m"},  {" do not", " don't"},
      {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  for (auto [from, to] : kRules) replace_all(text, from, to);
}

// Accepts only six-character names of the form "<0x" followed by two characters and ">", with hex
// digits in either case.
std::optional<uint8_t> byte_token(const std::string& t) {
  if (t.size() != 6 || !t.starts_with("<0x") || t[5] != '>') return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = hex(t[3]), lo = hex(t[4]);
  if (t[3] == '+' && lo >= 0) return static_cast<uint8_t>(lo);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi * 16 + lo);
}

// Each token is mapped back character by character to the bytes it stands for. If any character
// lies outside the byte-level alphabet, the bytes for that token are dropped and its text is kept
// as it is. All tokens end up fused and passed through from_utf8_lossy.
std::string byte_level_decode(const std::vector<std::string>& tokens) {
  std::string bytes;
  for (const std::string& t : tokens) {
    size_t mark = bytes.size();
    bool all = true;
    for (size_t i = 0; i < t.size();) {
      auto [cp, len] = next_char(t, i);
      i += len;
      auto b = byte_of_char(cp);
      if (!b) {
        all = false;
        break;
      }
      bytes += static_cast<char>(*b);
    }
    if (!all) {
      bytes.resize(mark);
      bytes += t;
    }
  }
  return from_utf8_lossy(bytes);
}

// Consecutive byte tokens are collected into one run. A run that forms valid UTF-8 becomes one
// token; otherwise each of its bytes becomes one replacement-character token. Every other token
// passes through unchanged and ends the run.
std::vector<std::string> byte_fallback(std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  std::string pending;
  auto flush = [&] {
    if (pending.empty()) return;
    if (is_valid_utf8(pending)) {
      out.push_back(pending);
    } else {
      for (size_t i = 0; i < pending.size(); ++i) out.emplace_back("\xEF\xBF\xBD");
    }
    pending.clear();
  };
  for (std::string& t : tokens) {
    if (auto b = byte_token(t)) {
      pending += static_cast<char>(*b);
      continue;
    }
    flush();
    out.push_back(std::move(t));
  }
  flush();
  return out;
}

// Removes at most start leading and at most stop trailing copies of content, counting code points,
// and the trailing cut never crosses the leading one. Example: content ' ', start 1, stop 2 turns
// "  ab  " into " ab".
std::string strip(const std::string& t, const StripDecoder& s) {
  std::vector<std::pair<size_t, char32_t>> chars;  // (byte offset, code point)
  for (size_t i = 0; i < t.size();) {
    auto [cp, len] = next_char(t, i);
    chars.emplace_back(i, cp);
    i += len;
  }
  size_t begin = 0;
  while (begin < std::min(s.start, chars.size()) && chars[begin].second == s.content) ++begin;
  size_t end = chars.size();
  for (size_t k = 0; k < s.stop && end > begin && chars[end - 1].second == s.content; ++k) --end;
  size_t b = begin < chars.size() ? chars[begin].first : t.size();
  size_t e = end < chars.size() ? chars[end].first : t.size();
  return t.substr(b, e - b);
}

struct Apply {
  std::vector<std::string>& tokens;

  base::Status operator()(const ByteLevelDecoder&) const {
    std::string text = byte_level_decode(tokens);
    tokens.assign(1, std::move(text));
    return {};
  }
  // Every replacement character becomes a space, except in the first token. There it is dropped,
  // unless the prepend scheme is kNever.
  base::Status operator()(const MetaspaceDecoder& m) const {
    for (size_t i = 0; i < tokens.size(); ++i) {
      std::string out;
      const std::string& t = tokens[i];
      for (size_t k = 0; k < t.size();) {
        auto [cp, len] = next_char(t, k);
        if (cp != m.replacement) {
          out.append(t, k, len);
        } else if (!(i == 0 && m.prepend_scheme != PrependScheme::kNever)) {
          out += ' ';
        }
        k += len;
      }
      tokens[i] = std::move(out);
    }
    return {};
  }
  base::Status operator()(const ReplaceDecoder& r) const {
    for (std::string& t : tokens) {
      TRY_ASSIGN(t, r.pattern.replace_all(t, r.content));
    }
    return {};
  }
  base::Status operator()(const ByteFallbackDecoder&) const {
    tokens = byte_fallback(tokens);
    return {};
  }
  base::Status operator()(const FuseDecoder&) const {
    std::string all;
    for (const std::string& t : tokens) all += t;
    tokens.assign(1, std::move(all));
    return {};
  }
  base::Status operator()(const StripDecoder& s) const {
    for (std::string& t : tokens) t = strip(t, s);
    return {};
  }
  // Every token after the first loses the prefix if it starts with it, and otherwise gains a
  // leading space. Cleanup then runs on each token on its own.
  base::Status operator()(const WordPieceDecoder& w) const {
    for (size_t i = 0; i < tokens.size(); ++i) {
      std::string& t = tokens[i];
      if (i != 0) {
        if (t.starts_with(w.prefix)) {
          t.erase(0, w.prefix.size());
        } else {
          t.insert(t.begin(), ' ');
        }
      }
      if (w.cleanup) cleanup(t);
    }
    return {};
  }
  // The suffix becomes a space in every token except the last, where it is removed.
  base::Status operator()(const BpeDecoder& b) const {
    for (size_t i = 0; i < tokens.size(); ++i) {
      replace_all(tokens[i], b.suffix, i + 1 == tokens.size() ? "" : " ");
    }
    return {};
  }
  // A token equal to the one before it is dropped; the comparison uses the texts before the pad is
  // removed. Pad tokens are erased. Cleanup, and turning the delimiter into a space, happen only
  // when cleanup is set, and tokens that end up empty are dropped.
  base::Status operator()(const CtcDecoder& c) const {
    std::vector<std::string> out;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0 && tokens[i] == tokens[i - 1]) continue;
      std::string t = tokens[i];
      replace_all(t, c.pad_token, "");
      if (c.cleanup) {
        cleanup(t);
        replace_all(t, c.word_delimiter_token, " ");
      }
      if (!t.empty()) out.push_back(std::move(t));
    }
    tokens = std::move(out);
    return {};
  }
  // The steps run in order on the same vector, so each one sees what the one before produced.
  base::Status operator()(const SequenceDecoder& s) const {
    for (const Decoder& step : s.steps) TRY(step.apply(tokens));
    return {};
  }
};

}  // namespace

base::Status Decoder::apply(std::vector<std::string>& tokens) const {
  return std::visit(Apply{tokens}, kind);
}

// Field errors are labelled with the position and the type. The unknown-type error and the labels
// of nested steps use the position alone, and a nested step's error is returned unchanged.
base::Result<Decoder> Decoder::from_json(const Json& json, std::string_view where) {
  TRY_ASSIGN(std::string type, type_tag(json, where));
  std::string at = fmt::format("{} ({})", where, type);
  if (type == "ByteLevel") return Decoder{ByteLevelDecoder{}};
  if (type == "ByteFallback") return Decoder{ByteFallbackDecoder{}};
  if (type == "Fuse") return Decoder{FuseDecoder{}};
  if (type == "Metaspace") {
    MetaspaceDecoder m;
    TRY_ASSIGN(m.replacement, char_field(json, "replacement", U'\u2581', at));
    TRY_ASSIGN(m.prepend_scheme, parse_prepend_scheme(json, at));
    return Decoder{m};
  }
  if (type == "Replace") {
    TRY_ASSIGN(Pattern pattern, pattern_field(json, "pattern", at));
    TRY_ASSIGN(std::string content, string_field(json, "content", at));
    return Decoder{ReplaceDecoder{std::move(pattern), std::move(content)}};
  }
  if (type == "Strip") {
    StripDecoder s;
    TRY_ASSIGN(s.content, char_field(json, "content", U' ', at));
    TRY_ASSIGN(s.start, uint_field(json, "start", 0, at));
    TRY_ASSIGN(s.stop, uint_field(json, "stop", 0, at));
    return Decoder{s};
  }
  if (type == "WordPiece") {
    WordPieceDecoder w;
    TRY_ASSIGN(auto prefix, optional_string_field(json, "prefix", at));
    if (prefix) w.prefix = *prefix;
    TRY_ASSIGN(w.cleanup, bool_field(json, "cleanup", true, at));
    return Decoder{std::move(w)};
  }
  if (type == "BPEDecoder") {
    BpeDecoder b;
    TRY_ASSIGN(auto suffix, optional_string_field(json, "suffix", at));
    if (suffix) b.suffix = *suffix;
    return Decoder{std::move(b)};
  }
  if (type == "CTC") {
    CtcDecoder c;
    TRY_ASSIGN(auto pad, optional_string_field(json, "pad_token", at));
    if (pad) c.pad_token = *pad;
    TRY_ASSIGN(auto delim, optional_string_field(json, "word_delimiter_token", at));
    if (delim) c.word_delimiter_token = *delim;
    TRY_ASSIGN(c.cleanup, bool_field(json, "cleanup", true, at));
    return Decoder{std::move(c)};
  }
  if (type == "Sequence") {
    TRY_ASSIGN(const Json* list, array_field(json, "decoders", at));
    SequenceDecoder seq;
    for (size_t i = 0; i < list->size(); ++i) {
      auto step = from_json((*list)[i], fmt::format("{}.decoders[{}]", where, i));
      if (!step) return base::fail(step.error());
      seq.steps.push_back(std::move(*step));
    }
    return Decoder{std::move(seq)};
  }
  return base::fail(error(fmt::format("{}: unknown decoder type \"{}\"", where, type)));
}

}  // namespace tok
