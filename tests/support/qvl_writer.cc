// The .qvl fixture builder, random model fixtures and temporary directories.
#include "support/qvl_writer.h"

#include "platform/base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace qvl_testing {
namespace {

// Writes every byte of `bytes`, looping because write may accept fewer bytes than asked; each
// accepted count is dropped from the front. A call interrupted by a signal (EINTR) is retried, and
// any other failure returns the OS error. Empty input succeeds without a call.
base::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::last_os());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

QvlBuilder QvlBuilder::headerless() {
  QvlBuilder b;
  b.with_header_ = false;
  return b;
}

// Stored as given, with no length check, so a test can write a magic of any length.
QvlBuilder& QvlBuilder::magic(std::string_view four_bytes) {
  magic_ = std::string(four_bytes);
  return *this;
}

QvlBuilder& QvlBuilder::reserved(uint32_t value) {
  reserved_ = value;
  return *this;
}

QvlBuilder& QvlBuilder::tensor_count(uint32_t count) {
  tensor_count_ = count;
  return *this;
}

// Each piece is bytes followed by zeros, so bytes appended after a hole must start a new piece.
// Example: bytes("ab").hole(5).u8(1) leaves a piece holding "ab" with a hole of 5, then a piece
// holding the single byte 1.
std::string& QvlBuilder::tail() {
  if (pieces_.empty() || pieces_.back().hole != 0) pieces_.emplace_back();
  return pieces_.back().bytes;
}

// size() is read before appending, so start is the record's offset from the file's first byte,
// header included. The record is encoded into a local string, so a failed encoding aborts before
// anything reaches the builder.
QvlBuilder& QvlBuilder::tensor(std::string_view name, Coding coding,
                               std::span<const float> values) {
  uint64_t start = size();
  std::string record;
  if (auto ok = qvl::append_tensor(record, name, coding, values); !ok) {
    std::fprintf(stderr, "fixture error: %s\n", ok.error().message().c_str());
    std::abort();
  }
  tail() += record;
  ++records_;
  last_record_offset_ = start;
  // The record start plus 13 plus the name length: a record named "ab" starting at 100 gives 115.
  last_data_offset_ = start + 13 + name.size();
  return *this;
}

// Only the head goes in, but records_ still grows, so the automatic header counts this record even
// when no blocks follow.
QvlBuilder& QvlBuilder::record(std::string_view name, uint8_t kind, uint32_t num_blocks,
                               uint32_t numel) {
  uint64_t start = size();
  qvl::append_record_head(tail(), name, kind, num_blocks, numel);
  ++records_;
  last_record_offset_ = start;
  last_data_offset_ = start + 13 + name.size();
  return *this;
}

QvlBuilder& QvlBuilder::block(float scale, float min, std::span<const uint8_t> payload) {
  qvl::append_block(tail(), scale, min, payload);
  return *this;
}

QvlBuilder& QvlBuilder::block_header(float scale, float min, uint32_t payload_len) {
  qvl::append_block_header(tail(), scale, min, payload_len);
  return *this;
}

QvlBuilder& QvlBuilder::floats(std::span<const float> values) {
  for (float v : values) qvl::append_f32(tail(), v);
  return *this;
}

QvlBuilder& QvlBuilder::bytes(std::string_view raw) {
  tail() += raw;
  return *this;
}

QvlBuilder& QvlBuilder::u8(uint8_t value) {
  qvl::append_u8(tail(), value);
  return *this;
}

QvlBuilder& QvlBuilder::u32(uint32_t value) {
  qvl::append_u32(tail(), value);
  return *this;
}

QvlBuilder& QvlBuilder::f32(float value) {
  qvl::append_f32(tail(), value);
  return *this;
}

// tail() runs first so the zeros attach to the last piece; after an earlier hole it opens a new
// empty piece, so hole(3).hole(4) gives two pieces with holes 3 and 4, 7 zeros in all.
QvlBuilder& QvlBuilder::hole(uint64_t n) {
  tail();
  pieces_.back().hole += n;
  return *this;
}

// Only the current tail piece shrinks, clamped at its length so a large n empties it instead of
// underflowing. Right after a hole, tail() opens an empty piece and nothing is removed. The record
// count and recorded offsets stay as they were.
QvlBuilder& QvlBuilder::cut(size_t n) {
  std::string& last = tail();
  last.resize(last.size() - std::min(n, last.size()));
  return *this;
}

// Holes count at full length, so this equals contents().size() and the size write() gives the
// file.
uint64_t QvlBuilder::size() const {
  uint64_t total = with_header_ ? qvl::kHeaderBytes : 0;
  for (const Piece& p : pieces_) total += p.bytes.size() + p.hole;
  return total;
}

// Without a tensor_count() override the count is the number of tensor() and record() calls.
std::string QvlBuilder::header() const {
  std::string out;
  if (with_header_)
    qvl::append_file_header(out, tensor_count_.value_or(records_), magic_, reserved_);
  return out;
}

std::string QvlBuilder::contents() const {
  std::string out = header();
  for (const Piece& p : pieces_) {
    out += p.bytes;
    out.append(p.hole, '\0');
  }
  return out;
}

