// The Llama RMS norm, rotary tables and key/value head repetition. The arithmetic follows
// Hugging Face's Llama code operation by operation (same ATen ops, same order, float32), so
// the tables and norms agree with it to the last bit on the same machine.
#include "vorlen/model/llama/pipeline_llama.h"

#include <torch/torch.h>

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "vorlen/common/errors.h"

namespace vorlen::model::llama {

// ---------------------------------------------------------------------------------------
// RMS norm

at::Tensor rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps) {
  // The arithmetic below runs in float32 whatever the input dtype, because squares leave the
  // half-precision range quickly: 256 squared is 65536, above the largest float16 value of 65504.
  const auto input_dtype = x.scalar_type();
  at::Tensor h = x.to(at::kFloat);
  at::Tensor variance = h.pow(2).mean(-1, /*keepdim=*/true);
  // eps sits inside the square root, so with a positive eps an all-zero row divides by sqrt(eps)
  // and stays zero instead of becoming NaN.
  h = h * at::rsqrt(variance + eps);
  at::Tensor y = weight * h.to(input_dtype);
  // A weight of another dtype than the activations (e.g. float32 norm weights in a bfloat16
  // model) would promote the result; the residual stream keeps the activations' dtype.
  return y.scalar_type() == input_dtype ? y : y.to(input_dtype);
}

namespace {

// Single-pass CPU kernels for the norm over rows of width H. They round exactly where the
// composite formula does (h.to(T) before the weight product, the weight product in the
// promoted dtype of T and W); only the order of summation in the row reductions differs.
//   forward:  r = rsqrt(mean(x^2) + eps);  hn = x r;  y = T(w * T(hn))
//   backward: g = float(T(dy w));  dx = r (g - hn mean(g hn));  dw = sum_rows dy T(hn)
template <class T, class W>
void rms_forward_kernel(const T* x, const W* w, T* y, float* rstd, int64_t rows, int64_t H, double eps) {
  // The grain keeps about 16384 elements per task, so small inputs stay on one thread: H = 4096
  // gives at least 4 rows a task, and rows wider than 16384 go one by one.
  at::parallel_for(0, rows, std::max<int64_t>(1, 16384 / H), [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const T* xr = x + r * H;
      T* yr = y + r * H;
      double sum = 0;
      for (int64_t j = 0; j < H; ++j) {
        // Each value is widened to float before squaring and the sum is kept in double; the mean
        // is rounded to float32 only once, when variance is formed.
        const double v = static_cast<float>(xr[j]);
        sum += v * v;
      }
      const float variance = static_cast<float>(sum / static_cast<double>(H));
      const float rs = 1.0f / std::sqrt(variance + static_cast<float>(eps));
      // The reciprocal root is kept per row so that the backward kernel normalizes with exactly
      // the factor used here.
      rstd[r] = rs;
      for (int64_t j = 0; j < H; ++j) {
        // The normalized value is rounded to T before it meets the weight. Dropping this cast
        // would change low-precision results against rms_norm.
        const T hc = static_cast<T>(static_cast<float>(xr[j]) * rs);
        yr[j] = static_cast<T>(static_cast<float>(w[j]) * static_cast<float>(hc));
      }
    }
  });
}

