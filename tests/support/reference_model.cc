// Straight-loop reference decoder; see reference_model.h.
#include "support/reference_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace reference {

namespace {

// v times the logistic sigmoid of v; silu(0) = 0 and silu(1) ≈ 0.731.
double silu(double v) {
  return v / (1.0 + std::exp(-v));
}

// The weight `name` of exactly `count` values, or an error sentence.
std::expected<std::span<const float>, std::string> weight(const Weights& weights,
                                                          const std::string& name, size_t count) {
  // The size check is exact, so a weight shaped for other sizes is reported, e.g. "x has 12
  // values, expected 16", instead of being read short or past its end.
  const auto it = weights.find(name);
  if (it == weights.end()) return std::unexpected("missing weight " + name);
  if (it->second.size() != count) {
    return std::unexpected(name + " has " + std::to_string(it->second.size()) +
                           " values, expected " + std::to_string(count));
  }
  return std::span<const float>(it->second);
}

// An optional bias: empty when absent.
std::expected<std::span<const float>, std::string> bias(const Weights& weights,
                                                        const std::string& name, size_t count) {
  // An absent bias gives an empty span, which linear() reads as no bias; a bias that is present
  // but wrongly sized is still an error.
  if (!weights.contains(name)) return std::span<const float>();
  return weight(weights, name, count);
}

// Runs over x's length, so y needs at least as many values.
void add_into(std::vector<float>& x, const std::vector<float>& y) {
  for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
}

struct LayerNames {
  std::string attn;
  std::string mlp;
  std::string prefix;
};

LayerNames layer_names(size_t i) {
  const std::string prefix = "model.layers." + std::to_string(i);
  return {prefix + ".self_attn", prefix + ".mlp", prefix};
}

// One decoder layer on x (seq rows of hidden values), in place.
std::expected<void, std::string> layer(const Sizes& s, const Weights& w, size_t i,
                                       std::vector<float>& x) {
  const LayerNames n = layer_names(i);
  const size_t hd = s.head_dim();
  const size_t kv_dim = s.kv_heads * hd;
  auto in_norm = weight(w, n.prefix + ".input_layernorm.weight", s.hidden);
  auto post_norm = weight(w, n.prefix + ".post_attention_layernorm.weight", s.hidden);
  auto wq = weight(w, n.attn + ".q_proj.weight", s.hidden * s.hidden);
  auto wk = weight(w, n.attn + ".k_proj.weight", kv_dim * s.hidden);
  auto wv = weight(w, n.attn + ".v_proj.weight", kv_dim * s.hidden);
  auto wo = weight(w, n.attn + ".o_proj.weight", s.hidden * s.hidden);
  auto bq = bias(w, n.attn + ".q_proj.bias", s.hidden);
  auto bk = bias(w, n.attn + ".k_proj.bias", kv_dim);
  auto bv = bias(w, n.attn + ".v_proj.bias", kv_dim);
  auto gate = weight(w, n.mlp + ".gate_proj.weight", s.intermediate * s.hidden);
  auto up = weight(w, n.mlp + ".up_proj.weight", s.intermediate * s.hidden);
  auto down = weight(w, n.mlp + ".down_proj.weight", s.hidden * s.intermediate);
  // Every lookup runs first and is then checked in list order, so the error returned names the
  // first failing entry of this list and no arithmetic starts on a half-found layer.
  for (const auto* r :
       {&in_norm, &post_norm, &wq, &wk, &wv, &wo, &bq, &bk, &bv, &gate, &up, &down}) {
    if (!*r) return std::unexpected(r->error());
  }

  // Pre-norm residual layer: normalize, attend, add back; normalize again, MLP, add back. Rotary
  // positions start at 0 because x holds the whole sequence.
  const std::vector<float> h = rms_norm(x, *in_norm, s.rms_norm_eps);
  std::vector<float> q = linear(h, s.hidden, *wq, s.hidden, *bq);
  std::vector<float> k = linear(h, s.hidden, *wk, kv_dim, *bk);
  const std::vector<float> v = linear(h, s.hidden, *wv, kv_dim, *bv);
  // Only q and k are rotated; v keeps its values.
  rotate(q, s.heads, hd, s.rope_theta);
  rotate(k, s.kv_heads, hd, s.rope_theta);
  // The scale is 1 / sqrt(head_dim), e.g. 0.3536 for head_dim 8.
  const std::vector<float> a =
      attention(q, k, v, s.heads, s.kv_heads, hd, 1.0 / std::sqrt(static_cast<double>(hd)), true);
  // o_proj takes no bias here, even when the q, k and v biases exist.
  add_into(x, linear(a, s.hidden, *wo, s.hidden));
  const std::vector<float> h2 = rms_norm(x, *post_norm, s.rms_norm_eps);
  add_into(x, swiglu(h2, s.hidden, s.intermediate, *gate, *up, *down));
  return {};
}

}  // namespace

