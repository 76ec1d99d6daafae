// Checks weight views, row lookups and products against the weights' full decode, aborting on
// any difference so that a fuzzer reports it.
#pragma once

#include <cstdint>
#include <span>

#include "quant/lazy_weight.h"

namespace quant_fuzz {

// For every weight: view() fails exactly when load() fails, with the same message; rows()
// gives load().embedding() bit for bit (or its error) for a few ids, none, and one past the
// table; and, for 2-D weights of at most a few hundred thousand values, one-row, few-row and
// many-row products (2-D and 3-D inputs, alone and through multiply_t_all) agree with
// multiply_decoded_t on the loaded tensor within the rounding of a sum of |w||x|. Weights of
// equal width are also multiplied together in one multiply_t_all. The input rows are drawn
// from `seed`. Aborts on a mismatch; keeps no state, so it may be called again (under another
// kernel set, say) with the same weights.
void check_products(std::span<const quant::LazyWeight> weights, uint64_t seed);

}  // namespace quant_fuzz
