// The strict config.json reader: the streaming parser reports every token, and the handler
// here decides at once whether the document is a LlamaConfig. Positions come from an
// iterator that records how far the parser has read.
#include "config/config_reader.h"

#include <cstddef>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config_members.h"
#include "config/json_text.h"

namespace config {
namespace {

constexpr std::string_view kExpectedStruct = "struct LlamaConfig";
constexpr std::string_view kExpectedElements = "struct LlamaConfig with 12 elements";

// A char iterator that writes the furthest position handed to the parser into `*reached`.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}

  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    *reached_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char** reached_ = nullptr;
};

// Builds the free JSON value of eos_token_id from the events inside it.
class ValueBuilder {
 public:
  void open(nlohmann::json container) { stack_.push_back(insert(std::move(container))); }
  void close() { stack_.pop_back(); }
  void add(nlohmann::json value) { insert(std::move(value)); }
  void set_key(std::string key) { key_ = std::move(key); }
  nlohmann::json take() { return std::move(root_); }

 private:
  nlohmann::json* insert(nlohmann::json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    nlohmann::json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    nlohmann::json& slot = parent[key_];  // a repeated key keeps its last value
    slot = std::move(value);
    return &slot;
  }

  nlohmann::json root_;
  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

class ConfigHandler {
 public:
  using json = nlohmann::json;

  // `text` is the document followed by one space (so every number is followed by a byte the
  // parser looks at and puts back); `original_size` excludes that space.
  ConfigHandler(std::string_view text, size_t original_size, const char* const* reached)
      : text_(text), original_(text.substr(0, original_size)), reached_(reached) {}

  // Parser events.
  bool null() { return on_scalar(Scalar{.type = Scalar::Type::kNull}, read()); }
  bool boolean(bool value) {
    return on_scalar(Scalar{.type = Scalar::Type::kBool, .boolean = value}, read());
  }
  bool number_integer(json::number_integer_t value) {
    return on_scalar(Scalar{.type = Scalar::Type::kSigned, .signed_value = value}, read() - 1);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return on_scalar(Scalar{.type = Scalar::Type::kUnsigned, .unsigned_value = value}, read() - 1);
  }
  bool number_float(json::number_float_t value, const std::string& written) {
    return on_scalar(Scalar{.type = Scalar::Type::kFloat, .float_value = value, .text = written},
                     read() - 1);
  }
  bool string(std::string& value) {
    return on_scalar(Scalar{.type = Scalar::Type::kString, .text = value}, read());
  }
  bool binary(json::binary_t&) { return true; }  // never produced by the text parser
  bool start_object(std::size_t) { return on_open(true); }
  bool start_array(std::size_t) { return on_open(false); }
  bool end_object() { return on_close(); }
  bool end_array() { return on_close(); }
  bool key(std::string& name);
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e);

  base::Result<LlamaConfig> result(bool parsed);

 private:
  enum class Root { kNone, kObject, kArray, kDone };
  // What the current root-level value does with the events nested inside it.
  enum class Nested { kNone, kSkip, kBuild };
  static constexpr size_t kUnknownKey = kMemberCount;

  size_t read() const { return static_cast<size_t>(*reached_ - text_.data()); }
  bool fail(std::string_view what, size_t offset) {
    error_ = at_position(what, original_, offset);
    return false;
  }

  bool on_scalar(const Scalar& value, size_t end);
  bool on_open(bool is_object);
  bool on_close();
  bool close_root(size_t end);
  // The member that the next root-level value belongs to (kUnknownKey: skip it), or false
  // after an error.
  bool next_member(size_t& member);
  static std::string eof_text(const nlohmann::detail::exception& e);
  static std::string syntax_text(const nlohmann::detail::exception& e);

  std::string_view text_;
  std::string_view original_;
  const char* const* reached_;

