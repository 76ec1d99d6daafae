// Key/value caches grow by concatenation along the sequence axis.
#include "quenvale_turbo/turbo_state.h"

#include <array>

namespace turbo {

using tensor::Tensor;

base::Status KvCache::append(const Tensor& new_k, const Tensor& new_v) {
  TRY_ASSIGN(size_t added, new_k.dim(2));
  if (k.has_value() && v.has_value()) {
    const std::array<Tensor, 2> keys = {*k, new_k};
    TRY_ASSIGN(k, Tensor::cat(keys, 2));
    const std::array<Tensor, 2> values = {*v, new_v};
    TRY_ASSIGN(v, Tensor::cat(values, 2));
  } else {
    k = new_k;
    v = new_v;
  }
  seq_len += added;
  return {};
}

void KvCache::clear() {
  k.reset();
  v.reset();
  seq_len = 0;
}

TurboState TurboState::create(const TurboConfig& config) {
  TurboState state{.config = config, .caches = {}};
  state.caches.resize(config.num_layers);
  return state;
}

void TurboState::clear_caches() {
  for (KvCache& cache : caches) cache.clear();
}

uint64_t TurboState::cached_positions() const {
  return caches.empty() ? 0 : caches[0].seq_len;
}

}  // namespace turbo
