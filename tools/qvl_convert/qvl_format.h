// Writing the .qvl model file: little-endian field encoding, record and block layout, and the
// block quantiser (per-block minimum and range, up to 256 values a block).
//
// Everything here appends bytes to a std::string; the caller decides where they go (a file,
// a test fixture). Nothing checks that a sequence of appends forms a valid file: writing a
// broken file on purpose is allowed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/coding.h"
#include "platform/base/error.h"

namespace qvl {

inline constexpr size_t kBlockValues = kernels::kBlockValues;  // values per quantised block
inline constexpr size_t kHeaderBytes = 12;
inline constexpr size_t kBlockHeaderBytes = kernels::kBlockHeaderBytes;

// How a tensor's values are stored. The enumerator value is the kind byte written, a row of
// the coding table (kernels/coding.h).
enum class Coding : uint8_t { kRaw = 0, k2Bit = 2, k4Bit = 4, k8Bit = 8 };

// The coding table's width: 2, 4 or 8 for the quantised codings, 32 for raw floats.
int coding_bits(Coding coding);
// The coding table's name: "raw", "2bit", "4bit", "8bit".
const char* coding_name(Coding coding);

// One quantised block: value = float(code) * scale + min, codes unpacked (one a byte).
struct QuantBlock {
  float scale = 0.0f;
  float min = 0.0f;
  std::vector<uint8_t> codes;
};

// Splits values into blocks of up to 256 and quantises each to the codes of `coding` (not
// kRaw): min is the block's smallest value, scale its range over the largest code, codes are
// rounded to nearest. A constant block gets scale 0. Errors for a non-finite value (naming
// its index) or for kRaw.
base::Result<std::vector<QuantBlock>> quantize(std::span<const float> values, Coding coding);

// Packs codes into payload bytes, lowest bits first: four 2-bit, two 4-bit or one 8-bit code
// per byte. Codes must fit the width; a short last byte is padded with zero bits.
std::vector<uint8_t> pack_codes(std::span<const uint8_t> codes, int bits);

// Little-endian field writers.
void append_u8(std::string& out, uint8_t v);
void append_u32(std::string& out, uint32_t v);
void append_f32(std::string& out, float v);

// The 12-byte file header: magic (its first four bytes, zero-padded), reserved, count.
void append_file_header(std::string& out, uint32_t tensor_count, std::string_view magic = "QNVL",
                        uint32_t reserved = 0);
// A record's fixed part: name_len, name, kind, num_blocks, numel. The blocks come next.
void append_record_head(std::string& out, std::string_view name, uint8_t kind, uint32_t num_blocks,
                        uint32_t numel);
// A block header with the given payload_len, and no payload.
void append_block_header(std::string& out, float scale, float min, uint32_t payload_len);
// A block header whose payload_len is payload.size(), then the payload.
void append_block(std::string& out, float scale, float min, std::span<const uint8_t> payload);

// A complete, well-formed record for values in `coding`: raw floats as one block, quantised
// values as one block per 256. Errors: more values than the record can hold (2^32 - 1, a
// quarter of that for raw floats), or quantize()'s errors.
base::Status append_tensor(std::string& out, std::string_view name, Coding coding,
                           std::span<const float> values);

// The values a reader decodes from what append_tensor writes (the raw values themselves,
// or code * scale + min per quantised value). Same errors as append_tensor.
base::Result<std::vector<float>> decoded_values(Coding coding, std::span<const float> values);

}  // namespace qvl
