// The "flash_attn" and "torch_npu" kernels on top of the fused CPU attention, and the
// back-end registry.
#include "vorlen/kernels/backends.h"

#include <ATen/ATen.h>
#include <ATen/ExpandUtils.h>
#include <ATen/Parallel.h>
#include <c10/util/BFloat16.h>
#include <torch/csrc/autograd/custom_function.h>

#include <cmath>
#include <map>
#include <mutex>

#include "vorlen/common/errors.h"
#include "vorlen/kernels/fused_attention.h"

namespace vorlen::kernels {
namespace {

// [x1·c − x2·s, x2·c + x1·s, rest] for x1, x2 the two halves of the first 2·c.size(-1)
// values of the last dimension; c and s broadcast against x1.
at::Tensor rotate_half_pairs(const at::Tensor& x, const at::Tensor& c, const at::Tensor& s) {
  // The rotated width comes from the tables, not from x. With x of width 8 and tables of width 3,
  // values 0–2 pair with 3–5, and 6–7 are appended unchanged.
  const int64_t half = c.size(-1), d = x.size(-1);
  at::Tensor x1 = x.narrow(-1, 0, half), x2 = x.narrow(-1, half, half);
  std::vector<at::Tensor> parts{x1 * c - x2 * s, x2 * c + x1 * s};
  if (2 * half < d) parts.push_back(x.narrow(-1, 2 * half, d - 2 * half));
  at::Tensor out = at::cat(parts, -1);
  // Type promotion can widen the result: bfloat16 x with float32 tables is computed in float32, so
  // it is cast back to x's dtype.
  return out.scalar_type() == x.scalar_type() ? out : out.to(x.scalar_type());
}

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

// The rotation with constant tables. It keeps only the tables for backward (the gradient is
// the inverse rotation, i.e. sin negated), never x, so x may be overwritten afterwards — the
// in-place key rotation relies on this.
struct RotaryFunction : torch::autograd::Function<RotaryFunction> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& x, const at::Tensor& c, const at::Tensor& s) {
    ctx->save_for_backward({c, s});
    return rotate_half_pairs(x, c, s);
  }
  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    const auto saved = ctx->get_saved_variables();
    // The list has one entry for each of x, c and s. The tables' entries stay undefined, so tables
    // that need a gradient must not come through here.
    if (!grads[0].defined()) return {at::Tensor(), at::Tensor(), at::Tensor()};
    return {rotate_half_pairs(grads[0], saved[0], -saved[1]), at::Tensor(), at::Tensor()};
  }
};

bool tables_need_grad(const at::Tensor& cos, const at::Tensor& sin) {
  return at::GradMode::is_enabled() && (cos.requires_grad() || sin.requires_grad());
}

// cos and sin of positions 0 … s−1 shaped to broadcast against [B, S, H, R/2].
std::pair<at::Tensor, at::Tensor> flash_tables(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                                               const char* who) {
  if (x.dim() != 4) throw ValueError(str_cat(who, ": expected x of shape [B, S, H, D], got ", x.sizes()));
  const int64_t s = x.size(1), d = x.size(3);
  if (cos.dim() != 2 || cos.sizes() != sin.sizes())
    throw ValueError(
        str_cat(who, ": cos and sin must both be [S, D/2] (got cos ", cos.sizes(), ", sin ", sin.sizes(), ")"));
  if (cos.size(0) < s)
    throw ValueError(str_cat(who, ": rotary tables cover ", cos.size(0), " positions, the input has ", s));
  if (2 * cos.size(1) > d)
    throw ValueError(
        str_cat(who, ": rotary tables of width ", cos.size(1), " rotate more than the head dimension ", d));
  // Tables made for more positions are cut to the first s rows; [s, R/2] then becomes [1, s, 1,
  // R/2], so one row serves every batch entry and head at its position.
  auto shape = [&](const at::Tensor& t) { return t.narrow(0, 0, s).unsqueeze(0).unsqueeze(2); };
  return {shape(cos), shape(sin)};
}

at::Tensor rotary(const at::Tensor& x, const at::Tensor& c, const at::Tensor& s) {
  // Plain tensor operations let autograd derive gradients for the tables as well; RotaryFunction
  // returns none for them, so it serves only when none is needed.
  if (tables_need_grad(c, s)) return rotate_half_pairs(x, c, s);
  return RotaryFunction::apply(x, c, s);
}

void check_same_device(const at::Tensor& a, const at::Tensor& b, const char* who) {
  if (a.device() != b.device())
    throw ValueError(str_cat(who, ": tensors on different devices (", a.device(), ", ", b.device(), ")"));
}

}  // namespace