  LlamaConfig config_;
  std::array<bool, kMemberCount> seen_{};
  Root root_ = Root::kNone;
  size_t depth_ = 0;                 // open containers; the root container is depth 1
  size_t key_member_ = kUnknownKey;  // object form: member of the last key
  size_t elements_ = 0;              // array form: elements begun so far
  size_t last_end_ = 0;              // where the last root-level value ended
  size_t root_end_ = 0;
  Nested nested_ = Nested::kNone;
  ValueBuilder builder_;
  std::string error_;
};

bool ConfigHandler::next_member(size_t& member) {
  if (root_ == Root::kObject) {
    member = key_member_;
    return true;
  }
  if (elements_ == kMemberCount) {
    // A thirteenth element: reading stops at its first byte.
    size_t start = skip_json_space(text_, last_end_);
    if (start < text_.size() && text_[start] == ',') start = skip_json_space(text_, start + 1);
    return fail("trailing characters", start + 1);
  }
  member = elements_++;
  return true;
}

bool ConfigHandler::on_scalar(const Scalar& value, size_t end) {
  if (depth_ == 0) return fail(invalid_type(describe(value), kExpectedStruct), end);
  if (depth_ > 1) {
    if (nested_ == Nested::kBuild) builder_.add(to_json(value));
    return true;
  }
  size_t member = kUnknownKey;
  if (!next_member(member)) return false;
  last_end_ = end;
  if (member == kUnknownKey) return true;
  if (auto stored = assign_scalar(config_, member, value); !stored) {
    return fail(stored.error(), end);
  }
  return true;
}

bool ConfigHandler::on_open(bool is_object) {
  auto empty = [is_object] {
    return is_object ? nlohmann::json::object() : nlohmann::json::array();
  };
  if (depth_ == 0) {
    root_ = is_object ? Root::kObject : Root::kArray;
    depth_ = 1;
    return true;
  }
  if (depth_ >= kMaxJsonDepth) return fail("recursion limit exceeded", read());
  if (depth_ == 1) {
    size_t member = kUnknownKey;
    if (!next_member(member)) return false;
    if (member == kUnknownKey) {
      nested_ = Nested::kSkip;
    } else if (member == kEosMember) {
      nested_ = Nested::kBuild;
      builder_.open(empty());
    } else {
      // The reader stops before the bracket of a container where a scalar belongs.
      return fail(invalid_type(is_object ? kMap : kSequence, expected_text(kMembers[member].type)),
                  read() - 1);
    }
  } else if (nested_ == Nested::kBuild) {
    builder_.open(empty());
  }
  ++depth_;
  return true;
}

bool ConfigHandler::on_close() {
  --depth_;
  if (depth_ == 0) return close_root(read());
  if (nested_ == Nested::kBuild) builder_.close();
  if (depth_ == 1) {
    if (nested_ == Nested::kBuild) config_.eos_token_id = builder_.take();
    nested_ = Nested::kNone;
    last_end_ = read();
  }
  return true;
}

bool ConfigHandler::close_root(size_t end) {
  root_end_ = end;
  if (root_ == Root::kObject) {
    // Required members are judged in member order once the object is closed.
    for (size_t i = 0; i < kMemberCount; ++i) {
      if (kMembers[i].required && !seen_[i]) {
        return fail(fmt::format("missing field `{}`", kMembers[i].name), end);
      }
    }
  } else if (elements_ + 1 < kMemberCount) {
    // Positional: only the last element (tie_word_embeddings) may be left out.
    return fail(fmt::format("invalid length {}, expected {}", elements_, kExpectedElements), end);
  }
  root_ = Root::kDone;
  return true;
}

bool ConfigHandler::key(std::string& name) {
  if (depth_ != 1) {
    if (nested_ == Nested::kBuild) builder_.set_key(name);
    return true;
  }
  std::optional<size_t> member = find_member(name);
  if (!member) {
    key_member_ = kUnknownKey;  // other keys may repeat; their values are only checked
    return true;
  }
  if (seen_[*member]) {
    return fail(fmt::format("duplicate field `{}`", kMembers[*member].name),
                skip_json_space(text_, read()));
  }
  seen_[*member] = true;
  key_member_ = *member;
  return true;
}

bool ConfigHandler::parse_error(std::size_t position, const std::string&,
                                const nlohmann::detail::exception& e) {
  if (root_ == Root::kDone) {
    return fail("trailing characters", skip_json_space(original_, root_end_) + 1);
  }
  if (e.id == 406) return fail("number out of range", position);
  // The parser read past the document's end (into the space added after it).
  if (position > original_.size()) return fail(eof_text(e), original_.size());
  return fail(syntax_text(e), position);
}

std::string ConfigHandler::eof_text(const nlohmann::detail::exception& e) {
  std::string_view what = e.what();
  std::string_view inside = "a value";
  if (what.find("missing closing quote") != std::string_view::npos) {
    inside = "a string";
  } else if (what.find("while parsing object") != std::string_view::npos) {
    inside = "an object";
  } else if (what.find("while parsing array") != std::string_view::npos) {
    inside = "a list";
  }
  return fmt::format("EOF while parsing {}", inside);
}

// The parser's own sentence without its position prefix and without the echo of the bytes
// it read, which may be anything (control characters, broken UTF-8).
std::string ConfigHandler::syntax_text(const nlohmann::detail::exception& e) {
  std::string_view what = e.what();
  if (size_t column = what.find("column "); column != std::string_view::npos) {
    if (size_t colon = what.find(": ", column); colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
  }
  if (size_t echo = what.find("; last read: '"); echo != std::string_view::npos) {
    what = what.substr(0, echo);
  }
  return std::string(what);
}

base::Result<LlamaConfig> ConfigHandler::result(bool parsed) {
  if (!error_.empty()) return base::fail(base::Error::of(base::ErrorKind::kJson, error_));
  if (!parsed || root_ != Root::kDone) {
    return base::fail(
        base::Error::of(base::ErrorKind::kJson, at_position("invalid JSON", original_, read())));
  }
  // The parser takes a NUL byte for the end of the input; what follows the document must
  // still be whitespace only.
  if (size_t rest = skip_json_space(original_, root_end_); rest < original_.size()) {
    return base::fail(base::Error::of(base::ErrorKind::kJson,
                                      at_position("trailing characters", original_, rest + 1)));
  }
  return std::move(config_);
}

}  // namespace

base::Result<LlamaConfig> read_llama_config(std::string_view text) {
  // The parser would skip a byte-order mark silently; a config file must not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return base::fail(
        base::Error::of(base::ErrorKind::kJson, at_position("expected value", text, 1)));
  }
  try {
    std::string padded;
    padded.reserve(text.size() + 1);
    padded.append(text);
    padded.push_back(' ');
    const char* reached = padded.data();
    ConfigHandler handler(padded, text.size(), &reached);
    bool parsed = nlohmann::json::sax_parse(
        TrackingIterator(padded.data(), &reached),
        TrackingIterator(padded.data() + padded.size(), &reached), &handler);
    return handler.result(parsed);
  } catch (const std::bad_alloc&) {
    return base::fail(base::Error::of(base::ErrorKind::kJson, "out of memory while reading JSON"));
  } catch (const std::exception& e) {
    return base::fail(base::Error::of(base::ErrorKind::kJson, e.what()));
  }
}

}  // namespace config
