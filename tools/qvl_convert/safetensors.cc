// Reading and checking a safetensors header (nlohmann::json, without exceptions).
#include "qvl_convert/safetensors.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

namespace qvl {
namespace {

using nlohmann::json;

// Maps a safetensors file, checks its JSON header, and copies F32 tensor data out. open reads the
// 8-byte header length, parses the header without exceptions, and passes each entry except
// "__metadata__" to read_entry. read_entry checks the entry's dtype, shape, offsets and F32 byte
// count against the data section's length. The first failure is returned with the path added as
// context. The checked entries are sorted and stored with the map and data start, which lets
// f32_values copy data without rechecking bounds.
base::Result<uint64_t> read_u64(const json& v, const std::string& what) {
  if (!v.is_number_unsigned()) return base::fail_message(what + " is not a non-negative integer");
  return v.get<uint64_t>();
}

base::Result<SafeTensor> read_entry(const std::string& name, const json& entry, uint64_t data_len) {
  SafeTensor t;
  t.name = name;
  const std::string where = "tensor " + name;
  if (!entry.is_object()) return base::fail_message(where + " is not an object");
  const auto dtype = entry.find("dtype");
  if (dtype == entry.end() || !dtype->is_string()) {
    return base::fail_message(where + " has no dtype text");
  }
  t.dtype = dtype->get<std::string>();
  const auto shape = entry.find("shape");
  if (shape == entry.end() || !shape->is_array()) {
    return base::fail_message(where + " has no shape list");
  }
  t.numel = 1;
  for (const json& d : *shape) {
    TRY_ASSIGN(uint64_t size, read_u64(d, where + ": a shape entry"));
    // numel starts at 1, so an empty shape (a scalar) counts as one element, and any zero
    // dimension gives zero elements.
    if (__builtin_mul_overflow(t.numel, size, &t.numel)) {
      return base::fail_message(where + ": the shape's element count overflows");
    }
    t.shape.push_back(size);
  }
  const auto offsets = entry.find("data_offsets");
  if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
    return base::fail_message(where + " has no data_offsets pair");
  }
  TRY_ASSIGN(t.begin, read_u64((*offsets)[0], where + ": data_offsets[0]"));
  TRY_ASSIGN(t.end, read_u64((*offsets)[1], where + ": data_offsets[1]"));
  // The offsets are relative to the data section and form a half-open range. With 16 data bytes,
  // [8, 16] passes and [8, 17] fails.
  if (t.begin > t.end || t.end > data_len) {
    return base::fail_message(fmt::format("{}: data_offsets [{}, {}] lie outside the {} data bytes",
                                          where, t.begin, t.end, data_len));
  }
  // The first test stops 4 * numel from wrapping before the comparison. For example, shape [2, 3]
  // needs exactly 24 bytes. Other dtypes skip this size check.
  if (t.dtype == "F32" && (t.numel > UINT64_MAX / 4 || t.end - t.begin != 4 * t.numel)) {
    return base::fail_message(
        fmt::format("{}: {} data bytes for {} F32 values", where, t.end - t.begin, t.numel));
  }
  return t;
}

}  // namespace

base::Result<SafetensorsFile> SafetensorsFile::open(const std::string& path) {
  auto in_file = [&](const base::Error& e) { return base::fail(e.with_context(path)); };
  auto map = base::MappedFile::open(path);
  if (!map) return in_file(map.error());
  const auto bytes = map->bytes();
  if (bytes.size() < 8)
    return in_file(base::Error::message("file too small for a safetensors header"));
  uint64_t header_len;
  // memcpy avoids an unaligned 8-byte read from the mapping.
  std::memcpy(&header_len, bytes.data(), 8);
  // bytes.size() is at least 8 here, so subtracting on that side cannot wrap, while adding 8 to a
  // huge header_len could.
  if (header_len > bytes.size() - 8) {
    return in_file(base::Error::message(fmt::format(
        "header of {} bytes runs past the end of the file ({} bytes)", header_len, bytes.size())));
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + 8, header_len);
  // With exceptions off, bad JSON yields a discarded value, which the next check tests for.
  const json header = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (header.is_discarded() || !header.is_object()) {
    return in_file(base::Error::message("header is not a JSON object"));
  }
  const uint64_t data_start = 8 + header_len;
  std::vector<SafeTensor> tensors;
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") continue;
    auto t = read_entry(name, entry, bytes.size() - data_start);
    if (!t) return in_file(t.error());
    tensors.push_back(std::move(*t));
  }
  // Sorting gives data order. The name tiebreak fixes the order of entries sharing a begin offset,
  // such as zero-size tensors.
  std::sort(tensors.begin(), tensors.end(), [](const SafeTensor& a, const SafeTensor& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.name < b.name;
  });
  return SafetensorsFile(std::move(*map), data_start, std::move(tensors));
}

// This is a linear scan. The returned pointer points into tensors_ and lives only as long as this
// object.
const SafeTensor* SafetensorsFile::find(const std::string& name) const {
  for (const SafeTensor& t : tensors_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

base::Result<std::vector<float>> SafetensorsFile::f32_values(const SafeTensor& t) const {
  if (t.dtype != "F32") {
    return base::fail_message(
        fmt::format("tensor {} has dtype {}; only F32 tensors can be converted", t.name, t.dtype));
  }
  std::vector<float> values(t.numel);
  // read_entry already proved that end - begin equals numel * 4 and lies inside the data section,
  // provided t came from this file's tensors().
  std::memcpy(values.data(), map_.data() + data_start_ + t.begin, t.numel * sizeof(float));
  return values;
}

}  // namespace qvl