// Rows are n = w.size() values; n == 0 leaves every output 0, and values past the last whole row
// stay 0. Example: row {3, 4}, w {1, 1}, eps 0: mean of squares 12.5, divisor 3.5355, output
// {0.8485, 1.1314}.
std::vector<float> rms_norm(std::span<const float> x, std::span<const float> w, double eps) {
  const size_t n = w.size();
  std::vector<float> y(x.size());
  for (size_t row = 0; n != 0 && row < x.size() / n; ++row) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += double(x[row * n + i]) * x[row * n + i];
    const double den = std::sqrt(sum / double(n) + eps);
    for (size_t i = 0; i < n; ++i) y[row * n + i] = float(x[row * n + i] / den * w[i]);
  }
  return y;
}

std::vector<float> linear(std::span<const float> x, size_t in, std::span<const float> w, size_t out,
                          std::span<const float> bias) {
  // in == 0 gives no rows instead of dividing by zero. Each output is summed in double, bias
  // first, and rounded to float once.
  const size_t rows = in == 0 ? 0 : x.size() / in;
  std::vector<float> y(rows * out);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t o = 0; o < out; ++o) {
      double acc = bias.empty() ? 0.0 : bias[o];
      for (size_t i = 0; i < in; ++i) acc += double(x[r * in + i]) * w[o * in + i];
      y[r * out + o] = float(acc);
    }
  }
  return y;
}

// Rotate-half pairing: element i turns with i + half, not with i + 1. Example head_dim 4, theta
// 10000: pair 0 turns by the position itself and pair 1 by position / 100; position 0 leaves every
// vector unchanged. An odd head_dim leaves its last element unrotated. offset is the position of
// the first row.
void rotate(std::vector<float>& x, size_t heads, size_t head_dim, double theta, size_t offset) {
  const size_t half = head_dim / 2;
  const size_t row = heads * head_dim;
  const size_t seq = row == 0 ? 0 : x.size() / row;
  for (size_t p = 0; p < seq; ++p) {
    const double pos = double(offset + p);
    for (size_t h = 0; h < heads; ++h) {
      float* v = &x[p * row + h * head_dim];
      for (size_t i = 0; i < half; ++i) {
        const double angle = pos / std::pow(theta, double(2 * i) / double(head_dim));
        const double x1 = v[i];
        const double x2 = v[i + half];
        v[i] = float(x1 * std::cos(angle) - x2 * std::sin(angle));
        v[i + half] = float(x1 * std::sin(angle) + x2 * std::cos(angle));
      }
    }
  }
}

std::vector<float> attention(std::span<const float> q, std::span<const float> k,
                             std::span<const float> v, size_t heads, size_t kv_heads,
                             size_t head_dim, double scale, bool causal) {
  const size_t q_row = heads * head_dim;
  const size_t kv_row = kv_heads * head_dim;
  const size_t q_len = q_row == 0 ? 0 : q.size() / q_row;
  const size_t kv_len = kv_row == 0 ? 0 : k.size() / kv_row;
  // E.g. 8 / 4 = 2, so query heads 0 and 1 share key/value head 0. Zero kv_heads gives group 1 so
  // the division is defined; with no key rows every output is then 0.
  const size_t group = kv_heads == 0 ? 1 : heads / kv_heads;
  std::vector<float> out(q_len * q_row);
  std::vector<double> scores(kv_len);
  for (size_t h = 0; h < heads; ++h) {
    const size_t kvh = h / group;
    for (size_t i = 0; i < q_len; ++i) {
      // Queries are the last q_len positions of the key sequence. Example kv_len 5, q_len 2: start
      // 3, row 0 sees keys 0..3 and row 1 sees all 5. Without causal every row sees all kv_len
      // keys.
      const size_t start = kv_len >= q_len ? kv_len - q_len : 0;
      const size_t visible = causal ? std::min(kv_len, start + i + 1) : kv_len;
      double top = -std::numeric_limits<double>::infinity();
      for (size_t j = 0; j < visible; ++j) {
        double dot = 0.0;
        for (size_t d = 0; d < head_dim; ++d) {
          dot += double(q[i * q_row + h * head_dim + d]) * k[j * kv_row + kvh * head_dim + d];
        }
        scores[j] = dot * scale;
        top = std::max(top, scores[j]);
      }
      double total = 0.0;
      // Subtracting the row's largest score keeps every exponential at most 1, so exp cannot
      // overflow; scores are overwritten with those values and reused as weights below.
      for (size_t j = 0; j < visible; ++j) total += scores[j] = std::exp(scores[j] - top);
      for (size_t d = 0; d < head_dim; ++d) {
        double acc = 0.0;
        for (size_t j = 0; j < visible; ++j) acc += scores[j] * v[j * kv_row + kvh * head_dim + d];
        // A row with no visible keys writes 0 instead of 0 / 0.
        out[i * q_row + h * head_dim + d] = visible == 0 ? 0.0f : float(acc / total);
      }
    }
  }
  return out;
}

