// Post-processors: templates, Bert/Roberta framing, byte-level (ids unchanged), sequences.
#include "platform/tokenizer/post_processor.h"

#include <fmt/format.h>

namespace tok {
namespace {

// Looks up one token name in the template's special_tokens object and reads its "ids" array,
// converting each element with id_value in order. A token with several ids yields all of them, and
// a missing name or a bad id fails with the entry's location.
base::Result<std::vector<uint32_t>> special_ids(const Json& specials, const std::string& name,
                                                std::string_view where) {
  const Json* entry = find_field(specials, name);
  if (!entry) {
    return base::fail(error(fmt::format(
        "{}: the template uses \"{}\", which is not among its special_tokens", where, name)));
  }
  std::string at = fmt::format("{}.special_tokens[\"{}\"]", where, name);
  TRY_ASSIGN(const Json* ids, array_field(*entry, "ids", at));
  std::vector<uint32_t> out;
  for (const Json& id : *ids) {
    TRY_ASSIGN(uint32_t v, id_value(id, at));
    out.push_back(v);
  }
  return out;
}

base::Result<TemplateProcessor> template_from_json(const Json& json, std::string_view where) {
  const Json* specials = find_field(json, "special_tokens");
  // Stands in for an absent special_tokens object, so a template without special tokens still
  // parses and any token it names fails as missing. It lives until the function returns, which
  // outlasts every use of `specials`.
  Json empty = Json::object();
  if (!specials) specials = &empty;
  const Json* single = find_field(json, "single");
  if (!single) return base::fail(error(fmt::format("{}: missing field \"single\"", where)));
  TemplateProcessor t;
  auto add_special = [&](const std::string& name) -> base::Status {
    TRY_ASSIGN(auto ids, special_ids(*specials, name, where));
    t.single.push_back(TemplateItem{false, std::move(ids)});
    return {};
  };
  if (single->is_string()) {
    // The textual form: "[CLS] $A [SEP]", with optional ":type_id" suffixes.
    const std::string& text = single->get_ref<const std::string&>();
    // Items are cut at single spaces and `i` skips past each space, so repeated spaces give empty
    // items, which are dropped; "[CLS] $A [SEP]" yields "[CLS]", "$A" and "[SEP]".
    for (size_t i = 0; i < text.size();) {
      size_t end = text.find(' ', i);
      if (end == std::string::npos) end = text.size();
      std::string item = text.substr(i, end - i);
      i = end + 1;
      if (item.empty()) continue;
      if (item[0] == '$') {
        // Only the first sequence is kept: "$", "$A…", "$0…" and "$:1" become the sequence, while
        // "$B" or "$1:1" are dropped without error. item[1] is read only when the item is longer
        // than "$".
        if (item == "$" || item.starts_with("$A") || item.starts_with("$0") || item[1] == ':') {
          t.single.push_back(TemplateItem{true, {}});
        }
        continue;
      }
      // Drops the last ":type_id" suffix, so "[SEP]:1" looks up "[SEP]". A colon at position 0 is
      // kept, so ":" stays a token name.
      if (size_t colon = item.rfind(':'); colon != std::string::npos && colon > 0) {
        item.resize(colon);
      }
      TRY(add_special(item));
    }
    return t;
  }
  if (!single->is_array()) {
    return base::fail(error(fmt::format("{}: field \"single\" must be an array", where)));
  }
  for (size_t i = 0; i < single->size(); ++i) {
    const Json& item = (*single)[i];
    std::string at = fmt::format("{}.single[{}]", where, i);
    if (const Json* seq = find_field(item, "Sequence")) {
      TRY_ASSIGN(std::string id, string_field(*seq, "id", at));
      // A Sequence with any id other than "A" is skipped, as in the textual form.
      if (id == "A") t.single.push_back(TemplateItem{true, {}});
    } else if (const Json* sp = find_field(item, "SpecialToken")) {
      TRY_ASSIGN(std::string id, string_field(*sp, "id", at));
      TRY(add_special(id));
    } else {
      return base::fail(error(fmt::format("{}: expected Sequence or SpecialToken", at)));
    }
  }
  return t;
}

// Accepts only a two-element array whose first element is a string. It returns just the id from
// the second element; the token text is not used.
base::Result<uint32_t> pair_id(const Json& json, std::string_view key, std::string_view where) {
  const Json* v = find_field(json, key);
  if (!v || !v->is_array() || v->size() != 2 || !(*v)[0].is_string()) {
    return base::fail(error(fmt::format("{}: field \"{}\" must be [token, id]", where, key)));
  }
  return id_value((*v)[1], fmt::format("{}.{}", where, key));
}

}  // namespace

base::Result<PostProcessor> PostProcessor::from_json(const Json& json, std::string_view where) {
  TRY_ASSIGN(std::string type, type_tag(json, where));
  std::string at = fmt::format("{} ({})", where, type);
  if (type == "TemplateProcessing") {
    TRY_ASSIGN(auto t, template_from_json(json, at));
    return PostProcessor{std::move(t)};
  }
  if (type == "ByteLevel") return PostProcessor{ByteLevelProcessor{}};
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    ClsSepProcessor p;
    TRY_ASSIGN(p.cls, pair_id(json, "cls", at));
    TRY_ASSIGN(p.sep, pair_id(json, "sep", at));
    return PostProcessor{p};
  }
  if (type == "Sequence") {
    TRY_ASSIGN(const Json* list, array_field(json, "processors", at));
    SequenceProcessor seq;
    for (size_t i = 0; i < list->size(); ++i) {
      // Step errors are located under `where` with the step's index, and the first failing step
      // ends the whole parse.
      auto step = from_json((*list)[i], fmt::format("{}.processors[{}]", where, i));
      if (!step) return base::fail(step.error());
      seq.steps.push_back(std::move(*step));
    }
    return PostProcessor{std::move(seq)};
  }
  return base::fail(error(fmt::format("{}: unknown post-processor type \"{}\"", where, type)));
}