// ---- "flash_attn" -------------------------------------------------------------------------

at::Tensor apply_rotary_emb(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  auto [c, s] = flash_tables(x, cos, sin, "apply_rotary_emb");
  return rotary(x, c, s);
}

at::Tensor apply_rotary_emb_kv_(const at::Tensor& kv, const at::Tensor& cos, const at::Tensor& sin) {
  if (kv.dim() != 5 || kv.size(2) != 2)
    throw ValueError(str_cat("apply_rotary_emb_kv_: expected kv of shape [B, S, 2, H, D], got ", kv.sizes()));
  // select gives a view, so writing to k changes the keys inside kv while the values at index 1
  // stay untouched.
  at::Tensor k = kv.select(2, 0);
  auto [c, s] = flash_tables(k, cos, sin, "apply_rotary_emb_kv_");
  // The composite formula keeps views of its input for backward; give it a copy, since the
  // keys are overwritten next.
  at::Tensor rotated = tables_need_grad(c, s) ? rotate_half_pairs(k.clone(), c, s) : RotaryFunction::apply(k, c, s);
  k.copy_(rotated);
  return kv;
}

at::Tensor flash_attn_kvpacked_func(const at::Tensor& q, const at::Tensor& kv, bool causal,
                                    c10::optional<double> softmax_scale) {
  if (q.dim() != 4 || kv.dim() != 5 || kv.size(2) != 2)
    throw ValueError(str_cat("flash_attn_kvpacked_func: expected q [B, S, H, D] and kv ", "[B, S, 2, Hkv, D], got q ",
                             q.sizes(), ", kv ", kv.sizes()));
  check_same_device(q, kv, "flash_attn_kvpacked_func");
  at::Tensor k = kv.select(2, 0), v = kv.select(2, 1);
  const double scale = softmax_scale.value_or(1.0 / std::sqrt(static_cast<double>(q.size(3))));
  if (causal) return fused_attention(q, k, v, scale);
  // An all-false mask hides no position. Its sides are taken from q and k separately, since the
  // two may differ in length.
  at::Tensor none = at::zeros({q.size(1), k.size(1)}, q.options().dtype(at::kBool));
  return composite_attention(q, k, v, scale, none);
}

// ---- "torch_npu" --------------------------------------------------------------------------

namespace {

// out = x·cos + rotate(x)·sin with rotate([x1, x2]) = [−x2, x1] (the halves of the last
// dimension), in one pass over rows of D: x of any strides (a transposed view), cos and sin
// broadcast (expanded, strides 0 allowed), out contiguous in x's dtype; float32 inside, one
// rounding of each bfloat16 result. With `inverse` the transposed map (the gradient):
// [g1·c1 + g2·s2, g2·c2 − g1·s1].
template <class E>
void rotary_mul_rows(const at::Tensor& x, const at::Tensor& c, const at::Tensor& s, const at::Tensor& out,
                     bool inverse) {
  // The max keeps the division defined when D is 0. The split into halves relies on D being even,
  // which npu_rotary_mul checks beforehand.
  const int64_t dims = x.dim(), D = x.size(-1), half = D / 2, rows = x.numel() / std::max<int64_t>(D, 1);
  const E* xp = x.data_ptr<E>();
  const float *cp = c.data_ptr<float>(), *sp = s.data_ptr<float>();
  E* op = out.data_ptr<E>();
  // The element offset of row r (an index over all dimensions but the last) in each tensor.
  auto offset = [&](int64_t r, const at::Tensor& t) {
    // The row number is split from the last row dimension outwards, like digits whose bases are
    // x's sizes. With sizes [2, 3, 4, D], row 17 gives 17 % 4 = 1, then 4 % 3 = 1, then 1, hence
    // index (1, 1, 1). x's sizes serve for c and s too, because both were expanded to x's shape;
    // only the strides differ.
    int64_t o = 0;
    for (int64_t d = dims - 2; d >= 0; --d) {
      o += (r % x.size(d)) * t.stride(d);
      r /= x.size(d);
    }
    return o;
  };
  const int64_t xs = x.stride(-1), cs = c.stride(-1), ss = s.stride(-1);
  // The grain is about 8192 values: D = 64 gives 128 rows, and D above 8192 falls to the minimum
  // of one row. Threads write disjoint rows of out, so no locking is needed.
  at::parallel_for(0, rows, std::max<int64_t>(1, 8192 / std::max<int64_t>(D, 1)), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const E* xr = xp + offset(r, x);
      const float *cr = cp + offset(r, c), *sr = sp + offset(r, s);
      E* orow = op + r * D;
      for (int64_t j = 0; j < half; ++j) {
        const float x1 = static_cast<float>(xr[j * xs]), x2 = static_cast<float>(xr[(j + half) * xs]);
        const float c1 = cr[j * cs], c2 = cr[(j + half) * cs], s1 = sr[j * ss], s2 = sr[(j + half) * ss];
        // The halves of cos and sin are read separately because they need not be equal. The
        // transposed map therefore also swaps the sines: the first output half uses s1 going
        // forward and s2 in the inverse.
        orow[j] = static_cast<E>(inverse ? x1 * c1 + x2 * s2 : x1 * c1 - x2 * s1);
        orow[j + half] = static_cast<E>(inverse ? x2 * c2 - x1 * s1 : x2 * c2 + x1 * s2);
      }
    }
  });
}

