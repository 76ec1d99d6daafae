// A compiled Oniguruma pattern for UTF-8 text; the only face of Oniguruma in the code base.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

struct re_pattern_buffer;

namespace tok {

// Owns one compiled pattern. Searching is safe from several threads at once (each search
// uses a region of its own); moving is cheap.
class Regex {
 public:
  // Compiles `pattern` (Ruby syntax, UTF-8). On failure: a kTokenizer error naming the pattern
  // and carrying Oniguruma's message.
  static base::Result<Regex> compile(std::string_view pattern);

  // The byte ranges [begin, end) of the successive non-overlapping matches in `text`, leftmost
  // first. An empty match right where the previous match ended is skipped (the search moves on
  // by one character), so the list is finite. Fails (kTokenizer) when the search itself fails,
  // for instance when a pathological pattern exceeds the backtracking limit.
  base::Result<std::vector<std::pair<size_t, size_t>>> find_all(std::string_view text) const;

 private:
  struct Free {
    void operator()(re_pattern_buffer* re) const;
  };
  explicit Regex(re_pattern_buffer* re) : re_(re) {}
  std::unique_ptr<re_pattern_buffer, Free> re_;
};

}  // namespace tok
