// Key/value caches grow along the sequence axis into room reserved ahead (doubling), so an
// append copies its new positions only, except when the room runs out.
#include "quenvale_turbo/turbo_state.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace turbo {

using tensor::Tensor;

namespace {

constexpr size_t kMinRoom = 16;  // positions reserved by the first move into a buffer

// True when `added` can be written behind `held` in a buffer: both f32 of rank 4 with the
// same sizes outside the sequence axis, and something to hold. Anything else goes through
// concatenation, which gives the library's own errors.
bool fits_room(const Tensor& held, const Tensor& added) {
  if (held.dtype() != tensor::DType::kF32 || added.dtype() != tensor::DType::kF32) return false;
  if (held.rank() != 4 || added.rank() != 4) return false;
  const tensor::Shape& a = held.sizes();
  const tensor::Shape& b = added.sizes();
  return a[0] == b[0] && a[1] == b[1] && a[3] == b[3] && a[0] * a[1] * a[3] > 0;
}

// True when `held` is the view of `room`'s first `used` positions, so positions past it are
// seen by no tensor.
bool views_room(const Tensor& held, const SeqRoom& room) {
  const tensor::Shape& s = held.sizes();
  const std::array<size_t, 4> strides = {s[1] * room.capacity * s[3], room.capacity * s[3], s[3],
                                         1};
  return held.storage() == room.storage && held.offset() == 0 && s[2] == room.used &&
         std::equal(strides.begin(), strides.end(), held.strides().begin());
}

// Copies the positions of `part` (rank 4, f32) into `room` from position `at` on.
base::Status write_positions(const Tensor& part, SeqRoom& room, size_t at) {
  TRY_ASSIGN(Tensor src, part.contiguous());
  const tensor::Shape& s = src.sizes();
  const size_t heads = s[0] * s[1], len = s[2], dim = s[3];
  if (len == 0) return {};
  const float* from = static_cast<const float*>(src.storage()->data()) + src.offset();
  float* to = static_cast<float*>(room.storage->data());
  for (size_t h = 0; h < heads; ++h) {
    std::memcpy(to + (h * room.capacity + at) * dim, from + h * len * dim,
                len * dim * sizeof(float));
  }
  return {};
}

// held = held ++ added along axis 2, written into `room` when it has space, else into a new
// room of about twice the length (or by plain concatenation when the shapes do not fit).
base::Status grow(std::optional<Tensor>& held, std::shared_ptr<SeqRoom>& room,
                  const Tensor& added) {
  if (!fits_room(*held, added)) {
    const std::array<Tensor, 2> parts = {*held, added};
    TRY_ASSIGN(held, Tensor::cat(parts, 2));
    room.reset();
    return {};
  }
  const tensor::Shape& s = held->sizes();
  const size_t len = s[2], need = len + added.sizes()[2];
  if (!room || !views_room(*held, *room) || need > room->capacity) {
    auto fresh = std::make_shared<SeqRoom>();
    fresh->capacity = std::max({need, 2 * len, kMinRoom});
    // The room past the positions written stays untouched until steps reach it.
    TRY_ASSIGN(fresh->storage,
               tensor::Storage::allocate(tensor::DType::kF32, s[0] * s[1] * fresh->capacity * s[3],
                                         false, tensor::Storage::Writes::kPart));
    TRY(write_positions(*held, *fresh, 0));
    fresh->used = len;
    room = std::move(fresh);
  }
  TRY(write_positions(added, *room, len));
  room->used = need;
  TRY_ASSIGN(Tensor whole, Tensor::from_storage(room->storage, {s[0], s[1], room->capacity, s[3]}));
  TRY_ASSIGN(held, whole.narrow(2, 0, need));
  return {};
}

}  // namespace

base::Status KvCache::append(const Tensor& new_k, const Tensor& new_v) {
  TRY_ASSIGN(size_t added, new_k.dim(2));
  if (k.has_value() && v.has_value()) {
    TRY(grow(k, k_room, new_k));
    TRY(grow(v, v_room, new_v));
  } else {
    k = new_k;
    v = new_v;
    k_room.reset();
    v_room.reset();
  }
  seq_len += added;
  return {};
}

void KvCache::clear() {
  k.reset();
  v.reset();
  k_room.reset();
  v_room.reset();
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