// P is the promoted dtype of T and W, in which the composite formula forms dy * w and dy * hn.
template <class T, class W, class P>
void rms_backward_kernel(const T* dy, const T* x, const W* w, const float* rstd, T* dx, float* dw, int64_t rows,
                         int64_t H) {
  // There is at most one chunk per thread and never more chunks than rows. With no rows a single
  // empty chunk remains, and dw comes out as zeros.
  const int64_t chunks = std::max<int64_t>(1, std::min<int64_t>(rows, at::get_num_threads()));
  // Every row contributes to the same H weight gradients, so each chunk sums into its own H-wide
  // slice and the threads need no locking.
  std::vector<double> partial(static_cast<size_t>(chunks * H), 0.0);
  at::parallel_for(0, chunks, 1, [&](int64_t c0, int64_t c1) {
    std::vector<float> g(static_cast<size_t>(H));
    for (int64_t c = c0; c < c1; ++c) {
      double* dwc = partial.data() + c * H;
      // Integer bounds split the rows without gaps or overlap: 10 rows in 4 chunks start at 0, 2,
      // 5 and 7, giving 2, 3, 2 and 3 rows.
      for (int64_t r = c * rows / chunks; r < (c + 1) * rows / chunks; ++r) {
        const T* xr = x + r * H;
        const T* dyr = dy + r * H;
        const float rs = rstd[r];
        double dot = 0;
        for (int64_t j = 0; j < H; ++j) {
          const float hn = static_cast<float>(xr[j]) * rs;
          const float d = static_cast<float>(dyr[j]);
          // The product is rounded to P and then to T, as the composite's gradient is when it
          // passes back through the cast to the input dtype.
          g[j] = static_cast<float>(static_cast<T>(static_cast<P>(d * static_cast<float>(w[j]))));
          dot += g[j] * hn;
          // The weight gradient uses hn rounded to T, the value the forward pass multiplied by the
          // weight, while the dot product above uses the unrounded one.
          dwc[j] += static_cast<double>(static_cast<P>(d * static_cast<float>(static_cast<T>(hn))));
        }
        // The mean needs the whole row, hence the second loop. It carries the dependence of the
        // row's scale on x: for x = (3, 4), g = (1, 0) and eps 0, r is 0.283, hn is (0.849, 1.131)
        // and mean_dot is 0.424, so dx is (0.181, -0.136), which is orthogonal to x as a
        // scale-invariant norm requires.
        const float mean_dot = static_cast<float>(dot / static_cast<double>(H));
        T* dxr = dx + r * H;
        for (int64_t j = 0; j < H; ++j) {
          const float hn = static_cast<float>(xr[j]) * rs;
          dxr[j] = static_cast<T>(rs * (g[j] - hn * mean_dot));
        }
      }
    }
  });
  // Chunks are added in index order after all tasks have finished. The number of chunks follows
  // the thread count, so the grouping of the sum does too.
  for (int64_t j = 0; j < H; ++j) {
    double sum = 0;
    for (int64_t c = 0; c < chunks; ++c) sum += partial[c * H + j];
    dw[j] = static_cast<float>(sum);
  }
}

// Turns two runtime dtypes into compile-time types by calling f with value-initialized tags, from
// which the callers recover T and W with decltype. Each of the three input dtypes combines with
// each of the three weight dtypes; a dtype added here must also be admitted by
// fused_norm_supported, or it never arrives.
template <class F>
void dispatch_norm_types(c10::ScalarType t, c10::ScalarType w, F&& f) {
  const auto with_w = [&](auto t_tag) {
    using T = decltype(t_tag);
    switch (w) {
      case at::kFloat:
        return f(T{}, float{});
      case at::kBFloat16:
        return f(T{}, c10::BFloat16{});
      case at::kHalf:
        return f(T{}, c10::Half{});
      default:
        throw ValueError(str_cat("rms_norm: unsupported weight dtype ", w));
    }
  };
  switch (t) {
    case at::kFloat:
      return with_w(float{});
    case at::kBFloat16:
      return with_w(c10::BFloat16{});
    case at::kHalf:
      return with_w(c10::Half{});
    default:
      throw ValueError(str_cat("rms_norm: unsupported input dtype ", t));
  }
}

// Two different types among float32, bfloat16 and float16 promote to float32, including the
// bfloat16 and float16 pair; equal types stay as they are.
template <class T, class W>
using promoted_t = std::conditional_t<std::is_same_v<T, W>, T, float>;

