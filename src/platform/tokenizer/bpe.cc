// Byte-pair encoding: split a word into characters (or byte tokens), then apply the ranked
// merges lowest rank first, leftmost first among equals.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "platform/tokenizer/model.h"
#include "platform/tokenizer/text.h"

namespace tok {

// Shared through a pointer, so copies of a model use one cache, and const tokenize can still fill
// it under the mutex. Once kCapacity words are stored, nothing more is added and nothing is
// evicted. Words of kMaxWordBytes bytes or more are never cached.
struct BpeModel::Cache {
  static constexpr size_t kCapacity = 10000;
  static constexpr size_t kMaxWordBytes = 256;
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<uint32_t>, StringHash, std::equal_to<>> words;
};


base::Result<BpeModel> BpeModel::from_json(const Json& json, BulkFields& bulk,
                                           std::string_view where) {
  BpeModel m;
  TRY_ASSIGN(m.vocab_, model_vocab(json, bulk, where));
  TRY_ASSIGN(m.unk_token_, optional_string_field(json, "unk_token", where));
  TRY_ASSIGN(m.continuing_subword_prefix_,
             optional_string_field(json, "continuing_subword_prefix", where));
  TRY_ASSIGN(m.end_of_word_suffix_, optional_string_field(json, "end_of_word_suffix", where));
  TRY_ASSIGN(m.byte_fallback_, bool_field(json, "byte_fallback", false, where));
  TRY_ASSIGN(m.fuse_unk_, bool_field(json, "fuse_unk", false, where));
  TRY_ASSIGN(m.ignore_merges_, bool_field(json, "ignore_merges", false, where));
  // Any dropout field that is not the number 0 is refused.
  if (const Json* dropout = find_field(json, "dropout");
      dropout && !(dropout->is_number() && dropout->get<double>() == 0.0)) {
    return base::fail(error(fmt::format("{}: BPE dropout is not supported", where)));
  }
  // Byte tokens are looked up by their names "<0x00>" through "<0xFF>", in upper-case hex; a byte
  // with no such token gets -1. This runs after the vocabulary is read, and merges are read after
  // it, because add_merge resolves names to ids.
  for (int b = 0; b < 256; ++b) {
    auto id = m.vocab_.find(fmt::format("<0x{:02X}>", b));
    m.byte_ids_[b] = id ? static_cast<int64_t>(*id) : -1;
  }
  TRY(m.read_merges(json, bulk, where));
  m.cache_ = std::make_shared<Cache>();
  return m;
}

base::Status BpeModel::add_merge(std::string_view a, std::string_view b, size_t rank,
                                 std::string_view where) {
  // The merged name is a followed by b with b's continuing-subword prefix cut off. Example: with
  // prefix "##", merging "un" and "##able" looks up "unable".
  size_t prefix_len = continuing_subword_prefix_ ? continuing_subword_prefix_->size() : 0;
  auto a_id = vocab_.find(a);
  auto b_id = vocab_.find(b);
  std::string merged(a);
  if (b.size() >= prefix_len) merged += b.substr(prefix_len);
  // The merged name is looked up only when both parts are known. The error names the first missing
  // one: a, then b, then the merged name.
  auto n = a_id && b_id ? vocab_.find(merged) : std::nullopt;
  if (!n) {
    std::string_view missing = !a_id ? a : !b_id ? b : std::string_view(merged);
    return base::fail(
        error(fmt::format("{}: merge {} (\"{} {}\") needs \"{}\", which is not in the vocabulary",
                          where, rank, a, b, missing)));
  }
  // The key packs a's id into the high 32 bits and b's id into the low bits. If the same pair
  // appears again, the later entry's rank replaces the earlier one.
  merges_.insert_or_assign((uint64_t{*a_id} << 32) | *b_id,
                           Merge{static_cast<uint32_t>(rank), *n});
  return {};
}

// A "merges" field in the tree takes precedence. The flat list collected by the description reader
// is used only when that field is absent.
base::Status BpeModel::read_merges(const Json& json, BulkFields& bulk, std::string_view where) {
  auto bad = [&](size_t rank) {
    return base::fail(
        error(fmt::format("{}: merge {} must be \"a b\" or [\"a\", \"b\"]", where, rank)));
  };
  auto split = [](std::string_view s) -> std::optional<std::pair<std::string_view, std::string_view>> {
    size_t space = s.find(' ');
    // Requires exactly one space. "a b c" and "ab" are refused, and each side may be empty.
    if (space == std::string_view::npos || s.find(' ', space + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    return std::pair{s.substr(0, space), s.substr(space + 1)};
  };
  if (const Json* merges = find_field(json, "merges")) {
    if (!merges->is_array()) {
      return base::fail(error(fmt::format("{}: field \"merges\" must be an array", where)));
    }
    merges_.reserve(merges->size());
    for (size_t rank = 0; rank < merges->size(); ++rank) {
      const Json& e = (*merges)[rank];
      if (e.is_string()) {
        auto pair = split(e.get_ref<const std::string&>());
        if (!pair) return bad(rank);
        TRY(add_merge(pair->first, pair->second, rank, where));
      } else if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string()) {
        TRY(add_merge(e[0].get_ref<const std::string&>(), e[1].get_ref<const std::string&>(), rank,
                      where));
      } else {
        return bad(rank);
      }
    }
    return {};
  }
  // The flat list is released after use, so a second read from the same bulk fields finds no
  // merges.
  if (!bulk.merges) return {};
  const auto& list = *bulk.merges;
  merges_.reserve(list.size());
  for (size_t rank = 0; rank < list.size(); ++rank) {
    // merge_is_pair marks entries that were two-element arrays. For the others, first holds the
    // whole "a b" string.
    if (bulk.merge_is_pair[rank]) {
      TRY(add_merge(list[rank].first, list[rank].second, rank, where));
      continue;
    }
    auto pair = split(list[rank].first);
    if (!pair) return bad(rank);
    TRY(add_merge(pair->first, pair->second, rank, where));
  }
  bulk.merges.reset();
  return {};
}

// With ignore_merges, a word that is itself in the vocabulary gives its single id. The cache
// lookup and the store take the lock separately and merging runs unlocked, so two threads may both
// merge the same word; emplace keeps the first result.
base::Status BpeModel::tokenize(std::string_view word, std::vector<uint32_t>& ids) const {
  if (word.empty()) return {};
  if (ignore_merges_) {
    if (auto id = vocab_.find(word)) {
      ids.push_back(*id);
      return {};
    }
  }
  bool cacheable = word.size() < Cache::kMaxWordBytes;
  if (cacheable) {
    std::lock_guard lock(cache_->mutex);
    if (auto it = cache_->words.find(word); it != cache_->words.end()) {
      ids.insert(ids.end(), it->second.begin(), it->second.end());
      return {};
    }
  }
  std::vector<uint32_t> symbols;
  TRY(merge_word(word, symbols));
  ids.insert(ids.end(), symbols.begin(), symbols.end());
  if (cacheable) {
    std::lock_guard lock(cache_->mutex);
    if (cache_->words.size() < Cache::kCapacity) cache_->words.emplace(word, std::move(symbols));
  }
  return {};
}

// Each UTF-8 character becomes one symbol. Its length comes from its lead byte and is clipped at
// the end of the word. Non-first characters get the continuing prefix and the last one gets the
// end-of-word suffix before lookup. Example: with "##" and "</w>", "ab" looks up "a" and then
// "##b</w>".
base::Status BpeModel::merge_word(std::string_view word, std::vector<uint32_t>& symbols) const {
  symbols.reserve(word.size());
  int64_t pending_unk = -1;  // an unknown token not yet emitted
  std::string piece;
  for (size_t i = 0; i < word.size();) {
    size_t len = utf8_length(static_cast<unsigned char>(word[i]));
    if (i + len > word.size()) len = word.size() - i;
    std::string_view ch = word.substr(i, len);
    bool first = i == 0, last = i + len == word.size();
    i += len;
    std::string_view key = ch;
    if ((!first && continuing_subword_prefix_) || (last && end_of_word_suffix_)) {
      piece.clear();
      if (!first && continuing_subword_prefix_) piece += *continuing_subword_prefix_;
      piece += ch;
      if (last && end_of_word_suffix_) piece += *end_of_word_suffix_;
      key = piece;
    }
    // A known piece first emits any pending unknown token, so that unknowns and known pieces keep
    // their order.
    if (auto id = vocab_.find(key)) {
      if (pending_unk >= 0) symbols.push_back(static_cast<uint32_t>(pending_unk));
      pending_unk = -1;
      symbols.push_back(*id);
      continue;
    }
    // The byte tokens cover every byte of the key, including those of an added prefix or suffix,
    // and are used only when every one of those bytes has a token.
    if (byte_fallback_ && std::all_of(key.begin(), key.end(), [&](char c) {
          return byte_ids_[static_cast<unsigned char>(c)] >= 0;
        })) {
      // A pending unknown token stays pending here, as in the reference library.
      for (char c : key)
        symbols.push_back(static_cast<uint32_t>(byte_ids_[static_cast<unsigned char>(c)]));
      continue;
    }
    // Without an unknown token, a character with no entry is dropped.
    if (!unk_token_) continue;
    auto unk = vocab_.find(*unk_token_);
    if (!unk) {
      return base::fail(
          error(fmt::format("the unknown token \"{}\" is not in the vocabulary", *unk_token_)));
    }
    // With fuse_unk, a run of unknown characters yields one unknown token; without it, each one
    // emits its own.
    if (pending_unk >= 0 && !fuse_unk_) symbols.push_back(static_cast<uint32_t>(pending_unk));
    pending_unk = *unk;
  }
  if (pending_unk >= 0) symbols.push_back(static_cast<uint32_t>(pending_unk));
  apply_merges(symbols);
  return {};
}

// Merges are taken from a min-heap ordered by rank and then by position, so the lowest rank is
// applied first and the leftmost pair wins among equals. Example: symbols a b c with (a,b)→X at
// rank 0 and (X,c)→Y at rank 1. Rank 0 fires at position 0, which pushes (X,c) at position 0, and
// then that merge gives Y.
void BpeModel::apply_merges(std::vector<uint32_t>& symbols) const {
  size_t n = symbols.size();
  if (n < 2) return;
  // Linked list over the symbols; a merged-away symbol is marked dead.
  std::vector<int32_t> prev(n), next(n);
  std::vector<bool> alive(n, true);
  for (size_t i = 0; i < n; ++i) {
    prev[i] = static_cast<int32_t>(i) - 1;
    next[i] = i + 1 < n ? static_cast<int32_t>(i + 1) : -1;
  }
  struct Entry {
    uint32_t rank;
    uint32_t pos;
    uint32_t new_id;
  };
  // Ordering by "later" turns the standard max-heap functions into a min-heap.
  auto later = [](const Entry& a, const Entry& b) {
    return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos;
  };
  std::vector<Entry> heap;
  heap.reserve(n);
  for (size_t i = 0; i + 1 < n; ++i) {
    if (const Merge* m = find_merge(symbols[i], symbols[i + 1])) {
      heap.push_back({m->rank, static_cast<uint32_t>(i), m->new_id});
    }
  }
  std::make_heap(heap.begin(), heap.end(), later);
  auto push = [&](Entry e) {
    heap.push_back(e);
    std::push_heap(heap.begin(), heap.end(), later);
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Entry top = heap.back();
    heap.pop_back();
    size_t pos = top.pos;
    // An entry is stale if its left symbol was merged away or no longer has a right neighbour.
    if (!alive[pos] || next[pos] < 0) continue;
    auto right = static_cast<size_t>(next[pos]);
    const Merge* m = find_merge(symbols[pos], symbols[right]);
    // It is also stale if the left or right symbol changed since the entry was pushed, so the pair
    // no longer gives the same new id.
    if (!m || m->new_id != top.new_id) continue;
    symbols[pos] = top.new_id;
    alive[right] = false;
    next[pos] = next[right];
    if (next[right] >= 0) prev[static_cast<size_t>(next[right])] = static_cast<int32_t>(pos);
    // The merged symbol forms new pairs with both of its neighbours; those pairs are pushed as
    // fresh entries.
    if (prev[pos] >= 0) {
      auto p = static_cast<size_t>(prev[pos]);
      if (const Merge* pm = find_merge(symbols[p], symbols[pos])) {
        push({pm->rank, static_cast<uint32_t>(p), pm->new_id});
      }
    }
    if (next[pos] >= 0) {
      if (const Merge* nm = find_merge(symbols[pos], symbols[static_cast<size_t>(next[pos])])) {
        push({nm->rank, static_cast<uint32_t>(pos), nm->new_id});
      }
    }
  }
  // Compacts the surviving symbols in place, keeping their order.
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (alive[i]) symbols[out++] = symbols[i];
  }
  symbols.resize(out);
}

}  // namespace tok
