// Choosing the model of a description and dispatching to it.
#include "platform/tokenizer/model.h"

#include <fmt/format.h>

namespace tok {

base::Result<Model> Model::from_json(const Json& json, BulkFields& bulk, std::string_view where) {
  if (!json.is_object()) return base::fail(error(fmt::format("{}: expected an object", where)));
  std::string type;
  // An explicit "type" tag always wins. Without one, either a "merges" field left in the tree or
  // merges already moved into `bulk` marks the model as BPE.
  if (find_field(json, "type")) {
    TRY_ASSIGN(type, type_tag(json, where));
  } else if (find_field(json, "merges") || bulk.merges) {
    type = "BPE";  // older descriptions leave the tag out
  } else {
    return base::fail(error(fmt::format("{}: missing field \"type\"", where)));
  }
  // `at` carries the type name into each model reader's errors, while the unknown-type error below
  // uses the plain `where`.
  std::string at = fmt::format("{} ({})", where, type);
  if (type == "BPE") {
    TRY_ASSIGN(auto m, BpeModel::from_json(json, bulk, at));
    return Model{std::move(m)};
  }
  if (type == "WordPiece") {
    TRY_ASSIGN(auto m, WordPieceModel::from_json(json, bulk, at));
    return Model{std::move(m)};
  }
  if (type == "WordLevel") {
    TRY_ASSIGN(auto m, WordLevelModel::from_json(json, bulk, at));
    return Model{std::move(m)};
  }
  if (type == "Unigram") {
    // Only the three readers that can use vocabulary or merges take `bulk`; Unigram reads
    // everything from the tree.
    TRY_ASSIGN(auto m, UnigramModel::from_json(json, at));
    return Model{std::move(m)};
  }
  return base::fail(error(fmt::format("{}: unknown model type \"{}\"", where, type)));
}

base::Result<Vocab> model_vocab(const Json& json, BulkFields& bulk, std::string_view where) {
  // A "vocab" still in the tree takes precedence over the bulk list and goes through
  // Vocab::from_json, which checks its shape.
  if (const Json* v = find_field(json, "vocab")) {
    return Vocab::from_json(*v, fmt::format("{}.vocab", where));
  }
  if (bulk.vocab) {
    Vocab v = Vocab::from_entries(std::move(*bulk.vocab));
    // The bulk list is moved into the vocabulary and the optional is cleared. A second call
    // therefore fails with the object error instead of reading moved-from entries.
    bulk.vocab.reset();
    return v;
  }
  return base::fail(error(fmt::format("{}: field \"vocab\" must be an object", where)));
}

base::Status Model::tokenize(std::string_view word, std::vector<uint32_t>& ids) const {
  return std::visit([&](const auto& m) { return m.tokenize(word, ids); }, kind);
}

const Vocab& Model::vocab() const {
  return std::visit(
      [](const auto& m) -> const Vocab& {
        // BpeModel and UnigramModel expose vocab() as a method, while WordPieceModel and
        // WordLevelModel hold a public vocab field. The requires-expression picks the right access
        // for each alternative at compile time.
        if constexpr (requires { m.vocab(); }) {
          return m.vocab();
        } else {
          return m.vocab;
        }
      },
      kind);
}

}  // namespace tok
