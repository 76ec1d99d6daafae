// The tokenizer pipeline: reading a description and running encode and decode through it.
#include "platform/tokenizer/tokenizer.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/utf8.h"
#include "platform/tokenizer/added_vocabulary.h"
#include "platform/tokenizer/decoder.h"
#include "platform/tokenizer/description_reader.h"
#include "platform/tokenizer/json_fields.h"
#include "platform/tokenizer/model.h"
#include "platform/tokenizer/normalizer.h"
#include "platform/tokenizer/post_processor.h"
#include "platform/tokenizer/pre_tokenizer.h"

namespace tok {
namespace {

// The limit counts the post-processor's special tokens too, so encode keeps max_length minus their
// count of model ids; from_left drops ids from the front instead of the back.
struct Truncation {
  size_t max_length = 0;
  bool from_left = false;
};

struct Padding {
  std::optional<size_t> fixed_length;  // nothing: as long as the (single) encoding
  // Zero means no rounding; otherwise the padded length is rounded up to a multiple of it, so 13
  // ids with multiple_of 8 become 16.
  size_t multiple_of = 0;
  uint32_t pad_id = 0;
  bool on_left = false;
};

// Whether the "direction" field of a truncation or padding object says "Left".
base::Result<bool> is_left(const Json& object, std::string_view where) {
  // No "direction" field reads as right; any string other than exactly "Left" (such as "Right" or
  // "left") is also right, while a non-string fails.
  const Json* v = find_field(object, "direction");
  if (!v) return false;
  if (!v->is_string()) {
    return base::fail(error(fmt::format("{}: field \"direction\" must be a string", where)));
  }
  return v->get_ref<const std::string&>() == "Left";
}

base::Result<std::optional<Truncation>> truncation_from_json(const Json& root) {
  // Without a "truncation" field the optional stays empty and encode never truncates; 512 is the
  // fallback given for a missing max_length.
  const Json* t = find_field(root, "truncation");
  if (!t) return std::optional<Truncation>();
  Truncation out;
  TRY_ASSIGN(out.max_length, uint_field(*t, "max_length", 512, "truncation"));
  TRY_ASSIGN(out.from_left, is_left(*t, "truncation"));
  return std::optional<Truncation>(out);
}

base::Result<std::optional<Padding>> padding_from_json(const Json& root) {
  const Json* p = find_field(root, "padding");
  if (!p) return std::optional<Padding>();
  Padding out;
  // Only an object strategy with a "Fixed" key sets a fixed length; any other strategy leaves it
  // empty, so encode pads to the encoding's own length, rounded by multiple_of.
  if (const Json* strategy = find_field(*p, "strategy"); strategy && strategy->is_object()) {
    if (const Json* fixed = find_field(*strategy, "Fixed")) {
      if (!fixed->is_number_unsigned()) {
        return base::fail(
            error("padding: field \"strategy\".Fixed must be a non-negative integer"));
      }
      out.fixed_length = fixed->get<size_t>();
    }
  }
  TRY_ASSIGN(out.multiple_of, uint_field(*p, "pad_to_multiple_of", 0, "padding"));
  // Without "pad_id" the padding id stays 0.
  const Json* pad_id = find_field(*p, "pad_id");
  if (pad_id) {
    TRY_ASSIGN(out.pad_id, id_value(*pad_id, "padding.pad_id"));
  }
  TRY_ASSIGN(out.on_left, is_left(*p, "padding"));
  return std::optional<Padding>(out);
}

}  // namespace

// Each optional component is empty when the description lacks it, except model, which from_json
// always fills or fails; encode, decode and the lookups use model without a check because of that.
struct Tokenizer::Impl {
  std::optional<Normalizer> normalizer;
  std::optional<PreTokenizer> pre_tokenizer;
  std::optional<Model> model;
  std::optional<PostProcessor> post_processor;
  std::optional<Decoder> decoder;
  AddedVocabulary added;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
};

// The move operations and destructor are defaulted here, where Impl is complete, as unique_ptr
// needs the full type to destroy it.
Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

base::Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  TRY_ASSIGN(Description description, read_description(json_text));
  const Json& root = description.tree;
  if (!root.is_object()) return base::fail(error("the description must be a JSON object"));
  auto impl = std::make_unique<Impl>();
  if (const Json* n = find_field(root, "normalizer")) {
    TRY_ASSIGN(impl->normalizer, Normalizer::from_json(*n, "normalizer"));
  }
  if (const Json* p = find_field(root, "pre_tokenizer")) {
    TRY_ASSIGN(impl->pre_tokenizer, PreTokenizer::from_json(*p, "pre_tokenizer"));
  }
  // The model is the one required component; it also receives the description's bulk fields.
  const Json* model = find_field(root, "model");
  if (!model) return base::fail(error("the description has no \"model\""));
  TRY_ASSIGN(impl->model, Model::from_json(*model, description.bulk, "model"));
  if (const Json* p = find_field(root, "post_processor")) {
    TRY_ASSIGN(impl->post_processor, PostProcessor::from_json(*p, "post_processor"));
  }
  if (const Json* d = find_field(root, "decoder")) {
    TRY_ASSIGN(impl->decoder, Decoder::from_json(*d, "decoder"));
  }
  // Read after the normalizer because the added vocabulary is handed the normalizer (or null); a
  // missing "added_tokens" field is passed as null.
  TRY_ASSIGN(impl->added,
             AddedVocabulary::from_json(find_field(root, "added_tokens"),
                                        impl->normalizer ? &*impl->normalizer : nullptr));
  TRY_ASSIGN(impl->truncation, truncation_from_json(root));
  TRY_ASSIGN(impl->padding, padding_from_json(root));
  return Tokenizer(std::move(impl));
}

