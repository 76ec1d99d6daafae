// Span finding for literal, regex and character-class patterns, and the split behaviours.
#include "platform/tokenizer/pattern.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/tokenizer/text.h"

namespace tok {
namespace {

std::vector<Span> spans_from_matches(std::string_view text,
                                     const std::vector<std::pair<size_t, size_t>>& matches) {
  std::vector<Span> spans;
  // Empty text yields one empty unmatched span, so callers always receive at least one span.
  if (text.empty()) return {Span{0, 0, false}};
  spans.reserve(matches.size() * 2 + 1);
  size_t start = 0;
  for (auto [b, e] : matches) {
    if (start < b) spans.push_back({start, b, false});
    spans.push_back({b, e, true});
    start = e;
  }
  if (start < text.size()) spans.push_back({start, text.size(), false});
  return spans;
}

}  // namespace

base::Result<SplitBehavior> parse_split_behavior(std::string_view name) {
  if (name == "Removed") return SplitBehavior::kRemoved;
  if (name == "Isolated") return SplitBehavior::kIsolated;
  if (name == "MergedWithPrevious") return SplitBehavior::kMergedWithPrevious;
  if (name == "MergedWithNext") return SplitBehavior::kMergedWithNext;
  if (name == "Contiguous") return SplitBehavior::kContiguous;
  return base::fail(base::Error::of(base::ErrorKind::kTokenizer,
                                    fmt::format("unknown split behavior \"{}\"", name)));
}

base::Result<std::vector<Span>> Pattern::find(std::string_view text) const {
  if (const auto* lit = std::get_if<std::string>(&pattern_)) {
    // An empty literal would match at every position, so it is treated as matching nothing and the
    // whole text becomes one unmatched span.
    if (lit->empty() || text.empty()) return std::vector<Span>{Span{0, text.size(), false}};
    std::vector<std::pair<size_t, size_t>> matches;
    for (size_t pos = text.find(*lit); pos != std::string_view::npos;
         pos = text.find(*lit, pos + lit->size())) {
      matches.emplace_back(pos, pos + lit->size());
    }
    return spans_from_matches(text, matches);
  }
  if (text.empty()) return std::vector<Span>{Span{0, 0, false}};
  TRY_ASSIGN(auto matches, std::get<Regex>(pattern_).find_all(text));
  return spans_from_matches(text, matches);
}

base::Result<std::string> Pattern::replace_all(std::string_view text,
                                               std::string_view content) const {
  TRY_ASSIGN(auto spans, find(text));
  std::string out;
  out.reserve(text.size());
  for (const Span& s : spans) {
    // Matched spans are replaced by `content` and gaps are copied unchanged. For example, "a-b"
    // with "-" replaced by "+" gives "a+b".
    if (s.is_match) {
      out += content;
    } else {
      out.append(text.substr(s.begin, s.end - s.begin));
    }
  }
  return out;
}

std::vector<Span> find_chars(std::string_view text, bool (*pred)(char32_t)) {
  // Each matching character becomes its own one-character matched span, and neighbours are not
  // joined. For example, "a,,b" with a comma predicate gives "a", ",", "," and "b".
  if (text.empty()) return {Span{0, 0, false}};
  std::vector<Span> spans;
  size_t last = 0;
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = next_char(text, i);
    if (pred(cp)) {
      if (last < i) spans.push_back({last, i, false});
      spans.push_back({i, i + len, true});
      last = i + len;
    }
    i += len;
  }
  if (last < text.size()) spans.push_back({last, text.size(), false});
  return spans;
}

std::vector<std::pair<size_t, size_t>> split_spans(std::vector<Span> spans, SplitBehavior behavior,
                                                   bool invert) {
  if (invert) {
    // Inverting happens before the behaviour is applied, so with Removed it is the originally
    // unmatched text that gets dropped.
    for (Span& s : spans) s.is_match = !s.is_match;
  }
  std::vector<std::pair<size_t, size_t>> out;
  out.reserve(spans.size());
  bool previous_match = false;
  switch (behavior) {
    case SplitBehavior::kIsolated:
      for (const Span& s : spans) out.emplace_back(s.begin, s.end);
      break;
    case SplitBehavior::kRemoved:
      for (const Span& s : spans) {
        if (!s.is_match) out.emplace_back(s.begin, s.end);
      }
      break;
    // Runs of spans with the same match state are joined. `previous_match` starts false, but the
    // out.empty() check stops the first span from joining nothing. For example, the two comma
    // spans of "a,,b" become one.
    case SplitBehavior::kContiguous:
      for (const Span& s : spans) {
        if (s.is_match == previous_match && !out.empty()) {
          out.back().second = s.end;
        } else {
          out.emplace_back(s.begin, s.end);
        }
        previous_match = s.is_match;
      }
      break;
    // A match joins the span before it unless that span was itself a match, and a leading match
    // stands alone. For example, "a,b" gives "a," and "b".
    case SplitBehavior::kMergedWithPrevious:
      for (const Span& s : spans) {
        if (s.is_match && !previous_match && !out.empty()) {
          out.back().second = s.end;
        } else {
          out.emplace_back(s.begin, s.end);
        }
        previous_match = s.is_match;
      }
      break;
    case SplitBehavior::kMergedWithNext:
      // Walks backward so a match can pull the following span's start back, then reverses the
      // result. For example, "a,b" gives "a" and ",b".
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->is_match && !previous_match && !out.empty()) {
          out.back().first = it->begin;
        } else {
          out.emplace_back(it->begin, it->end);
        }
        previous_match = it->is_match;
      }
      std::reverse(out.begin(), out.end());
      break;
  }
  return out;
}

}  // namespace tok
