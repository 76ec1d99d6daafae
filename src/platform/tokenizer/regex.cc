// Oniguruma behind tok::Regex: compile once, search with a capture region per call.
#include "platform/tokenizer/regex.h"

#include <oniguruma.h>

#include <mutex>
#include <string>

#include <fmt/format.h>

namespace tok {
namespace {

// Oniguruma is set up for UTF-8 once per process, before the first compile; call_once keeps
// concurrent first compiles from racing.
void initialize_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buffer[ONIG_MAX_ERROR_MESSAGE_LEN];
  // Compile errors pass their error info so the message can name the offending part of the
  // pattern; search errors pass none. A non-positive length gives an empty message.
  int n = info ? onig_error_code_to_str(buffer, code, info) : onig_error_code_to_str(buffer, code);
  return std::string(reinterpret_cast<const char*>(buffer), n > 0 ? static_cast<size_t>(n) : 0);
}

struct RegionFree {
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};

// A continuation byte or an invalid lead byte counts as one, so stepping by this length always
// moves forward.
size_t utf8_char_length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

}  // namespace

void Regex::Free::operator()(re_pattern_buffer* re) const {
  onig_free(re);
}

base::Result<Regex> Regex::compile(std::string_view pattern) {
  initialize_once();
  OnigRegex re = nullptr;
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  int r = onig_new(&re, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                   ONIG_SYNTAX_DEFAULT, &info);
  if (r != ONIG_NORMAL) {
    return base::fail(base::Error::of(
        base::ErrorKind::kTokenizer,
        fmt::format("regex pattern \"{}\" does not compile: {}", pattern, onig_message(r, &info))));
  }
  return Regex(re);
}

base::Result<std::vector<std::pair<size_t, size_t>>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> matches;
  std::unique_ptr<OnigRegion, RegionFree> region(onig_region_new());
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  size_t from = 0;
  bool have_last = false;
  size_t last_end = 0;
  // `from` may equal the text size, so an empty match at the very end is still found. For "a*" on
  // "ba": [0,0) is kept and its repeat at 0 is skipped by one character. [1,2) follows, and the
  // empty match at 2 equals the last end, so `from` becomes 3 and the loop ends.
  while (from <= text.size()) {
    onig_region_clear(region.get());
    // The whole text is passed as the subject with only the start moved, so anchors and lookbehind
    // still see the bytes before `from`.
    int r = onig_search(re_.get(), str, end, str + from, end, region.get(), ONIG_OPTION_NONE);
    if (r == ONIG_MISMATCH) break;
    if (r < 0) {
      return base::fail(base::Error::of(
          base::ErrorKind::kTokenizer,
          fmt::format("regex search failed at byte {}: {}", from, onig_message(r, nullptr))));
    }
    auto s = static_cast<size_t>(region->beg[0]);
    auto e = static_cast<size_t>(region->end[0]);
    if (s == e && have_last && last_end == e) {
      from += from < text.size() ? utf8_char_length(static_cast<unsigned char>(text[from])) : 1;
      continue;
    }
    from = e;
    have_last = true;
    last_end = e;
    matches.emplace_back(s, e);
  }
  return matches;
}

}  // namespace tok