// Autograd node around the two kernels: forward saves the input, the weight and the per-row
// factors, and backward computes both gradients from them in one pass over the rows instead of
// replaying the composite's separate operations.
class FusedRMSNorm : public torch::autograd::Function<FusedRMSNorm> {
 public:
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& x_in, const at::Tensor& weight,
                            double eps) {
    // The kernels walk raw pointers in rows of H, so strided inputs are packed first; a tensor
    // that is already contiguous is not copied.
    const at::Tensor x = x_in.contiguous();
    const at::Tensor w = weight.contiguous();
    // All leading dimensions are flattened into rows: an input of shape (2, 5, 8) is 10 rows of
    // width 8.
    const int64_t H = x.size(-1), rows = H == 0 ? 0 : x.numel() / H;
    at::Tensor y = at::empty_like(x);
    at::Tensor rstd = at::empty({rows}, x.options().dtype(at::kFloat));
    dispatch_norm_types(x.scalar_type(), w.scalar_type(), [&](auto t, auto wt) {
      using T = decltype(t);
      using W = decltype(wt);
      rms_forward_kernel<T, W>(x.data_ptr<T>(), w.data_ptr<W>(), y.data_ptr<T>(), rstd.data_ptr<float>(), rows, H, eps);
    });
    // Backward reads these by position, so the order here and the indices there must change
    // together.
    ctx->save_for_backward({x, w, rstd});
    return y;
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    const auto saved = ctx->get_saved_variables();
    const at::Tensor &x = saved[0], &w = saved[1], &rstd = saved[2];
    // The three entries stand for x, weight and eps in the order of forward's arguments; eps is a
    // plain number and gets no gradient.
    if (!grads[0].defined()) return {at::Tensor(), at::Tensor(), at::Tensor()};
    // The kernel reads dy through a T pointer, so the incoming gradient must first have the dtype
    // of x and a packed layout.
    const at::Tensor dy = grads[0].to(x.scalar_type()).contiguous();
    const int64_t H = x.size(-1), rows = H == 0 ? 0 : x.numel() / H;
    at::Tensor dx = at::empty_like(x);
    at::Tensor dw = at::zeros({H}, w.options().dtype(at::kFloat));
    dispatch_norm_types(x.scalar_type(), w.scalar_type(), [&](auto t, auto wt) {
      using T = decltype(t);
      using W = decltype(wt);
      rms_backward_kernel<T, W, promoted_t<T, W>>(dy.data_ptr<T>(), x.data_ptr<T>(), w.data_ptr<W>(),
                                                  rstd.data_ptr<float>(), dx.data_ptr<T>(), dw.data_ptr<float>(), rows,
                                                  H);
    });
    // The weight gradient is summed and returned by the kernel in float32, and takes the weight's
    // own dtype only here.
    return {dx, dw.to(w.scalar_type()), at::Tensor()};
  }
};

// The kernels index w[j] for every j below H, so the weight must have exactly H elements. A
// one-element weight, which rms_norm would broadcast, is turned away here.
bool fused_norm_supported(const at::Tensor& x, const at::Tensor& w) {
  const auto ok = [](c10::ScalarType t) { return t == at::kFloat || t == at::kBFloat16 || t == at::kHalf; };
  return x.device().is_cpu() && w.device().is_cpu() && ok(x.scalar_type()) && ok(w.scalar_type()) && x.dim() >= 1 &&
         w.dim() == 1 && w.size(0) == x.size(-1);
}

}  // namespace

// Inputs the kernels cannot take, such as tensors on a GPU or in float64, go through rms_norm and
// ordinary autograd; both paths return the dtype of x.
at::Tensor fused_rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps) {
  if (!fused_norm_supported(x, weight)) return rms_norm(x, weight, eps);
  return FusedRMSNorm::apply(x, weight, eps);
}

LlamaRMSNorm::LlamaRMSNorm(int64_t hidden_size, double eps, c10::optional<c10::ScalarType> dtype)
    : hidden_size(hidden_size), eps(eps) {
  if (hidden_size <= 0) throw ValueError(str_cat("LlamaRMSNorm: hidden_size must be positive, got ", hidden_size));
  // Written as a negated comparison so that a NaN eps is rejected too.
  if (!(eps >= 0)) throw ValueError(str_cat("LlamaRMSNorm: eps must be non-negative, got ", eps));
  // Starting at ones makes the layer a pure normalization until weights are loaded or trained.
  weight = register_parameter("weight", torch::ones({hidden_size}, torch::dtype(dtype.value_or(at::kFloat))));
}

at::Tensor LlamaRMSNorm::forward(const at::Tensor& x) {
  if (x.dim() == 0 || x.size(-1) != hidden_size)
    throw ValueError(
        str_cat("LlamaRMSNorm: expected input with last dimension ", hidden_size, ", got shape ", x.sizes()));
  return fused_rms_norm(x, weight, eps);
}

