// A SAX reader that builds the JSON tree of a description, except for the model's vocabulary
// and merges, which it collects into flat lists (building them as a tree costs most of a
// second for the largest real files).
#include "platform/tokenizer/description_reader.h"

#include <algorithm>

#include <fmt/format.h>

namespace tok {
namespace {

// Where byte `offset` of `text` lies, as 1-based line and column.
std::pair<size_t, size_t> line_column(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
  size_t last_newline = text.rfind('\n', offset == 0 ? 0 : offset - 1);
  size_t column =
      last_newline == std::string_view::npos || offset == 0 ? offset + 1 : offset - last_newline;
  return {line, column};
}

// Builds the tree in kTree mode. In kVocab it collects the "model.vocab" object as (key, id)
// pairs; in kMerges and kMergePair it collects "model.merges" as strings or string pairs. Any
// value that does not fit these flat shapes calls to_tree and falls back to building the tree.
class Reader : public nlohmann::json_sax<Json> {
 public:
  explicit Reader(Description& out) : out_(out) {}

  bool null() override { return value(Json(nullptr)); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    // Only a vocabulary id that fits in 32 bits is collected. Anything else goes through value(),
    // which rebuilds the vocabulary as a tree first.
    if (mode_ == Mode::kVocab && v <= 0xFFFFFFFFull) {
      vocab_.emplace_back(std::move(pending_key_), static_cast<uint32_t>(v));
      return true;
    }
    return value(Json(v));
  }
  bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
  bool string(string_t& v) override {
    if (mode_ == Mode::kMerges) {
      merges_.emplace_back(std::move(v), std::string());
      merge_is_pair_.push_back(false);
      return true;
    }
    if (mode_ == Mode::kMergePair) {
      pair_.push_back(std::move(v));
      return true;
    }
    return value(Json(std::move(v)));
  }
  // Binary values are stored as null.
  bool binary(binary_t&) override { return value(Json(nullptr)); }

