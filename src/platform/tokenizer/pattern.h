// Finding the pieces of a text that a pattern matches, and cutting the text around them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/tokenizer/regex.h"

namespace tok {

// A byte range of a text, marked when the pattern matched it. A text is covered by its spans
// in order, without gaps; an empty text is one unmatched empty span.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  bool is_match = false;
};

// What a split does with the matched pieces (the delimiters).
enum class SplitBehavior { kRemoved, kIsolated, kMergedWithPrevious, kMergedWithNext, kContiguous };

// The behaviour named by a description ("Removed", "Isolated", ...), or an error naming it.
base::Result<SplitBehavior> parse_split_behavior(std::string_view name);

// A pattern of a description: a literal string or a compiled regular expression.
class Pattern {
 public:
  static Pattern literal(std::string text) { return Pattern(std::move(text)); }
  static Pattern regex(Regex re) { return Pattern(std::move(re)); }

  // Every match of the pattern in `text`, with the unmatched pieces between them.
  // An empty literal matches nothing. Fails only when a regular-expression search fails.
  base::Result<std::vector<Span>> find(std::string_view text) const;

  // `text` with every match replaced by `content`.
  base::Result<std::string> replace_all(std::string_view text, std::string_view content) const;

 private:
  explicit Pattern(std::variant<std::string, Regex> p) : pattern_(std::move(p)) {}
  std::variant<std::string, Regex> pattern_;
};

// Spans where each character for which `pred` holds is a match of its own.
std::vector<Span> find_chars(std::string_view text, bool (*pred)(char32_t));

// The ranges of `text` kept by splitting at `spans` with `behavior`; `invert` swaps matched and
// unmatched pieces first. Empty ranges may be among them (callers drop them).
std::vector<std::pair<size_t, size_t>> split_spans(std::vector<Span> spans, SplitBehavior behavior,
                                                   bool invert);

}  // namespace tok