// ---------------------------------------------------------------------------------------
// Rotary tables

namespace {

// Reads a required numeric field. An explicit null counts as missing, integers are accepted and
// converted, and a number written as a string is refused.
double scaling_number(const nlohmann::json& rs, const std::string& kind, const char* field) {
  if (!rs.contains(field) || rs[field].is_null())
    throw ValueError(str_cat("rope_scaling of type '", kind, "' is missing the field '", field, "'"));
  if (!rs[field].is_number())
    throw ValueError(str_cat("rope_scaling field '", field, "' must be a number, got ", rs[field].dump()));
  return rs[field].get<double>();
}

// 1 / base^(i / D) for i = 0, 2, ..., D-2, in float32.
at::Tensor default_inv_freq(double base, int64_t dim) {
  // One frequency per pair of head dimensions: for dim 8 and base 10000 the exponents are 0, 0.25,
  // 0.5 and 0.75, and the frequencies 1, 0.1, 0.01 and 0.001.
  at::Tensor exponents = at::arange(0, dim, 2, at::TensorOptions().dtype(at::kLong)).to(at::kFloat) / dim;
  return at::pow(base, exponents).reciprocal() * 1.0;
}

// Llama 3's frequency adjustment: wavelengths longer than original_max / low_freq_factor are
// divided by factor, shorter than original_max / high_freq_factor kept, and those in between
// interpolated smoothly.
at::Tensor llama3_inv_freq(at::Tensor inv_freq, double factor, double low_freq_factor, double high_freq_factor,
                           double old_context_len) {
  // With an old context of 8192 and factors 1 and 4, the limits are wavelengths of 8192 and 2048;
  // the larger factor gives the shorter limit.
  const double low_freq_wavelen = old_context_len / low_freq_factor;
  const double high_freq_wavelen = old_context_len / high_freq_factor;
  at::Tensor wavelen = inv_freq.reciprocal() * (2 * M_PI);
  // Only the long wavelengths are divided here. The middle band passes through undivided, which
  // the interpolation below relies on.
  at::Tensor inv_freq_llama = at::where(wavelen > low_freq_wavelen, inv_freq / factor, inv_freq);
  // The weight runs from 0 at the long limit to 1 at the short one. In the example above,
  // wavelength 4096 gives (2 - 1) / 3 = 1/3, so with factor 8 the frequency is scaled by (2/3) / 8
  // + 1/3 = 5/12.
  at::Tensor smooth_factor =
      (wavelen.reciprocal() * old_context_len - low_freq_factor) / (high_freq_factor - low_freq_factor);
  at::Tensor smoothed = (1 - smooth_factor) * inv_freq_llama / factor + smooth_factor * inv_freq_llama;
  // The product of the two masks is a logical and. Both limits belong to the band, where the
  // interpolation meets the neighbouring cases: full division at one end, no change at the other.
  at::Tensor is_medium = at::logical_not(wavelen < high_freq_wavelen) * at::logical_not(wavelen > low_freq_wavelen);
  return at::where(is_medium, smoothed, inv_freq_llama);
}

}  // namespace