  bool start_object(std::size_t) override { return enter() && begin_object(); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  // Ends a collected vocabulary. No tree container was opened for it, so close() must not run, and
  // the list moves into the bulk fields.
  bool end_object() override {
    --depth_;
    if (mode_ == Mode::kVocab) {
      mode_ = Mode::kTree;
      out_.bulk.vocab = std::move(vocab_);
      return true;
    }
    return close();
  }
  bool start_array(std::size_t) override { return enter() && begin_array(); }
  bool end_array() override {
    --depth_;
    // A nested merge array is a pair only with exactly two strings. Any other size falls through,
    // and because the mode is not kTree, to_tree rebuilds it before close() pops it.
    if (mode_ == Mode::kMergePair && pair_.size() == 2) {
      merges_.emplace_back(std::move(pair_[0]), std::move(pair_[1]));
      merge_is_pair_.push_back(true);
      mode_ = Mode::kMerges;
      return true;
    }
    // The end of the collected merges array; the flat lists move into the bulk fields.
    if (mode_ == Mode::kMerges) {
      mode_ = Mode::kTree;
      out_.bulk.merges = std::move(merges_);
      out_.bulk.merge_is_pair = std::move(merge_is_pair_);
      return true;
    }
    if (mode_ != Mode::kTree) to_tree();
    return close();
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    error_position_ = position;
    error_text_ = e.what();
    return false;
  }

  size_t error_position() const { return error_position_; }
  const std::string& error_text() const { return error_text_; }
  bool too_deep() const { return too_deep_; }

 private:
  enum class Mode { kTree, kVocab, kMerges, kMergePair };

  // Counts a container being opened; reading stops at the first one past the nesting limit.
  bool enter() {
    // Collected containers count as well, so the limit applies to the whole description.
    if (++depth_ <= kMaxNesting) return true;
    too_deep_ = true;
    return false;
  }
  bool begin_object() {
    if (mode_ != Mode::kTree) {
      to_tree();
      return begin_object();
    }
    // Collects only the first "vocab" object directly under "model". A later one, or one met after
    // a fallback to the tree, becomes part of the tree.
    if (path_is_model() && pending_key_ == "vocab" && !out_.bulk.vocab) {
      mode_ = Mode::kVocab;
      return true;
    }
    return open(Json::object());
  }
  bool begin_array() {
    // An array inside the collected merges starts a pair; pair_ gathers its strings until
    // end_array.
    if (mode_ == Mode::kMerges) {
      mode_ = Mode::kMergePair;
      pair_.clear();
      return true;
    }
    if (mode_ != Mode::kTree) {
      to_tree();
      return begin_array();
    }
    if (path_is_model() && pending_key_ == "merges" && !out_.bulk.merges) {
      mode_ = Mode::kMerges;
      return true;
    }
    return open(Json::array());
  }

  // The stack holds the root and the "model" object, so the container being opened sits directly
  // inside "model".
  bool path_is_model() const { return stack_.size() == 2 && keys_[1] == "model"; }

  // Puts a value into the current container (or makes it the root).
  Json* place(Json v) {
    if (stack_.empty()) {
      out_.tree = std::move(v);
      return &out_.tree;
    }
    Json& top = *stack_.back();
    if (top.is_object()) {
      Json& slot = top[pending_key_];
      slot = std::move(v);
      return &slot;
    }
    top.push_back(std::move(v));
    return &top.back();
  }
  bool value(Json v) {
    if (mode_ != Mode::kTree) to_tree();
    place(std::move(v));
    return true;
  }
  bool open(Json container) {
    // Records the key only for children of objects; the root and array elements get an empty key.
    std::string key = stack_.empty() || !stack_.back()->is_object() ? std::string() : pending_key_;
    Json* at = place(std::move(container));
    stack_.push_back(at);
    keys_.push_back(std::move(key));
    return true;
  }
  bool close() {
    // Returning false on an empty stack stops the parse.
    if (stack_.empty()) return false;
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  // The field being collected is not in the flat shape: rebuild what was collected as a tree,
  // so that reading continues exactly as if it had been a tree all along.
  void to_tree() {
    // pending_key_ holds the key of the value that caused the fallback, so it is saved now and
    // restored at the end. The collected field is reopened under its own key and refilled. When a
    // pair was half read, its array is reopened as well, so the triggering value lands where it
    // would have gone in a tree.
    std::string next_key = std::move(pending_key_);
    if (mode_ == Mode::kVocab) {
      pending_key_ = "vocab";
      open(Json::object());
      // A repeated vocabulary key keeps only its last id in the tree.
      for (auto& [k, id] : vocab_) (*stack_.back())[k] = id;
      vocab_.clear();
    } else {
      pending_key_ = "merges";
      open(Json::array());
      for (size_t i = 0; i < merges_.size(); ++i) {
        if (merge_is_pair_[i]) {
          stack_.back()->push_back(Json::array({merges_[i].first, merges_[i].second}));
        } else {
          stack_.back()->push_back(merges_[i].first);
        }
      }
      merges_.clear();
      merge_is_pair_.clear();
      if (mode_ == Mode::kMergePair) {
        open(Json::array());
        for (auto& item : pair_) stack_.back()->push_back(std::move(item));
        pair_.clear();
      }
    }
    pending_key_ = std::move(next_key);
    mode_ = Mode::kTree;
  }

  Description& out_;
  Mode mode_ = Mode::kTree;
  std::vector<Json*> stack_;
  std::vector<std::string> keys_;  // the key under which each open container sits
  std::string pending_key_;
  std::vector<std::pair<std::string, uint32_t>> vocab_;
  std::vector<std::pair<std::string, std::string>> merges_;
  std::vector<bool> merge_is_pair_;
  std::vector<std::string> pair_;
  size_t depth_ = 0;  // open containers; the root container is level 1
  bool too_deep_ = false;
  size_t error_position_ = 0;
  std::string error_text_;
};

}  // namespace

base::Result<Description> read_description(std::string_view text) {
  Description out;
  Reader reader(out);
  bool ok = false;
  try {
    // sax_parse may throw as well as return false, so both are handled: an exception becomes an
    // "invalid JSON" error.
    ok = Json::sax_parse(text, &reader);
  } catch (const std::exception& e) {
    return base::fail(error(fmt::format("invalid JSON: {}", e.what())));
  }
  // The nesting limit is checked first, because the reader stops the parse at that point itself.
  if (!ok && reader.too_deep()) {
    return base::fail(
        error(fmt::format("the description nests deeper than {} levels", kMaxNesting)));
  }
  if (!ok) {
    // The reported position is moved back one byte to point at the offending byte. Everything up
    // to the first ": " of the message is dropped.
    size_t at = reader.error_position() > 0 ? reader.error_position() - 1 : 0;
    auto [line, column] = line_column(text, at);
    std::string what = reader.error_text();
    if (size_t colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    return base::fail(
        error(fmt::format("invalid JSON at line {}, column {}: {}", line, column, what)));
  }
  return out;
}

}  // namespace tok