std::vector<float> swiglu(std::span<const float> x, size_t hidden, size_t intermediate,
                          std::span<const float> gate, std::span<const float> up,
                          std::span<const float> down) {
  // gate and up are both [intermediate][hidden]; their product is rounded to float before the down
  // projection.
  const std::vector<float> g = linear(x, hidden, gate, intermediate);
  const std::vector<float> u = linear(x, hidden, up, intermediate);
  std::vector<float> p(g.size());
  for (size_t i = 0; i < g.size(); ++i) p[i] = float(silu(g[i]) * u[i]);
  return linear(p, intermediate, down, hidden);
}

std::expected<Logits, std::string> forward(const Sizes& s, const Weights& w,
                                           std::span<const uint32_t> ids) {
  // Checked before any weight is read, so head_dim divides exactly and every kv head serves a
  // whole group of query heads.
  if (s.heads == 0 || s.kv_heads == 0 || s.heads % s.kv_heads != 0 || s.hidden % s.heads != 0) {
    return std::unexpected("heads must divide hidden and be a multiple of kv_heads");
  }
  auto embed = weight(w, "model.embed_tokens.weight", s.vocab * s.hidden);
  auto final_norm = weight(w, "model.norm.weight", s.hidden);
  // lm_head.weight is required even for tied embeddings; there is no fallback to the embedding
  // table.
  auto lm_head = weight(w, "lm_head.weight", s.vocab * s.hidden);
  for (const auto* r : {&embed, &final_norm, &lm_head}) {
    if (!*r) return std::unexpected(r->error());
  }
  std::vector<float> x;
  // Each id copies its embedding row, so x holds ids.size() rows of hidden values and empty ids
  // give empty logits. An id at or past vocab stops with an error before any layer runs.
  for (uint32_t id : ids) {
    if (id >= s.vocab) return std::unexpected("token id " + std::to_string(id) + " past vocab");
    x.insert(x.end(), embed->begin() + id * s.hidden, embed->begin() + (id + 1) * s.hidden);
  }
  for (size_t i = 0; i < s.layers; ++i) {
    if (auto done = layer(s, w, i, x); !done) return std::unexpected(done.error());
  }
  const std::vector<float> flat =
      linear(rms_norm(x, *final_norm, s.rms_norm_eps), s.hidden, *lm_head, s.vocab);
  // flat holds one row of vocab logits per position; each row is copied into its own vector.
  Logits logits(ids.size());
  for (size_t p = 0; p < ids.size(); ++p) {
    logits[p].assign(flat.begin() + p * s.vocab, flat.begin() + (p + 1) * s.vocab);
  }
  return logits;
}

// Draws follow the fixed order below, so a seed always gives the same weights; norm weights fall
// around 1 within scale. lm_head.weight is always made, which forward() requires.
Weights random_weights(const Sizes& s, uint32_t seed, bool biases, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  auto values = [&](size_t n, float center) {
    std::vector<float> out(n);
    for (float& f : out) f = center + dist(rng);
    return out;
  };
  const size_t kv_dim = s.kv_heads * s.head_dim();
  Weights w;
  w["model.embed_tokens.weight"] = values(s.vocab * s.hidden, 0.0f);
  for (size_t i = 0; i < s.layers; ++i) {
    const LayerNames n = layer_names(i);
    w[n.prefix + ".input_layernorm.weight"] = values(s.hidden, 1.0f);
    w[n.prefix + ".post_attention_layernorm.weight"] = values(s.hidden, 1.0f);
    w[n.attn + ".q_proj.weight"] = values(s.hidden * s.hidden, 0.0f);
    w[n.attn + ".k_proj.weight"] = values(kv_dim * s.hidden, 0.0f);
    w[n.attn + ".v_proj.weight"] = values(kv_dim * s.hidden, 0.0f);
    w[n.attn + ".o_proj.weight"] = values(s.hidden * s.hidden, 0.0f);
    // The biases draw from the same generator, so turning them on changes every weight drawn after
    // them, in this layer and later ones.
    if (biases) {
      w[n.attn + ".q_proj.bias"] = values(s.hidden, 0.0f);
      w[n.attn + ".k_proj.bias"] = values(kv_dim, 0.0f);
      w[n.attn + ".v_proj.bias"] = values(kv_dim, 0.0f);
    }
    w[n.mlp + ".gate_proj.weight"] = values(s.intermediate * s.hidden, 0.0f);
    w[n.mlp + ".up_proj.weight"] = values(s.intermediate * s.hidden, 0.0f);
    w[n.mlp + ".down_proj.weight"] = values(s.hidden * s.intermediate, 0.0f);
  }
  w["model.norm.weight"] = values(s.hidden, 1.0f);
  w["lm_head.weight"] = values(s.vocab * s.hidden, 0.0f);
  return w;
}

}  // namespace reference