// Counts only special-token ids, since sequence items carry none. "[CLS] $A [SEP]" with one id per
// token gives 2, the same as a ClsSep processor, and a Sequence sums its steps.
size_t PostProcessor::added_count() const {
  struct Count {
    size_t operator()(const TemplateProcessor& t) const {
      size_t n = 0;
      for (const auto& item : t.single) n += item.ids.size();
      return n;
    }
    size_t operator()(const ByteLevelProcessor&) const { return 0; }
    size_t operator()(const ClsSepProcessor&) const { return 2; }
    size_t operator()(const SequenceProcessor& s) const {
      size_t n = 0;
      for (const auto& step : s.steps) n += step.added_count();
      return n;
    }
  };
  return std::visit(Count{}, kind);
}

void PostProcessor::apply(std::vector<uint32_t>& ids) const {
  struct Apply {
    std::vector<uint32_t>& ids;
    void operator()(const TemplateProcessor& t) const {
      std::vector<uint32_t> out;
      // The output is built afresh: each sequence item copies the whole input and each special
      // item appends its ids, in template order. The extra 8 is only a capacity hint.
      out.reserve(ids.size() + 8);
      for (const auto& item : t.single) {
        if (item.is_sequence) {
          out.insert(out.end(), ids.begin(), ids.end());
        } else {
          out.insert(out.end(), item.ids.begin(), item.ids.end());
        }
      }
      ids = std::move(out);
    }
    void operator()(const ByteLevelProcessor&) const {}
    void operator()(const ClsSepProcessor& p) const {
      // Inserting at the front shifts every id by one, so [5, 6] becomes [cls, 5, 6, sep].
      ids.insert(ids.begin(), p.cls);
      ids.push_back(p.sep);
    }
    void operator()(const SequenceProcessor& s) const {
      // Each step works on the output of the step before it, in list order.
      for (const auto& step : s.steps) step.apply(ids);
    }
  };
  std::visit(Apply{ids}, kind);
}

}  // namespace tok