at::Tensor rotary_mul_now(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin, bool inverse) {
  // expand copies nothing: it gives broadcast dimensions stride 0, so the row loop can index the
  // tables by x's shape.
  const at::Tensor c = cos.to(at::kFloat).expand(x.sizes()), s = sin.to(at::kFloat).expand(x.sizes());
  // The row loop writes row r at r * D, so out must be contiguous even when x is a transposed
  // view.
  at::Tensor out = at::empty(x.sizes(), x.options().memory_format(at::MemoryFormat::Contiguous));
  if (x.scalar_type() == at::kBFloat16)
    rotary_mul_rows<c10::BFloat16>(x, c, s, out, inverse);
  else
    rotary_mul_rows<float>(x, c, s, out, inverse);
  return out;
}

// The fused form: float32 or bfloat16 x on the CPU, tables that need no gradient.
bool fused_rotary_applies(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  return x.device().is_cpu() && (x.scalar_type() == at::kFloat || x.scalar_type() == at::kBFloat16) &&
         !tables_need_grad(cos, sin) && x.numel() > 0;
}

// Keeps the tables only: the gradient is the transposed rotation of the output gradient.
struct RotaryMulFunction : torch::autograd::Function<RotaryMulFunction> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& x, const at::Tensor& c, const at::Tensor& s) {
    ctx->save_for_backward({c, s});
    return rotary_mul_now(x, c, s, false);
  }
  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    const auto saved = ctx->get_saved_variables();
    if (!grads[0].defined()) return {at::Tensor(), at::Tensor(), at::Tensor()};
    // RotaryFunction can simply negate sin, but here the halves of a table may differ, so the
    // transposed map needs its own formula, chosen by the last argument.
    return {rotary_mul_now(grads[0], saved[0], saved[1], true), at::Tensor(), at::Tensor()};
  }
};

}  // namespace

at::Tensor npu_rotary_mul(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  const int64_t d = x.dim() > 0 ? x.size(-1) : 0;
  if (x.dim() == 0 || d % 2 != 0)
    throw ValueError(str_cat("npu_rotary_mul: the last dimension of x must be even, got x ", x.sizes()));
  if (cos.dim() == 0 || sin.dim() == 0 || cos.size(-1) != d || sin.size(-1) != d)
    throw ValueError(str_cat("npu_rotary_mul: cos ", cos.sizes(), " and sin ", sin.sizes(),
                             " must end in the head dimension of x ", x.sizes()));
  check_same_device(x, cos, "npu_rotary_mul");
  bool fits = false;
  try {
    // infer_size throws c10::Error on incompatible shapes; catching it leaves fits false, so the
    // caller gets a ValueError showing them. The comparison also refuses tables that would enlarge
    // x: x [1, 8, 4, 64] with cos [2, 8, 1, 64] broadcasts to [2, 8, 4, 64], which is not x's
    // shape.
    const std::vector<int64_t> shape = at::infer_size(at::infer_size(x.sizes(), cos.sizes()), sin.sizes());
    fits = at::IntArrayRef(shape) == x.sizes();
  } catch (const c10::Error&) {
  }
  if (!fits)
    throw ValueError(str_cat("npu_rotary_mul: cos ", cos.sizes(), " and sin ", sin.sizes(),
                             " do not broadcast against x ", x.sizes()));
  if (fused_rotary_applies(x, cos, sin)) return RotaryMulFunction::apply(x, cos, sin);
  const int64_t half = d / 2;
  // For a last dimension [a, b, c, d] this builds [−c, −d, a, b]. As these are ordinary tensor
  // operations, tables that need a gradient get one on this path.
  at::Tensor rotated = at::cat({-x.narrow(-1, half, half), x.narrow(-1, 0, half)}, -1);
  at::Tensor out = x * cos + rotated * sin;
  return out.scalar_type() == x.scalar_type() ? out : out.to(x.scalar_type());
}

