// Normalizers: Unicode forms, case, stripping, replacing, prepending, the Bert cleanup.
#include "platform/tokenizer/normalizer.h"

#include <fmt/format.h>

#include "platform/tokenizer/text.h"

namespace tok {
namespace {

bool is_chinese_char(char32_t c) {
  // Tests the code point against eight fixed inclusive ranges. Only characters inside them are
  // spaced out by the Bert normalizer.
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Keeps the characters for which `keep` holds, passing each through `map`.
template <class Keep, class Map>
void filter_map(std::string& text, Keep keep, Map map) {
  // Output goes into a fresh string that replaces `text` only at the end. This is needed because
  // `text` is still being decoded while output grows, and a mapped character may take a different
  // number of bytes.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = next_char(text, i);
    i += len;
    if (keep(cp)) map(out, cp);
  }
  text = std::move(out);
}

void normalize_form(std::string& text, unicode::NormalForm form) {
  // ASCII text is unchanged by every Unicode normalization form, so a pure-ASCII string skips the
  // library call. If unicode::normalize gives nothing, the text is left as it was rather than
  // failing.
  bool ascii = true;
  for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) return;
  if (auto n = unicode::normalize(text, form)) text = std::move(*n);
}

void strip(std::string& text, bool left, bool right) {
  size_t begin = 0, end = text.size();
  if (left) {
    while (begin < end) {
      auto [cp, len] = next_char(text, begin);
      if (!unicode::is_white_space(cp)) break;
      begin += len;
    }
  }
  if (right) {
    while (end > begin) {
      size_t start = end - 1;
      while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      if (!unicode::is_white_space(next_char(text, start).first)) break;
      end = start;
    }
  }
  // For example, "  a b " stripped on both sides gives begin 2 and end 5, leaving "a b".
  // All-white-space text ends with begin equal to end and becomes empty.
  text = text.substr(begin, end - begin);
}

void bert_normalize(std::string& text, const BertNormalizer& b) {
  if (b.clean_text) {
    filter_map(
        text,
        [](char32_t c) {
          // Tab, newline and carriage return are excluded from the control test so the mapper
          // turns them into spaces instead of dropping them. NUL, U+FFFD and other characters in
          // the "other" category are dropped.
          bool control = c != U'\t' && c != U'\n' && c != U'\r' && unicode::is_other(c);
          return !(c == 0 || c == 0xFFFD || control);
        },
        [](std::string& out, char32_t c) {
          bool space = c == U'\t' || c == U'\n' || c == U'\r' || unicode::is_white_space(c);
          append_char(out, space ? U' ' : c);
        });
  }
  if (b.handle_chinese_chars) {
    filter_map(
        text, [](char32_t) { return true; },
        [](std::string& out, char32_t c) {
          // Each character in the listed ranges gets a space on both sides, so "a中b" becomes "a 中
          // b".
          if (is_chinese_char(c)) {
            out += ' ';
            append_char(out, c);
            out += ' ';
          } else {
            append_char(out, c);
          }
        });
  }
  if (b.strip_accents) {
    // Decomposes to NFD first so that accents become separate nonspacing marks the filter can
    // drop. For example, precomposed "é" becomes "e" plus a combining mark, leaving "e".
    normalize_form(text, unicode::NormalForm::kNfd);
    filter_map(
        text, [](char32_t c) { return !unicode::is_nonspacing_mark(c); },
        [](std::string& out, char32_t c) { append_char(out, c); });
  }
  // Lowercasing runs last, after cleanup, ideograph spacing and accent removal.
  if (b.lowercase) text = unicode::to_lower_each(text);
}

struct Apply {
  std::string& text;
  base::Status operator()(const UnicodeNormalizer& n) const {
    normalize_form(text, n.form);
    return {};
  }
  base::Status operator()(const LowercaseNormalizer&) const {
    text = unicode::to_lower_each(text);
    return {};
  }
  base::Status operator()(const StripNormalizer& n) const {
    strip(text, n.left, n.right);
    return {};
  }
  base::Status operator()(const StripAccentsNormalizer&) const {
    // Drops every mark character but does not decompose first. A precomposed letter therefore
    // keeps its accent unless an earlier NFD or NFKD step split it.
    filter_map(
        text, [](char32_t c) { return !unicode::is_mark(c); },
        [](std::string& out, char32_t c) { append_char(out, c); });
    return {};
  }
  base::Status operator()(const ReplaceNormalizer& n) const {
    TRY_ASSIGN(text, n.pattern.replace_all(text, n.content));
    return {};
  }
  base::Status operator()(const PrependNormalizer& n) const {
    // Empty text stays empty, so a prepend never turns empty input into non-empty output.
    if (!text.empty()) text.insert(0, n.prepend);
    return {};
  }
  base::Status operator()(const BertNormalizer& n) const {
    bert_normalize(text, n);
    return {};
  }
  base::Status operator()(const SequenceNormalizer& n) const {
    // Steps run in description order on the same string. The first failing step stops the sequence
    // and leaves the text as the earlier steps made it.
    for (const Normalizer& step : n.steps) TRY(step.apply(text));
    return {};
  }
};

}  // namespace

