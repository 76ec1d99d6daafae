// Reading a vocabulary object of a description.
#include "platform/tokenizer/vocab.h"

#include <fmt/format.h>

namespace tok {

// A duplicate id keeps its first text for token(), while a duplicate text takes the last id for
// find(): add("a", 1) then add("a", 2) gives find("a") == 2 and token(1) == token(2) == "a".
void Vocab::add(std::string text, uint32_t id) {
  tokens_.try_emplace(id, text);
  ids_.insert_or_assign(std::move(text), id);
}

// Entries are added in the given order, which decides the duplicate rules of add.
Vocab Vocab::from_entries(std::vector<std::pair<std::string, uint32_t>> entries) {
  Vocab v;
  v.ids_.reserve(entries.size());
  v.tokens_.reserve(entries.size());
  for (auto& [text, id] : entries) v.add(std::move(text), id);
  return v;
}

base::Result<Vocab> Vocab::from_json(const Json& object, std::string_view where) {
  if (!object.is_object()) return base::fail(error(fmt::format("{}: expected an object", where)));
  Vocab v;
  v.ids_.reserve(object.size());
  v.tokens_.reserve(object.size());
  // The first entry whose value is not a valid id stops the read and its error is returned, naming
  // the entry's key.
  for (auto it = object.begin(); it != object.end(); ++it) {
    auto id = id_value(it.value(), fmt::format("{} entry \"{}\"", where, it.key()));
    if (!id) return base::fail(id.error());
    v.add(it.key(), *id);
  }
  return v;
}

}  // namespace tok
