// The kernel sets, one per instruction-set level, and the one chosen for this processor.
//
// A set holds every kernel that has a per-processor variant: the block decoder of each
// coding, the dot-product kernel of one or a few input rows, the panel kernel of many rows,
// the direct attention kernel (few queries) and the tiled one (many queries), and the
// exponentials. Adding an instruction set means its kernel files and one row of the table in
// kernel_set.cc; adding a coding means a row of the coding table, its decoders and the steps
// of its dot kernels.
#pragma once

#include <array>
#include <span>

#include "kernels/attention_rows.h"
#include "kernels/block_matrix.h"
#include "kernels/coding.h"
#include "kernels/dequantize_variants.h"
#include "kernels/exponentials.h"
#include "kernels/panel_kernels.h"
#include "kernels/tiled_attention.h"
#include "platform/base/cpu.h"

namespace kernels {

struct KernelSet {
  const char* name;  // "plain", "avx2", "avx512"
  // True when a processor with these features runs every kernel of the set.
  bool (*runs)(const base::CpuFeatures& cpu);
  // The block decoder of each row of kCodings (nullptr for raw floats).
  std::array<BlockDecoder, kCodings.size()> decoders;
  // One or a few input rows, for the weight shapes it takes (vector_shape); the plain
  // kernel takes the others.
  const DotKernel* dot;
  // Many input rows; nullptr: decoded panels multiplied through BLAS.
  const PanelKernel* panel;
  // Attention over rows read in place: the direct kernel for few queries, the tiled one
  // for many.
  AttendItems attend;
  AttendTiles attend_tiles;
  // std::exp of many values, bit for bit.
  ExpValues exp;
};

// Every set, plain first, then by rising level.
std::span<const KernelSet> kernel_sets();

// True when this processor runs the set.
bool runs_here(const KernelSet& set);

// The set products, decoders and attention use: the highest level this processor runs,
// chosen once (tests may select another, see kernel_testing.h).
const KernelSet& active_set();

// The block decoder of a coded kind byte (anything but 0) in `set`.
inline BlockDecoder decoder_for_kind(const KernelSet& set, uint8_t kind) {
  return set.decoders[coding_index(kind)];
}

// The dot kernel of `set` for w's shape.
inline const DotKernel& dot_kernel_for(const KernelSet& set, const BlockMatrix& w) {
  return vector_shape(w) ? *set.dot : kPlainDotKernel;
}

}  // namespace kernels