base::Status Normalizer::apply(std::string& text) const {
  return std::visit(Apply{text}, kind);
}

base::Result<Normalizer> Normalizer::from_json(const Json& json, std::string_view where) {
  TRY_ASSIGN(std::string type, type_tag(json, where));
  // `at` names the type in field errors, while the unknown-type error and nested element paths use
  // the plain `where`.
  std::string at = fmt::format("{} ({})", where, type);
  if (type == "NFC") return Normalizer{UnicodeNormalizer{unicode::NormalForm::kNfc}};
  if (type == "NFD") return Normalizer{UnicodeNormalizer{unicode::NormalForm::kNfd}};
  if (type == "NFKC") return Normalizer{UnicodeNormalizer{unicode::NormalForm::kNfkc}};
  if (type == "NFKD") return Normalizer{UnicodeNormalizer{unicode::NormalForm::kNfkd}};
  if (type == "Lowercase") return Normalizer{LowercaseNormalizer{}};
  if (type == "StripAccents") return Normalizer{StripAccentsNormalizer{}};
  if (type == "Strip") {
    StripNormalizer n;
    TRY_ASSIGN(n.left, bool_field(json, "strip_left", true, at));
    TRY_ASSIGN(n.right, bool_field(json, "strip_right", true, at));
    return Normalizer{n};
  }
  if (type == "Replace") {
    TRY_ASSIGN(Pattern pattern, pattern_field(json, "pattern", at));
    TRY_ASSIGN(std::string content, string_field(json, "content", at));
    return Normalizer{ReplaceNormalizer{std::move(pattern), std::move(content)}};
  }
  if (type == "Prepend") {
    TRY_ASSIGN(std::string prepend, string_field(json, "prepend", at));
    return Normalizer{PrependNormalizer{std::move(prepend)}};
  }
  if (type == "BertNormalizer") {
    BertNormalizer n;
    TRY_ASSIGN(n.clean_text, bool_field(json, "clean_text", true, at));
    TRY_ASSIGN(n.handle_chinese_chars, bool_field(json, "handle_chinese_chars", true, at));
    TRY_ASSIGN(n.lowercase, bool_field(json, "lowercase", true, at));
    // The default for strip_accents is whatever lowercase resolved to, so a description that only
    // turns lowercase off also turns accent stripping off.
    TRY_ASSIGN(n.strip_accents, bool_field(json, "strip_accents", n.lowercase, at));
    return Normalizer{n};
  }
  if (type == "Sequence") {
    TRY_ASSIGN(const Json* list, array_field(json, "normalizers", at));
    SequenceNormalizer seq;
    for (size_t i = 0; i < list->size(); ++i) {
      // Each element is read recursively with an indexed path such as "<where>.normalizers[2]",
      // and the first faulty element fails the whole sequence.
      auto step = from_json((*list)[i], fmt::format("{}.normalizers[{}]", where, i));
      if (!step) return base::fail(step.error());
      seq.steps.push_back(std::move(*step));
    }
    return Normalizer{std::move(seq)};
  }
  return base::fail(error(fmt::format("{}: unknown normalizer type \"{}\"", where, type)));
}

}  // namespace tok