LlamaRotaryEmbedding::LlamaRotaryEmbedding(LlamaConfigPtr config_in) : config(std::move(config_in)) {
  if (!config) throw ValueError("LlamaRotaryEmbedding: config is null");
  dim = config->head_dim();
  base = config->rope_theta();
  max_position_embeddings = config->max_position_embeddings();
  // The layout follows the configured device, not the device of the tensor later given to forward;
  // build and view must both go by this flag.
  cuda_layout_ = config->device() == "cuda";
  if (dim <= 0 || dim % 2 != 0)
    throw ValueError(str_cat("LlamaRotaryEmbedding: head width must be a positive even number, got ", dim));
  if (!(base > 0)) throw ValueError(str_cat("LlamaRotaryEmbedding: rope_theta must be positive, got ", base));
  if (max_position_embeddings <= 0)
    throw ValueError(
        str_cat("LlamaRotaryEmbedding: max_position_embeddings must be positive, got ", max_position_embeddings));

  inv_freq_ = default_inv_freq(base, dim);

  if (config->has("rope_scaling")) {
    const nlohmann::json& rs = config->raw("rope_scaling");
    if (!rs.is_object()) throw ValueError(str_cat("rope_scaling must be an object or null, got ", rs.dump()));
    // A non-null rope_type takes precedence over type when both are present.
    const char* kind_key = rs.contains("rope_type") && !rs["rope_type"].is_null() ? "rope_type" : "type";
    if (!rs.contains(kind_key) || !rs[kind_key].is_string())
      throw ValueError(str_cat("rope_scaling needs a string field 'type' or 'rope_type', got ", rs.dump()));
    rope_type_ = rs[kind_key].get<std::string>();
    if (rope_type_ == "default") {
      // Plain rotary embedding.
    } else if (rope_type_ == "linear" || rope_type_ == "dynamic" || rope_type_ == "llama3") {
      // Each type applies the factor elsewhere: linear divides the positions in build, dynamic
      // enlarges the base in inv_freq, and llama3 adjusts the stored frequencies once, here.
      factor_ = scaling_number(rs, rope_type_, "factor");
      if (!(factor_ > 0)) throw ValueError(str_cat("rope_scaling factor must be positive, got ", factor_));
      if (rope_type_ == "llama3") {
        const double low = scaling_number(rs, rope_type_, "low_freq_factor");
        const double high = scaling_number(rs, rope_type_, "high_freq_factor");
        const double old_len = scaling_number(rs, rope_type_, "original_max_position_embeddings");
        // A strict order of the two factors keeps the interpolation's denominator, high minus low,
        // above zero.
        if (!(low > 0) || !(high > low))
          throw ValueError(str_cat("rope_scaling of type 'llama3' needs 0 < low_freq_factor < high_freq_factor, got ",
                                   low, " and ", high));
        if (!(old_len > 0))
          throw ValueError(str_cat("rope_scaling original_max_position_embeddings must be positive, got ", old_len));
        inv_freq_ = llama3_inv_freq(inv_freq_, factor_, low, high, old_len);
      }
    } else {
      throw ValueError(
          str_cat("unknown rope_scaling type '", rope_type_, "' (supported: default, linear, dynamic, llama3)"));
    }
  }
}

// Returns the stored frequencies except for a dynamic table longer than the configured maximum.
// With factor 2, maximum 2048 and length 4096 the base is multiplied by 3^(D / (D - 2)); at length
// 2048 the multiplier would be 1, so the switch is continuous.
at::Tensor LlamaRotaryEmbedding::inv_freq(int64_t seq_len) const {
  if (rope_type_ != "dynamic" || seq_len <= max_position_embeddings) return inv_freq_;
  // NTK-aware scaling: the base grows with the sequence length beyond the trained context.
  const double scaled_base =
      base *
      std::pow(factor_ * static_cast<double>(seq_len) / static_cast<double>(max_position_embeddings) - (factor_ - 1),
               static_cast<double>(dim) / static_cast<double>(dim - 2));
  return default_inv_freq(scaled_base, dim);
}

LlamaRotaryEmbedding::Tables LlamaRotaryEmbedding::build(const at::Tensor& inv_freq, int64_t rows, c10::Device device,
                                                         c10::ScalarType dtype) const {
  at::Tensor t = at::arange(rows, at::TensorOptions().dtype(at::kFloat).device(device));
  // Dividing positions stretches the context: with factor 4, position 8 gets the angles of
  // position 2.
  if (rope_type_ == "linear") t = t / factor_;
  at::Tensor freqs = at::outer(t, inv_freq.to(device));  // [rows, D/2], angle = position * frequency
  // The table has D/2 columns in the cuda layout, and otherwise D columns with the angles repeated
  // as a second half.
  at::Tensor emb = cuda_layout_ ? freqs : at::cat({freqs, freqs}, -1);
  at::Tensor cos = emb.cos(), sin = emb.sin();
  if (attention_scaling != 1.0) {
    cos = cos * attention_scaling;
    sin = sin * attention_scaling;
  }
  // Sines and cosines are computed in float32 and converted last, so a low-precision table is
  // rounded from accurate angles rather than built from rounded ones.
  return Tables{cos.to(dtype).contiguous(), sin.to(dtype).contiguous(), rows};
}

