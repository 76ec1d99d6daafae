// The reversed-token automaton: a byte trie of the tokens read backwards, with failure links
// computed breadth first, so that each node also knows the longest token among its suffixes.
#include "platform/tokenizer/token_matcher.h"

#include <algorithm>

namespace tok {

uint32_t TokenMatcher::child(uint32_t node, uint8_t byte) const {
  if (node == 0) return root_next_[byte] ? root_next_[byte] : kNone;
  const auto& kids = nodes_[node].children;
  auto it = std::lower_bound(kids.begin(), kids.end(), byte,
                             [](const auto& kid, uint8_t v) { return kid.first < v; });
  return it != kids.end() && it->first == byte ? it->second : kNone;
}

// One byte of input: follow failure links until a node can take the byte, or the root.
uint32_t TokenMatcher::next(uint32_t node, uint8_t byte, size_t& steps) const {
  for (;;) {
    ++steps;
    if (uint32_t to = child(node, byte); to != kNone) return to;
    if (node == 0) return 0;
    node = nodes_[node].fail;
  }
}

void TokenMatcher::insert(std::string_view text, uint32_t token) {
  if (text.empty()) return;
  uint32_t node = 0;
  for (size_t i = text.size(); i-- > 0;) {
    auto c = static_cast<uint8_t>(text[i]);
    auto& kids = nodes_[node].children;
    auto it = std::lower_bound(kids.begin(), kids.end(), c,
                               [](const auto& kid, uint8_t v) { return kid.first < v; });
    if (it != kids.end() && it->first == c) {
      node = it->second;
      continue;
    }
    auto fresh = static_cast<uint32_t>(nodes_.size());
    uint32_t depth = nodes_[node].depth + 1;
    kids.insert(it, {c, fresh});
    if (node == 0) root_next_[c] = fresh;
    nodes_.emplace_back();
    nodes_.back().depth = depth;
    node = fresh;
  }
  if (nodes_[node].token == kNone) nodes_[node].token = token;
}

void TokenMatcher::build() {
  // Breadth first, so that a node's failure target (always shallower) is complete before it.
  std::vector<uint32_t> queue;
  queue.reserve(nodes_.size());
  for (const auto& [c, kid] : nodes_[0].children) {
    nodes_[kid].fail = 0;
    queue.push_back(kid);
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    uint32_t node = queue[head];
    Node& n = nodes_[node];
    n.longest = n.token != kNone ? node : nodes_[n.fail].longest;
    for (const auto& [c, kid] : n.children) {
      uint32_t f = n.fail;
      while (f != 0 && child(f, c) == kNone) f = nodes_[f].fail;
      uint32_t to = child(f, c);
      nodes_[kid].fail = to == kNone ? 0 : to;
      queue.push_back(kid);
    }
  }
}

std::vector<TokenMatcher::Match> TokenMatcher::longest_starts(std::string_view text,
                                                              size_t* steps) const {
  std::vector<Match> out;
  if (empty()) return out;
  size_t taken = 0;
  uint32_t node = 0;
  for (size_t pos = text.size(); pos-- > 0;) {
    auto c = static_cast<uint8_t>(text[pos]);
    if (node == 0 && root_next_[c] == 0) {
      ++taken;
      continue;
    }
    node = next(node, c, taken);
    if (uint32_t hit = nodes_[node].longest; hit != 0) {
      out.push_back(Match{pos, pos + nodes_[hit].depth, nodes_[hit].token});
    }
  }
  if (steps) *steps += taken;
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace tok
