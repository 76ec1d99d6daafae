// Encodes arbitrary bytes (valid and invalid UTF-8) with each real tokenizer, decodes what came
// out, and decodes arbitrary id lists. Input layout: one selector byte (tokenizer, operation,
// options), then the text or the little-endian ids. Selectors from 0xF0 on take the rest as a
// description instead, built and then used on a few fixed texts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/file.h"
#include "platform/base/utf8.h"
#include "platform/tokenizer/tokenizer.h"

namespace {

std::vector<tok::Tokenizer>* tokenizers = nullptr;

void check_text(const base::Result<std::string>& text) {
  if (!text) return;
  if (!base::validate_utf8(*text)) {
    std::fprintf(stderr, "decode produced invalid UTF-8\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tokenizers = new std::vector<tok::Tokenizer>();
  for (const char* name : {"stories260k", "llama2", "sentencepiece-bpe-32k", "llama3", "qwen3"}) {
    std::string path =
        std::string(QV_SOURCE_DIR) + "/tests/tokenizer/data/" + name + ".tokenizer.json";
    auto json = base::read_file_text(path);
    if (!json) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), json.error().message().c_str());
      std::abort();
    }
    auto t = tok::Tokenizer::from_json(*json);
    if (!t) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), t.error().message().c_str());
      std::abort();
    }
    tokenizers->push_back(std::move(*t));
  }
  return 0;
}

void fuzz_description(std::string_view json) {
  auto t = tok::Tokenizer::from_json(json);
  if (!t) return;
  for (std::string_view text :
       {"", "Hello, World! 123 hoi", "  <s>x</s>\n\t caf\xc3\xa9 \xe4\xbd\xa0"}) {
    auto ids = t->encode(text, true);
    if (ids) check_text(t->decode(*ids, true));
  }
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 40; ++i) ids.push_back(i * 7 % 50);
  check_text(t->decode(ids, false));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t selector = data[0];
  if (selector >= 0xF0) {
    fuzz_description(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  const tok::Tokenizer& t = (*tokenizers)[selector % tokenizers->size()];
  bool decode_ids = (selector & 0x10) != 0;
  bool flag = (selector & 0x20) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!decode_ids) {
    auto ids = t.encode(rest, flag);
    if (ids) {
      check_text(t.decode(*ids, true));
      check_text(t.decode(*ids, false));
    }
    return 0;
  }
  std::vector<uint32_t> ids(rest.size() / 4);
  for (size_t i = 0; i < ids.size(); ++i) std::memcpy(&ids[i], rest.data() + 4 * i, 4);
  if (selector & 0x40) {
    // Mostly ids in range, so the decoders see real tokens rather than dropped ones.
    for (uint32_t& id : ids) id %= static_cast<uint32_t>(t.vocab_size() + 8);
  }
  check_text(t.decode(ids, flag));
  return 0;
}