std::vector<at::Tensor> npu_fusion_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                             int64_t head_num, const std::string& input_layout,
                                             const at::Tensor& atten_mask, double scale) {
  if (input_layout != "BSND")
    throw ValueError(
        str_cat("npu_fusion_attention: input_layout '", input_layout, "' is not supported (only \"BSND\")"));
  if (q.dim() != 4 || k.sizes() != q.sizes() || v.sizes() != q.sizes())
    throw ValueError(str_cat("npu_fusion_attention: q, k, v must all be [B, S, N, D] (got q ", q.sizes(), ", k ",
                             k.sizes(), ", v ", v.sizes(), ")"));
  if (q.size(2) != head_num)
    throw ValueError(str_cat("npu_fusion_attention: head_num ", head_num, " but q has ", q.size(2), " heads"));
  const int64_t s = q.size(1);
  if (!atten_mask.defined() || atten_mask.scalar_type() != at::kBool ||
      (atten_mask.dim() != 2 && atten_mask.dim() != 4))
    throw ValueError(
        "npu_fusion_attention: atten_mask must be a bool tensor [S, S] or "
        "[B, N, S, S]");
  if (atten_mask.size(-2) < s || atten_mask.size(-1) < s)
    throw ValueError(
        str_cat("npu_fusion_attention: atten_mask ", atten_mask.sizes(), " is smaller than the sequence length ", s));
  check_same_device(q, atten_mask, "npu_fusion_attention");
  // A mask made for a longer sequence can be reused: from 2048 × 2048 with s = 100, only the
  // top-left 100 × 100 corner is taken, as a view.
  at::Tensor mask = atten_mask.narrow(-2, 0, s).narrow(-1, 0, s);
  // The fused call receives no mask, so it is taken only once the mask is known to be causal. A
  // 4-D mask goes to the composite path without that test, even if its content is causal.
  if (q.device().is_cpu() && mask.dim() == 2 && is_causal_mask(mask, s)) return {fused_attention(q, k, v, scale)};
  return {composite_attention(q, k, v, scale, mask)};
}

// ---- registry -----------------------------------------------------------------------------

namespace {

// The registry stores the addresses of these two constants and the loaders hand out references to
// them, so they need static lifetime.
const CudaBackend kFlashAttn{&flash_attn_kvpacked_func, &apply_rotary_emb, &apply_rotary_emb_kv_};
const NpuBackend kTorchNpu{&npu_rotary_mul, &npu_fusion_attention};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Backend> backends;
  std::map<std::string, bool> available;
  // Each entry sets one kernel pointer and leaves the other null; load_cuda_backend and
  // load_npu_backend dereference theirs unchecked and depend on this pairing. Both maps must hold
  // the same names.
  Registry() {
    backends[kCudaBackendName] = Backend{kCudaBackendName, &kFlashAttn, nullptr};
    backends[kNpuBackendName] = Backend{kNpuBackendName, nullptr, &kTorchNpu};
    for (const auto& [name, b] : backends) available[name] = true;
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

const Backend& find_backend(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.backends.find(name);
  // An unknown name and a switched-off back end give the same error. Testing the iterator first
  // keeps operator[] from inserting an unknown name into available.
  if (it == r.backends.end() || !r.available[name]) throw ImportError(str_cat("No module named '", name, "'"));
  // The reference stays valid after the lock is released: map nodes do not move, and nothing here
  // changes or removes an entry of backends once the registry is built.
  return it->second;
}

const CudaBackend& load_cuda_backend() { return *find_backend(kCudaBackendName).cuda; }
const NpuBackend& load_npu_backend() { return *find_backend(kNpuBackendName).npu; }

std::vector<std::string> available_backends() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Names come out sorted, since the map is ordered by key.
  std::vector<std::string> names;
  for (const auto& [name, on] : r.available)
    if (on) names.push_back(name);
  return names;
}

void set_backend_available(const std::string& name, bool available) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Without this check operator[] would add the unknown name, and available_backends could then
  // list it. The switch affects later lookups only; references already handed out keep working.
  if (!r.backends.count(name)) throw KeyError(str_cat("set_backend_available: no back end named '", name, "'"));
  r.available[name] = available;
}

}  // namespace vorlen::kernels
