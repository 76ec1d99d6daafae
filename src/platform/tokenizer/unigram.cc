// Unigram: the best-scoring segmentation of a word by dynamic programming over a piece trie.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/tokenizer/model.h"
#include "platform/tokenizer/text.h"

namespace tok {
namespace {

// An unknown character scores the lowest vocabulary score minus this, so with a lowest score of
// -12.5 it scores -22.5 and loses to any real piece of the same span.
constexpr double kUnkPenalty = 10.0;

}  // namespace

// Builds a byte trie with children sorted by byte for binary search; when two pieces share a text,
// the first id stays on the node.
void UnigramModel::insert(std::string_view piece, uint32_t id) {
  uint32_t node = 0;
  for (char ch : piece) {
    auto c = static_cast<uint8_t>(ch);
    auto& kids = trie_[node].children;
    auto it = std::lower_bound(kids.begin(), kids.end(), c,
                               [](const auto& kid, uint8_t v) { return kid.first < v; });
    if (it != kids.end() && it->first == c) {
      node = it->second;
      continue;
    }
    auto next = static_cast<uint32_t>(trie_.size());
    kids.insert(it, {c, next});
    trie_.emplace_back();
    node = next;
  }
  if (trie_[node].id < 0) trie_[node].id = id;
}

// A piece's id is its index in the "vocab" array, and scores_ is indexed the same way.
base::Result<UnigramModel> UnigramModel::from_json(const Json& json, std::string_view where) {
  UnigramModel m;
  TRY_ASSIGN(const Json* vocab, array_field(json, "vocab", where));
  m.trie_.emplace_back();
  m.min_score_ = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < vocab->size(); ++i) {
    const Json& entry = (*vocab)[i];
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
      return base::fail(error(fmt::format("{}.vocab[{}]: expected [piece, score]", where, i)));
    }
    auto id = static_cast<uint32_t>(i);
    std::string piece = entry[0].get<std::string>();
    double score = entry[1].get<double>();
    m.scores_.push_back(score);
    // Tracks the lowest score for the unknown penalty; an empty vocabulary leaves infinity, which
    // is reset to 0 below.
    m.min_score_ = std::min(m.min_score_, score);
    m.insert(piece, id);
    m.vocab_.add(std::move(piece), id);
  }
  TRY_ASSIGN(m.byte_fallback_, bool_field(json, "byte_fallback", false, where));
  if (const Json* unk = find_field(json, "unk_id")) {
    TRY_ASSIGN(uint32_t id, id_value(*unk, fmt::format("{}.unk_id", where)));
    // unk_id must index an existing entry, so with 5 entries only 0 to 4 are accepted.
    if (id >= vocab->size()) {
      return base::fail(error(fmt::format("{}: unk_id {} is not in the vocabulary", where, id)));
    }
    m.unk_id_ = id;
  }
  if (vocab->empty()) m.min_score_ = 0;
  return m;
}

// best[i] holds the highest score of a segmentation of the first i bytes and where its last piece
// starts; an empty word adds no ids.
base::Status UnigramModel::tokenize(std::string_view word, std::vector<uint32_t>& ids) const {
  if (word.empty()) return {};
  struct Node {
    double score = 0;
    int64_t start = -1;  // -1: not reached
    uint32_t id = 0;
  };
  size_t n = word.size();
  std::vector<Node> best(n + 1);
  double unk_score = min_score_ - kUnkPenalty;
  // Starts advance a whole character at a time, so every piece starts on a character boundary;
  // each boundary is reached, since a character gets either a one-character piece or the unknown
  // piece.
  for (size_t start = 0; start < n;) {
    double here = best[start].score;
    // Clipped to the bytes left so a truncated sequence at the end cannot reach past the word.
    size_t char_len = std::min(utf8_length(static_cast<unsigned char>(word[start])), n - start);
    bool single = false;
    uint32_t node = 0;
    // Walks the trie along the bytes from start; every node carrying an id is a piece ending at k
    // + 1 and offers a score for that end. Example: here -3 and a piece scoring -2 give -5, kept
    // if best[end] is unreached or lower.
    for (size_t k = start; k < n; ++k) {
      const auto& kids = trie_[node].children;
      auto c = static_cast<uint8_t>(word[k]);
      auto it = std::lower_bound(kids.begin(), kids.end(), c,
                                 [](const auto& kid, uint8_t v) { return kid.first < v; });
      if (it == kids.end() || it->first != c) break;
      node = it->second;
      if (trie_[node].id < 0) continue;
      auto id = static_cast<uint32_t>(trie_[node].id);
      size_t end = k + 1;
      double candidate = here + scores_[id];
      if (best[end].start < 0 || candidate > best[end].score) {
        best[end] = {candidate, static_cast<int64_t>(start), id};
      }
      if (end - start == char_len) single = true;
    }
    // The unknown piece covers one character and is offered only when no vocabulary piece is
    // exactly that character; it still competes with longer pieces through the same comparison.
    if (!single) {
      if (!unk_id_) return base::fail(error("the Unigram model has no unknown token (unk_id)"));
      size_t end = start + char_len;
      double candidate = here + unk_score;
      if (best[end].start < 0 || candidate > best[end].score) {
        best[end] = {candidate, static_cast<int64_t>(start), *unk_id_};
      }
    }
    start += char_len;
  }
  // Walk back, fusing runs of unknown pieces.
  std::vector<std::pair<size_t, size_t>> pieces;
  bool in_unk = false;
  for (size_t end = n; end > 0;) {
    const Node& node = best[end];
    auto start = static_cast<size_t>(node.start);
    bool unk = unk_id_ && node.id == *unk_id_;
    if (unk && in_unk) {
      pieces.back().first = start;
    } else {
      pieces.emplace_back(start, end);
    }
    in_unk = unk;
    end = start;
  }
  std::reverse(pieces.begin(), pieces.end());
  // Each span is looked up by text; a merged unknown span is usually absent, so it goes to byte
  // fallback or the unknown id.
  for (auto [b, e] : pieces) {
    std::string_view text = word.substr(b, e - b);
    if (auto id = vocab_.find(text)) {
      ids.push_back(*id);
      continue;
    }
    // Byte fallback needs a "<0xHH>" token for every byte of the span (byte 0xE2 needs "<0xE2>");
    // if any is missing the whole span becomes one unknown id.
    if (byte_fallback_) {
      std::vector<uint32_t> bytes;
      for (char c : text) {
        auto id = vocab_.find(fmt::format("<0x{:02X}>", static_cast<unsigned char>(c)));
        if (!id) break;
        bytes.push_back(*id);
      }
      if (bytes.size() == text.size()) {
        ids.insert(ids.end(), bytes.begin(), bytes.end());
        continue;
      }
    }
    if (!unk_id_) return base::fail(error("the Unigram model has no unknown token (unk_id)"));
    ids.push_back(*unk_id_);
  }
  return {};
}

}  // namespace tok