// The results share storage with the cached table, so callers must not write to them in place.
// Shapes are (seq_len, D/2) in the cuda layout and (1, 1, seq_len, D) otherwise.
std::pair<at::Tensor, at::Tensor> LlamaRotaryEmbedding::view(const Tables& t, int64_t seq_len) const {
  at::Tensor cos = t.cos.narrow(0, 0, seq_len), sin = t.sin.narrow(0, 0, seq_len);
  if (cuda_layout_) return {cos, sin};
  return {cos.unsqueeze(0).unsqueeze(0), sin.unsqueeze(0).unsqueeze(0)};
}

// Only the device and dtype of x matter; its values and shape are not read.
std::pair<at::Tensor, at::Tensor> LlamaRotaryEmbedding::forward(const at::Tensor& x, int64_t seq_len) {
  if (seq_len < 0) throw ValueError(str_cat("LlamaRotaryEmbedding: seq_len must be non-negative, got ", seq_len));
  if (!x.defined()) throw ValueError("LlamaRotaryEmbedding: the hidden-states argument is undefined");
  // The tables take the activations' dtype; token ids (integers) get float32 tables.
  const c10::ScalarType dtype = at::isFloatingType(x.scalar_type()) ? x.scalar_type() : at::kFloat;
  const Key key{x.device().str(), dtype};
  // The lock covers lookup, building and slicing, since another thread could replace the entry in
  // between. Tensors already returned stay valid after a replacement, as they hold their own
  // reference to the storage.
  std::lock_guard<std::mutex> lock(mutex_);

  if (rope_type_ == "dynamic" && seq_len > max_position_embeddings) {
    // The frequencies depend on the exact length here, so these tables are kept per length
    // (the last one only) and never served for another length.
    auto it = dynamic_cache_.find(key);
    // A different length replaces the entry, so calls that alternate between two long lengths
    // rebuild the table each time.
    if (it == dynamic_cache_.end() || it->second.first != seq_len)
      it = dynamic_cache_
               .insert_or_assign(key, std::make_pair(seq_len, build(inv_freq(seq_len), seq_len, x.device(), dtype)))
               .first;
    return view(it->second.second, seq_len);
  }

  auto it = cache_.find(key);
  if (it == cache_.end() || it->second.rows < seq_len) {
    // Positions are computed independently, so a grown table extends the old one exactly.
    const int64_t old_rows = it == cache_.end() ? 0 : it->second.rows;
    // Growth at least doubles, so that lengths rising one by one do not rebuild each time: with a
    // maximum of 2048, length 3000 builds 3000 rows and length 3001 then builds 6000.
    int64_t rows = std::max(seq_len, std::max<int64_t>(2 * old_rows, max_position_embeddings));
    // Rows beyond the maximum would hold unscaled frequencies, which are wrong for the dynamic
    // type. The cap still leaves enough rows, because longer requests returned above.
    if (rope_type_ == "dynamic") rows = std::min(rows, max_position_embeddings);
    it = cache_.insert_or_assign(key, build(inv_freq_, rows, x.device(), dtype)).first;
  }
  return view(it->second, seq_len);
}

// ---------------------------------------------------------------------------------------
// Key/value head repetition

at::Tensor repeat_kv(const at::Tensor& x, int64_t n_rep) {
  if (x.dim() != 4) throw ValueError(str_cat("repeat_kv: expected (B, S, heads, D), got shape ", x.sizes()));
  if (n_rep < 1) throw ValueError(str_cat("repeat_kv: n_rep must be at least 1, got ", n_rep));
  // Without repetition the caller gets the input tensor itself, not a copy.
  if (n_rep == 1) return x;
  const int64_t b = x.size(0), s = x.size(1), h = x.size(2), d = x.size(3);
  // Copies of a head end up side by side: heads 0, 1 with n_rep 2 become 0, 0, 1, 1, so output
  // head i comes from input head i / n_rep. Unsqueezing before the head axis instead would give 0,
  // 1, 0, 1 and pair query groups with the wrong keys.
  return x.unsqueeze(3).expand({b, s, h, n_rep, d}).reshape({b, s, h * n_rep, d});
}

}  // namespace vorlen::model::llama
