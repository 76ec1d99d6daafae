// The flat vocabulary and pair tables, and reading a vocabulary object of a description.
#include "platform/tokenizer/vocab.h"

#include <algorithm>

#include <fmt/format.h>

namespace tok {

int64_t Vocab::find_entry(std::string_view text, uint64_t hash) const {
  if (slots_.empty()) return -1;
  size_t mask = slots_.size() - 1;
  auto tag = static_cast<uint32_t>(hash >> 32);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint64_t slot = slots_[i];
    if (slot == 0) return -1;
    if (static_cast<uint32_t>(slot >> 32) == tag) {
      auto entry = static_cast<uint32_t>(slot) - 1;
      if (text_of(entry) == text) return entry;
    }
  }
}

void Vocab::grow() {
  size_t capacity = std::max<size_t>(64, slots_.size() * 2);
  slots_.assign(capacity, 0);
  size_t mask = capacity - 1;
  for (uint32_t e = 0; e < entry_ids_.size(); ++e) {
    uint64_t hash = StringHash{}(text_of(e));
    size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = (uint64_t{entry_hash_[e]} << 32) | (e + 1);
  }
}

void Vocab::set_entry_of_id(uint32_t id, uint32_t entry) {
  // Ids are mostly dense; a far-off id goes to the side table instead of a huge array.
  if (id < dense_ids_.size() || id <= 4 * entry_ids_.size() + 1024) {
    if (id >= dense_ids_.size())
      dense_ids_.resize(std::max<size_t>(id + 1, dense_ids_.size() * 3 / 2), kNone);
    if (dense_ids_[id] == kNone && !sparse_ids_.contains(id)) dense_ids_[id] = entry;
    return;
  }
  sparse_ids_.try_emplace(id, entry);
}

void Vocab::add(std::string_view text, uint32_t id) {
  uint64_t hash = StringHash{}(text);
  int64_t found = find_entry(text, hash);
  if (found >= 0) {
    entry_ids_[static_cast<size_t>(found)] = id;
    set_entry_of_id(id, static_cast<uint32_t>(found));
    return;
  }
  if ((entry_ids_.size() + 1) * 2 > slots_.size()) grow();
  auto entry = static_cast<uint32_t>(entry_ids_.size());
  arena_.append(text);
  offsets_.push_back(static_cast<uint32_t>(arena_.size()));
  entry_ids_.push_back(id);
  entry_hash_.push_back(static_cast<uint32_t>(hash >> 32));
  size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = (uint64_t{entry_hash_.back()} << 32) | (entry + 1);
  longest_ = std::max(longest_, text.size());
  set_entry_of_id(id, entry);
}

std::optional<uint32_t> Vocab::find(std::string_view text) const {
  int64_t e = find_entry(text, StringHash{}(text));
  if (e < 0) return std::nullopt;
  return entry_ids_[static_cast<size_t>(e)];
}

std::optional<std::string_view> Vocab::token(uint32_t id) const {
  // An id may sit in the side table though the dense array has grown past it since.
  if (id < dense_ids_.size() && dense_ids_[id] != kNone) return text_of(dense_ids_[id]);
  auto it = sparse_ids_.find(id);
  if (it == sparse_ids_.end()) return std::nullopt;
  return text_of(it->second);
}

Vocab Vocab::from_entries(std::vector<std::pair<std::string, uint32_t>> entries) {
  Vocab v;
  size_t bytes = 0;
  for (const auto& e : entries) bytes += e.first.size();
  v.arena_.reserve(bytes);
  v.offsets_.reserve(entries.size() + 1);
  v.entry_ids_.reserve(entries.size());
  v.entry_hash_.reserve(entries.size());
  size_t capacity = 64;
  while (capacity < entries.size() * 2 + 2) capacity *= 2;
  v.slots_.assign(capacity, 0);
  for (const auto& [text, id] : entries) v.add(text, id);
  return v;
}

base::Result<Vocab> Vocab::from_json(const Json& object, std::string_view where) {
  if (!object.is_object()) return base::fail(error(fmt::format("{}: expected an object", where)));
  Vocab v;
  for (auto it = object.begin(); it != object.end(); ++it) {
    auto id = id_value(it.value(), fmt::format("{} entry \"{}\"", where, it.key()));
    if (!id) return base::fail(id.error());
    v.add(it.key(), *id);
  }
  return v;
}

void PairTable::reserve(size_t n) {
  size_t capacity = 64;
  while (capacity < n * 2 + 2) capacity *= 2;
  if (capacity <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{0, {0, 0}, false});
  count_ = 0;
  for (const Slot& s : old) {
    if (s.used)
      insert_or_assign(static_cast<uint32_t>(s.key >> 32), static_cast<uint32_t>(s.key), s.value);
  }
}

void PairTable::insert_or_assign(uint32_t a, uint32_t b, Value v) {
  if ((count_ + 1) * 2 > slots_.size()) reserve(std::max<size_t>(32, count_ * 2));
  uint64_t key = (uint64_t{a} << 32) | b;
  size_t mask = slots_.size() - 1;
  for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (!s.used) {
      s = Slot{key, v, true};
      ++count_;
      return;
    }
    if (s.key == key) {
      s.value = v;
      return;
    }
  }
}

const PairTable::Value* PairTable::find(uint32_t a, uint32_t b) const {
  if (slots_.empty()) return nullptr;
  uint64_t key = (uint64_t{a} << 32) | b;
  size_t mask = slots_.size() - 1;
  for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (!s.used) return nullptr;
    if (s.key == key) return &s.value;
  }
}

}  // namespace tok