base::Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view text,
                                                      bool add_special_tokens) const {
  // Validation comes first so every later stage sees well-formed UTF-8.
  if (auto valid = base::validate_utf8(text); !valid) {
    return base::fail(
        error(fmt::format("input text is not valid UTF-8: {}", valid.error().message())));
  }
  const Impl& t = *impl_;
  // Added tokens are cut out before normalisation; pieces that are added tokens carry their id and
  // never reach the model.
  TRY_ASSIGN(Pieces pieces,
             t.added.split_and_normalize(text, t.normalizer ? &*t.normalizer : nullptr));
  if (t.pre_tokenizer) TRY(t.pre_tokenizer->apply(pieces));
  std::vector<uint32_t> ids;
  // A size guess only: about one id per three bytes plus room for special tokens.
  ids.reserve(text.size() / 3 + 8);
  for (const Piece& p : pieces) {
    if (p.id) {
      ids.push_back(*p.id);
    } else {
      TRY(t.model->tokenize(p.text, ids));
    }
  }
  // Truncation runs before the post-processor so its special tokens are never cut. Example:
  // max_length 512 and 2 special tokens keep 510 ids; when max_length is at most the special
  // count, keep is 0 and every model id is dropped.
  if (t.truncation) {
    size_t added = add_special_tokens && t.post_processor ? t.post_processor->added_count() : 0;
    size_t keep = t.truncation->max_length > added ? t.truncation->max_length - added : 0;
    if (ids.size() > keep) {
      if (t.truncation->from_left) {
        // Erases all but the last keep ids, so from_left keeps the end of the text.
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
      } else {
        ids.resize(keep);
      }
    }
  }
  if (add_special_tokens && t.post_processor) t.post_processor->apply(ids);
  // Padding runs last and never shortens: with fixed_length 10 and 13 ids the target 10 is below
  // 13 and nothing is added, while with multiple_of 8 it rounds to 16 and 3 pad ids are inserted.
  if (t.padding) {
    size_t target = t.padding->fixed_length.value_or(ids.size());
    size_t m = t.padding->multiple_of;
    if (m > 0 && target % m != 0) target += m - target % m;
    if (target > ids.size()) {
      size_t n = target - ids.size();
      auto where = t.padding->on_left ? ids.begin() : ids.end();
      // Inserts n copies of pad_id at the front when on_left, else at the end.
      ids.insert(where, n, t.padding->pad_id);
    }
  }
  return ids;
}

base::Result<std::string> Tokenizer::decode(std::span<const uint32_t> ids,
                                            bool skip_special_tokens) const {
  const Impl& t = *impl_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  const Vocab& vocab = t.model->vocab();
  for (uint32_t id : ids) {
    std::optional<std::string_view> token;
    // An added token's text wins over the vocabulary's for the same id.
    if (const std::string* added = t.added.id_to_token(id)) {
      token = *added;
    } else {
      token = vocab.token(id);
    }
    // Ids known to neither table are skipped silently.
    if (!token) continue;
    // Special status is asked of the token text, not the id.
    if (skip_special_tokens && t.added.is_special(*token)) continue;
    tokens.emplace_back(*token);
  }
  // Without a decoder the token texts are joined with single spaces.
  if (!t.decoder) {
    std::string out;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i) out += ' ';
      out += tokens[i];
    }
    return out;
  }
  // The decoder rewrites the token list in place; its output is concatenated with no separator.
  TRY(t.decoder->apply(tokens));
  std::string out;
  for (const std::string& s : tokens) out += s;
  return out;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = impl_->added.token_to_id(token)) return id;
  return impl_->model->vocab().find(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (const std::string* t = impl_->added.id_to_token(id)) return *t;
  if (auto t = impl_->model->vocab().token(id)) return std::string(*t);
  return std::nullopt;
}

// Starts from the vocabulary's size and adds only added tokens whose id the vocabulary lacks: a
// vocabulary of 30000 plus added ids 30000 and 30001 gives 30002, while an added token reusing id
// 100 adds nothing.
size_t Tokenizer::vocab_size() const {
  size_t n = impl_->model->vocab().size();
  for (const AddedToken& t : impl_->added.tokens()) {
    if (!impl_->model->vocab().token(t.id)) ++n;
  }
  return n;
}

}  // namespace tok
