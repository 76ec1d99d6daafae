// Finding, in one pass over a text, the longest token of a set that starts at each position.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tok {

// An Aho-Corasick automaton over the reversed tokens, run from the end of the text to its
// start: after reading the byte at position p it knows the longest token starting at p. The
// work is linear in the text whatever the tokens' lengths (at most two transitions a byte).
class TokenMatcher {
 public:
  struct Match {
    size_t start = 0;
    size_t end = 0;
    uint32_t token = 0;
  };

  // Adds `text` (ignored when empty) as token `token`; the first token given a text keeps it.
  void insert(std::string_view text, uint32_t token);
  // Prepares the automaton for matching; call after the last insert.
  void build();
  bool empty() const { return nodes_.size() == 1; }

  // For every position where some token starts, the longest token starting there, by
  // increasing start. `steps`, when given, grows by the automaton transitions taken.
  std::vector<Match> longest_starts(std::string_view text, size_t* steps = nullptr) const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Node {
    std::vector<std::pair<uint8_t, uint32_t>> children;  // sorted by byte
    uint32_t fail = 0;     // the longest proper suffix that is also a trie node
    uint32_t longest = 0;  // the deepest token node among this node and its suffixes (0: none)
    uint32_t depth = 0;
    uint32_t token = kNone;
  };

  uint32_t child(uint32_t node, uint8_t byte) const;  // kNone when there is none
  uint32_t next(uint32_t node, uint8_t byte, size_t& steps) const;

  std::vector<Node> nodes_{1};
  std::array<uint32_t, 256> root_next_{};  // the root's transitions, 0 for none
};

}  // namespace tok