// O_TRUNC drops older, longer content at path, so no stale bytes remain past the new end.
base::Status QvlBuilder::write(const std::string& path) const {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return base::fail(base::Error::last_os());
  TRY(write_all(fd.get(), header()));
  for (const Piece& p : pieces_) {
    TRY(write_all(fd.get(), p.bytes));
    // Seeking past the hole instead of writing zeros lets the file system leave those bytes
    // unallocated; the next write, or the final ftruncate, sets the length.
    if (p.hole != 0 && ::lseek(fd.get(), static_cast<off_t>(p.hole), SEEK_CUR) < 0) {
      return base::fail(base::Error::last_os());
    }
  }
  // A trailing hole has no bytes after it; the size makes it.
  if (::ftruncate(fd.get(), static_cast<off_t>(size())) != 0) {
    return base::fail(base::Error::last_os());
  }
  return {};
}

// Each call seeds its own generator, so equal arguments give equal vectors.
std::vector<float> random_values(size_t n, uint32_t seed, float lo, float hi) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> out(n);
  for (float& v : out) v = dist(gen);
  return out;
}

std::vector<FixtureTensor> random_model_tensors(const ModelSizes& s, uint32_t seed) {
  // The head width times kv_heads: the defaults give 64 / 8 * 4 = 32. Zero heads gives 0 instead
  // of dividing by zero.
  const size_t kv_dim = s.heads == 0 ? 0 : static_cast<size_t>(s.hidden / s.heads) * s.kv_heads;
  std::vector<FixtureTensor> out;
  // Each tensor draws from its own seed, seed plus its index in the order below, so inserting or
  // reordering a tensor changes the values of every one after it.
  uint32_t next_seed = seed;
  auto add = [&](std::string name, std::vector<size_t> shape, float lo, float hi) {
    size_t n = 1;
    for (size_t d : shape) n *= d;
    out.push_back({std::move(name), std::move(shape), random_values(n, next_seed++, lo, hi)});
  };
  // Shapes are [out][in]; weights come from [-0.1, 0.1) and norm weights from [0.9, 1.1).
  const float w = 0.1f;
  add("model.embed_tokens.weight", {s.vocab, s.hidden}, -w, w);
  for (uint32_t l = 0; l < s.layers; ++l) {
    const std::string p = "model.layers." + std::to_string(l);
    add(p + ".input_layernorm.weight", {s.hidden}, 0.9f, 1.1f);
    add(p + ".self_attn.q_proj.weight", {s.hidden, s.hidden}, -w, w);
    add(p + ".self_attn.k_proj.weight", {kv_dim, s.hidden}, -w, w);
    add(p + ".self_attn.v_proj.weight", {kv_dim, s.hidden}, -w, w);
    if (s.qkv_biases) {
      add(p + ".self_attn.q_proj.bias", {s.hidden}, -w, w);
      add(p + ".self_attn.k_proj.bias", {kv_dim}, -w, w);
      add(p + ".self_attn.v_proj.bias", {kv_dim}, -w, w);
    }
    add(p + ".self_attn.o_proj.weight", {s.hidden, s.hidden}, -w, w);
    add(p + ".post_attention_layernorm.weight", {s.hidden}, 0.9f, 1.1f);
    add(p + ".mlp.gate_proj.weight", {s.intermediate, s.hidden}, -w, w);
    add(p + ".mlp.up_proj.weight", {s.intermediate, s.hidden}, -w, w);
    add(p + ".mlp.down_proj.weight", {s.hidden, s.intermediate}, -w, w);
  }
  add("model.norm.weight", {s.hidden}, 0.9f, 1.1f);
  if (s.lm_head) add("lm_head.weight", {s.vocab, s.hidden}, -w, w);
  return out;
}

QvlBuilder random_model(const ModelSizes& sizes, Coding coding, uint32_t seed) {
  QvlBuilder b;
  for (const FixtureTensor& t : random_model_tensors(sizes, seed))
    b.tensor(t.name, coding, t.values);
  return b;
}

// Doubled braces print literal braces; the bool !s.lm_head prints as true or false.
std::string config_json(const ModelSizes& s) {
  return fmt::format(
      "{{\n  \"hidden_size\": {},\n  \"intermediate_size\": {},\n  \"vocab_size\": {},\n"
      "  \"num_hidden_layers\": {},\n  \"num_attention_heads\": {},\n"
      "  \"num_key_value_heads\": {},\n  \"rms_norm_eps\": 1e-05,\n  \"rope_theta\": 10000.0,\n"
      "  \"bos_token_id\": 1,\n  \"eos_token_id\": 2,\n  \"max_position_embeddings\": 512,\n"
      "  \"tie_word_embeddings\": {}\n}}\n",
      s.hidden, s.intermediate, s.vocab, s.layers, s.heads, s.kv_heads, !s.lm_head);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  const std::string root = base != nullptr && *base != '\0' ? base : "/tmp";
  // Model paths are searched for words such as "3b" or "7b"; a random name made of
  // lower-case letters only cannot hold one by chance.
  std::random_device seed;
  std::mt19937 gen(seed());
  std::uniform_int_distribution<int> letter('a', 'z');
  // A name already taken (EEXIST) is retried with fresh letters up to 100 times; any other mkdir
  // error, or 100 clashes, ends the program through perror and abort.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "qv-test-";
    for (int i = 0; i < 10; ++i) name += static_cast<char>(letter(gen));
    std::string path = root + "/" + name;
    if (::mkdir(path.c_str(), 0700) == 0) {
      path_ = path;
      return;
    }
    if (errno != EEXIST) break;
  }
  std::perror("mkdir");
  std::abort();
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

}  // namespace qvl_testing
