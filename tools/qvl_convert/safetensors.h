// A read-only view of a .safetensors file: an 8-byte little-endian header length, a JSON
// header {name: {dtype, shape, data_offsets: [begin, end]}, "__metadata__": ...}, then the
// raw tensor data, offsets counted from the end of the header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/file.h"

namespace qvl {

struct SafeTensor {
  std::string name;
  std::string dtype;            // "F32", "BF16", ...
  std::vector<uint64_t> shape;  // outermost first
  uint64_t numel = 0;
  uint64_t begin = 0;  // byte offsets within the data section
  uint64_t end = 0;
};

class SafetensorsFile {
 public:
  // Maps the file and checks its header: every entry's fields, its offsets inside the data
  // section, and that F32 entries hold exactly 4 bytes per element. Errors name the file
  // and the entry: the OS error, a short file, bad JSON, a malformed entry.
  static base::Result<SafetensorsFile> open(const std::string& path);

  // The entries in data order.
  const std::vector<SafeTensor>& tensors() const { return tensors_; }
  const SafeTensor* find(const std::string& name) const;
  // The values of an F32 entry. Errors for any other dtype, naming it.
  base::Result<std::vector<float>> f32_values(const SafeTensor& t) const;

 private:
  SafetensorsFile(base::MappedFile map, uint64_t data_start, std::vector<SafeTensor> tensors)
      : map_(std::move(map)), data_start_(data_start), tensors_(std::move(tensors)) {}

  base::MappedFile map_;
  uint64_t data_start_;
  std::vector<SafeTensor> tensors_;
};

}  // namespace qvl
