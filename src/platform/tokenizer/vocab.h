// A token vocabulary: text to id and back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/tokenizer/json_fields.h"

namespace tok {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Vocab {
 public:
  // Reads a {"token": id, ...} object.
  static base::Result<Vocab> from_json(const Json& object, std::string_view where);

  // Takes (text, id) entries in file order.
  static Vocab from_entries(std::vector<std::pair<std::string, uint32_t>> entries);

  // Adds one entry (the first text given an id is the one id_to_token answers).
  void add(std::string text, uint32_t id);

  std::optional<uint32_t> find(std::string_view text) const {
    auto it = ids_.find(text);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  const std::string* token(uint32_t id) const {
    auto it = tokens_.find(id);
    return it == tokens_.end() ? nullptr : &it->second;
  }
  size_t size() const { return ids_.size(); }

 private:
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> ids_;
  std::unordered_map<uint32_t, std::string> tokens_;
};

}  // namespace tok
