// The "flash_attn" and "torch_npu" kernels: rotary forms against an element-wise formula,
// the in-place key rotation, the mask handling of the NPU attention, the two back ends
// against each other, and the registry.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>

#include "vorlen/common/errors.h"
#include "vorlen/kernels/backends.h"
#include "vorlen/kernels/fused_attention.h"

namespace vk = vorlen::kernels;

namespace {

// Rotary tables for positions 0 … rows−1: angle(t, f) = t · 10000^(−2f/D), [rows, D/2].
std::pair<torch::Tensor, torch::Tensor> half_tables(int64_t rows, int64_t d) {
  // Column t [rows, 1] times row f [1, D/2] broadcasts to [rows, D/2]. For D = 8 and f = 1 the
  // frequency is 10000^(−0.25) = 0.1, so row 3 holds the angle 0.3. The arithmetic stays in double
  // and only the finished tables are cut to float32.
  auto t = torch::arange(rows, torch::kDouble).unsqueeze(1);
  auto f = torch::arange(d / 2, torch::kDouble).unsqueeze(0);
  auto angle = t * torch::pow(10000.0, -2.0 * f / d);
  return {angle.cos().to(torch::kFloat), angle.sin().to(torch::kFloat)};
}

// The same tables in the NPU form: [1, 1, S, D], the D/2 values written twice.
std::pair<torch::Tensor, torch::Tensor> full_tables(int64_t s, int64_t d) {
  auto [c, sn] = half_tables(s, d);
  // Columns f and f + D/2 share one angle, so these tables multiply all of x, and its rotated
  // halves, element by element.
  return {torch::cat({c, c}, 1).view({1, 1, s, d}), torch::cat({sn, sn}, 1).view({1, 1, s, d})};
}

// Rotate-half of x [B, S, H, D] (position along dim 1), one element at a time.
torch::Tensor rotate_reference(const torch::Tensor& x, const torch::Tensor& cos, const torch::Tensor& sin) {
  auto out = torch::empty_like(x);
  // The accessors demand float32 and exactly these ranks. They follow strides, so x may be a
  // non-contiguous view, but they bypass autograd: the result carries no gradient history.
  auto xa = x.accessor<float, 4>();
  auto oa = out.accessor<float, 4>();
  auto ca = cos.accessor<float, 2>(), sa = sin.accessor<float, 2>();
  const int64_t half = x.size(3) / 2;
  for (int64_t b = 0; b < x.size(0); ++b)
    for (int64_t t = 0; t < x.size(1); ++t)
      for (int64_t h = 0; h < x.size(2); ++h)
        for (int64_t f = 0; f < half; ++f) {
          // Feature f pairs with f + D/2, not with its neighbour f + 1. At a quarter turn (cos 0,
          // sin 1) the pair (x1, x2) becomes (−x2, x1).
          const float x1 = xa[b][t][h][f], x2 = xa[b][t][h][f + half];
          oa[b][t][h][f] = x1 * ca[t][f] - x2 * sa[t][f];
          oa[b][t][h][f + half] = x2 * ca[t][f] + x1 * sa[t][f];
        }
  return out;
}

void expect_close(const torch::Tensor& got, const torch::Tensor& want, const char* what, double tol = 1e-5) {
  // Equal shapes are required first because the subtraction below would otherwise broadcast
  // silently. A failure here returns from this helper only; the calling test carries on.
  ASSERT_EQ(got.sizes(), want.sizes()) << what;
  const double err = (got - want).abs().max().item<double>();
  // The bound is absolute plus relative to the largest expected value: with tol = 1e-5 and a
  // maximum of 3 it is 4e-5. A NaN error compares false and so fails.
  EXPECT_LE(err, tol + tol * want.abs().max().item<double>()) << what << ": max abs error " << err;
}

TEST(Rotary, BothFormsMatchTheElementwiseFormula) {
  torch::manual_seed(11);
  const int64_t B = 2, S = 7, H = 3, D = 8;
  auto x = torch::randn({B, S, H, D});
  auto [c, s] = half_tables(S + 5, D);  // tables may cover more positions than x has
  auto want = rotate_reference(x, c, s);
  EXPECT_EQ(vk::apply_rotary_emb(x, c, s).sizes(), x.sizes());
  expect_close(vk::apply_rotary_emb(x, c, s), want, "apply_rotary_emb", 1e-6);
  auto [cf, sf] = full_tables(S, D);
  // The NPU form takes heads before positions, [B, H, S, D], hence the transpose on the way in and
  // back out.
  auto npu = vk::npu_rotary_mul(x.transpose(1, 2), cf, sf).transpose(1, 2);
  expect_close(npu, want, "npu_rotary_mul", 1e-6);

  EXPECT_THROW(vk::apply_rotary_emb(x, c.narrow(0, 0, S - 1), s.narrow(0, 0, S - 1)),
               vorlen::ValueError);                                 // fewer positions than the sequence
  EXPECT_THROW(vk::npu_rotary_mul(x, cf, sf), vorlen::ValueError);  // S and H swapped
}

// The NPU form's fused pass (float32 and bfloat16, a transposed view, broadcast tables) against
// its composite formula in float64, forward and backward.
TEST(Rotary, FusedNpuFormMatchesTheComposite) {
  torch::manual_seed(13);
  const int64_t B = 2, S = 9, H = 3, D = 16;
  auto [cf, sf] = full_tables(S, D);
  for (auto dtype : {torch::kFloat, torch::kBFloat16}) {
    SCOPED_TRACE(c10::toString(dtype));
    // detach() comes after the cast and the transpose so that x is a leaf, which is what makes
    // x.grad() available, while it keeps the strides of the transposed view.
    auto x = torch::randn({B, S, H, D}).to(dtype).transpose(1, 2).detach().requires_grad_(true);  // [B, H, S, D]
    auto g = torch::randn({B, H, S, D}).to(dtype);
    auto out = vk::npu_rotary_mul(x, cf, sf);
    out.backward(g);
    auto x64 = x.detach().to(torch::kDouble).requires_grad_(true);
    auto c64 = cf.to(torch::kDouble), s64 = sf.to(torch::kDouble);
    // With rot = [−x2 | x1], x·cos + rot·sin gives x1·c − x2·s in the first half and x2·c + x1·s
    // in the second, the same rotation as rotate_reference.
    auto rot = torch::cat({-x64.narrow(-1, D / 2, D / 2), x64.narrow(-1, 0, D / 2)}, -1);
    auto want = x64 * c64 + rot * s64;
    want.backward(g.to(torch::kDouble));
    // One rounding of each bfloat16 result, float32 arithmetic otherwise.
    const double tol = dtype == torch::kBFloat16 ? std::ldexp(1.0, -8) : 1e-6;
    EXPECT_EQ(out.scalar_type(), dtype);
    // Each element gets its own relative allowance, and only the excess is compared with 1e-6. For
    // bfloat16 an expected value of 2 may be off by 2 · 2^-8, about 0.0078.
    EXPECT_LE(((out.to(torch::kDouble) - want).abs() - want.abs() * tol).max().item<double>(), 1e-6);
    EXPECT_LE(((x.grad().to(torch::kDouble) - x64.grad()).abs() - x64.grad().abs() * tol).max().item<double>(), 1e-6);
  }
}

TEST(Rotary, GradientIsTheInverseRotation) {
  torch::manual_seed(12);
  auto x = torch::randn({1, 5, 2, 8}, torch::requires_grad());
  auto [c, s] = half_tables(5, 8);
  auto g = torch::randn({1, 5, 2, 8});
  vk::apply_rotary_emb(x, c, s).backward(g);
  // Rotating the gradient back by −angle is the transposed rotation.
  expect_close(x.grad(), rotate_reference(g, c, -s), "dx", 1e-6);
}

// Keys of a larger qkv tensor are rotated through the packed kv view; queries and values
// stay bit-identical, and gradients flow as for an out-of-place rotation.
TEST(Rotary, KvRotationIsInPlaceOnTheKeyPart) {
  torch::manual_seed(13);
  const int64_t B = 2, S = 6, Hq = 4, Hkv = 2, D = 8;
  auto x = torch::randn({B, S, 16});
  // The weight is the leaf, not qkv: autograd refuses in-place writes to a leaf that requires
  // gradients. The matmul backward needs x and w but not its own output, so overwriting keys in
  // qkv does not invalidate it.
  auto w = torch::randn({(Hq + 2 * Hkv) * D, 16}, torch::requires_grad());
  auto [c, s] = half_tables(S, D);

  auto qkv = torch::matmul(x, w.t());
  // detach() alone would share storage with qkv and change along with it, so the snapshot has to
  // be cloned before the rotation.
  auto before = qkv.detach().clone();
  // A view onto the storage of qkv, whose 64 features are 32 of queries, 16 of keys and 16 of
  // values. The slice starts at 32, and index 0 of its third dimension is the keys, index 1 the
  // values.
  auto kv = qkv.narrow(2, Hq * D, 2 * Hkv * D).view({B, S, 2, Hkv, D});
  auto returned = vk::apply_rotary_emb_kv_(kv, c, s);
  EXPECT_TRUE(returned.is_same(kv));
  auto part = [&](const torch::Tensor& t, int64_t first, int64_t heads) { return t.narrow(2, first * D, heads * D); };
  EXPECT_TRUE(part(qkv, 0, Hq).detach().equal(part(before, 0, Hq)));
  EXPECT_TRUE(part(qkv, Hq + Hkv, Hkv).detach().equal(part(before, Hq + Hkv, Hkv)));
  auto keys = part(before, Hq, Hkv).reshape({B, S, Hkv, D});
  expect_close(part(qkv, Hq, Hkv).detach().reshape({B, S, Hkv, D}), rotate_reference(keys, c, s), "keys", 1e-6);

  auto g = torch::randn_like(before);
  // Starting from qkv rather than from the returned view checks that the in-place write was
  // recorded in the history of the base tensor.
  qkv.backward(g);
  auto dw = w.grad().clone();
  // Out of place: qkv' = [q | rot(k) | v]; dqkv = [gq | rot⁻¹(gk) | gv].
  auto dqkv = torch::cat(
      {part(g, 0, Hq), rotate_reference(part(g, Hq, Hkv).reshape({B, S, Hkv, D}), c, -s).reshape({B, S, Hkv * D}),
       part(g, Hq + Hkv, Hkv)},
      2);
  // Since qkv = x·wᵀ, the weight gradient is dqkvᵀ·x with batch and positions flattened together:
  // [64, 12] times [12, 16] gives [64, 16].
  expect_close(dw, torch::matmul(dqkv.reshape({-1, dqkv.size(2)}).t(), x.reshape({-1, 16})), "dw", 1e-5);
}

struct AttnShape {
  int64_t B, S, Hq, Hkv, D;
};

// Runs the attention core of each variant on the same projection output qkv.
torch::Tensor cuda_core(const torch::Tensor& qkv_in, const AttnShape& a) {
  const auto& fa = vk::load_cuda_backend();
  // The key rotation below writes into its argument. Without the clone it would alter the caller's
  // tensor, which the test also feeds to the NPU variant.
  auto qkv = qkv_in.clone();
  auto [c, s] = half_tables(a.S, a.D);
  auto q = qkv.narrow(2, 0, a.Hq * a.D).view({a.B, a.S, a.Hq, a.D});
  auto kv = qkv.narrow(2, a.Hq * a.D, 2 * a.Hkv * a.D).view({a.B, a.S, 2, a.Hkv, a.D});
  q = fa.apply_rotary_emb(q, c, s);
  kv = fa.apply_rotary_emb_kv_(kv, c, s);
  return fa.flash_attn_kvpacked_func(q, kv, true, c10::nullopt).reshape({a.B, a.S, -1});
}

torch::Tensor npu_core(const torch::Tensor& qkv, const AttnShape& a, int64_t mask_side) {
  const auto& npu = vk::load_npu_backend();
  const int64_t G = a.Hq / a.Hkv;
  auto [c, s] = full_tables(a.S, a.D);
  auto heads = qkv.view({a.B, a.S, -1, a.D});
  // Queries and keys lie next to each other, so one rotary call covers both; values are never
  // rotated.
  auto qk = heads.narrow(2, 0, a.Hq + a.Hkv), v = heads.narrow(2, a.Hq + a.Hkv, a.Hkv);
  qk = npu.npu_rotary_mul(qk.transpose(1, 2), c, s).transpose(1, 2);
  auto q = qk.narrow(2, 0, a.Hq), k = qk.narrow(2, a.Hq, a.Hkv);
  auto repeat = [&](const torch::Tensor& t) {
    // The new axis sits right after the kv heads, so copies of one head stay adjacent: with G = 2,
    // heads [k0, k1] become [k0, k0, k1, k1]. Query head j then meets kv head j / G, as in
    // reference_core.
    return t.unsqueeze(3).expand({a.B, a.S, a.Hkv, G, a.D}).reshape({a.B, a.S, a.Hq, a.D});
  };
  // The top-left corner of a larger causal mask is itself causal, so a mask built for a longer
  // sequence can be cropped to S.
  auto mask = vk::causal_mask(mask_side).narrow(0, 0, a.S).narrow(1, 0, a.S);
  auto res =
      npu.npu_fusion_attention(q, repeat(k), repeat(v), a.Hq, "BSND", mask, 1.0 / std::sqrt(static_cast<double>(a.D)));
  return res.at(0).reshape({a.B, a.S, -1});
}

// Rotary, grouped causal attention written out step by step from the definition.
torch::Tensor reference_core(const torch::Tensor& qkv, const AttnShape& a) {
  auto [c, s] = half_tables(a.S, a.D);
  auto heads = qkv.view({a.B, a.S, -1, a.D});
  auto q = rotate_reference(heads.narrow(2, 0, a.Hq).contiguous(), c, s);
  auto k = rotate_reference(heads.narrow(2, a.Hq, a.Hkv).contiguous(), c, s);
  auto v = heads.narrow(2, a.Hq + a.Hkv, a.Hkv);
  auto out = torch::empty({a.B, a.S, a.Hq, a.D});
  const int64_t G = a.Hq / a.Hkv;
  for (int64_t b = 0; b < a.B; ++b)
    for (int64_t j = 0; j < a.Hq; ++j) {
      // Integer division maps query heads to their kv head: with Hq = 4 and Hkv = 2, heads 0 and 1
      // use kv head 0, heads 2 and 3 use kv head 1.
      auto qh = q.select(0, b).select(1, j), kh = k.select(0, b).select(1, j / G), vh = v.select(0, b).select(1, j / G);
      auto scores = torch::matmul(qh, kh.t()) / std::sqrt(static_cast<double>(a.D));
      // triu(1) leaves the diagonal visible, so every row keeps at least one finite score and the
      // softmax cannot turn into NaN.
      scores = scores.masked_fill(torch::ones({a.S, a.S}, torch::kBool).triu(1), -INFINITY);
      out.select(0, b).select(1, j).copy_(torch::matmul(scores.softmax(-1), vh));
    }
  return out.reshape({a.B, a.S, -1});
}

TEST(Backends, BothVariantsComputeTheSameCore) {
  // The shapes cover grouped heads (4 over 2), one kv head per query head (4 over 4), a single
  // position, and one kv head shared by six query heads.
  for (AttnShape a :
       {AttnShape{2, 33, 4, 2, 16}, AttnShape{1, 150, 4, 4, 8}, AttnShape{1, 1, 2, 1, 8}, AttnShape{1, 70, 6, 1, 32}}) {
    SCOPED_TRACE(testing::Message() << "S=" << a.S << " Hq=" << a.Hq << " Hkv=" << a.Hkv);
    torch::manual_seed(a.S);
    auto qkv = torch::randn({a.B, a.S, (a.Hq + 2 * a.Hkv) * a.D});
    auto want = reference_core(qkv, a);
    expect_close(cuda_core(qkv, a), want, "cuda variant");
    // The mask side exceeds S by 9, so the cropping in npu_core is exercised in each case.
    expect_close(npu_core(qkv, a, a.S + 9), want, "npu variant");
  }
}

TEST(Backends, NpuAttentionMaskHandling) {
  torch::manual_seed(21);
  const int64_t B = 2, S = 40, N = 4, D = 16;
  auto q = torch::randn({B, S, N, D}), k = torch::randn({B, S, N, D}), v = torch::randn({B, S, N, D});
  const double scale = 0.25;
  auto causal = vk::npu_fusion_attention(q, k, v, N, "BSND", vk::causal_mask(S), scale);
  ASSERT_EQ(causal.size(), 1u);
  // Bitwise equality, not closeness: a causal mask must give exactly what the fused kernel
  // returns.
  EXPECT_TRUE(causal[0].equal(vk::fused_attention(q, k, v, scale)));

  // Any other mask is applied as given: hide a random half of the past, keep the diagonal.
  auto mask = (torch::rand({S, S}) < 0.5).logical_or(vk::causal_mask(S));
  // True means hidden. The random mask may cover a position's whole past, and clearing the
  // diagonal leaves it at least itself, which keeps the softmax finite.
  mask.diagonal().fill_(false);
  auto masked = vk::npu_fusion_attention(q, k, v, N, "BSND", mask, scale)[0];
  expect_close(masked, vk::composite_attention(q, k, v, scale, mask), "masked");
  // Heads move ahead of positions so that matmul yields [B, N, S, S] scores, over which the [S, S]
  // mask broadcasts.
  auto scores = torch::matmul(q.transpose(1, 2), k.transpose(1, 2).transpose(-2, -1)) * scale;
  auto want = torch::matmul(scores.masked_fill(mask, -INFINITY).softmax(-1), v.transpose(1, 2)).transpose(1, 2);
  expect_close(masked, want, "masked vs formula");

  EXPECT_THROW(vk::npu_fusion_attention(q, k, v, N, "BNSD", vk::causal_mask(S), scale), vorlen::ValueError);
  // One row and column short: side 39 for 40 positions.
  EXPECT_THROW(vk::npu_fusion_attention(q, k, v, N, "BSND", vk::causal_mask(S - 1), scale), vorlen::ValueError);
  EXPECT_THROW(vk::npu_fusion_attention(q, k, v, N + 1, "BSND", vk::causal_mask(S), scale), vorlen::ValueError);
}

TEST(Backends, FlashAttentionDefaultsAndNonCausal) {
  torch::manual_seed(22);
  const int64_t B = 1, S = 20, Hq = 4, Hkv = 2, D = 16;
  auto q = torch::randn({B, S, Hq, D}), kv = torch::randn({B, S, 2, Hkv, D});
  auto k = kv.select(2, 0), v = kv.select(2, 1);
  // No scale is passed, so the default has to equal 1/sqrt(D) = 1/sqrt(16) = 0.25.
  expect_close(vk::flash_attn_kvpacked_func(q, kv, true), vk::composite_attention(q, k, v, 0.25),
               "causal, default scale");
  // An all-false mask hides nothing. It must be passed explicitly, because the call above relies
  // on composite_attention being causal without one.
  auto open = torch::zeros({S, S}, torch::kBool);
  expect_close(vk::flash_attn_kvpacked_func(q, kv, false, 0.5), vk::composite_attention(q, k, v, 0.5, open),
               "non-causal");
  // Selecting the keys drops the key/value axis, leaving four dimensions where the packed form has
  // five.
  EXPECT_THROW(vk::flash_attn_kvpacked_func(q, kv.select(2, 0), true), vorlen::ValueError);
}

TEST(Backends, RegistryByLibraryName) {
  EXPECT_NE(vk::find_backend("flash_attn").cuda, nullptr);
  EXPECT_NE(vk::find_backend("torch_npu").npu, nullptr);
  try {
    vk::find_backend("flash_attn_3");
    FAIL() << "expected ImportError";
  } catch (const vorlen::ImportError& e) {
    EXPECT_NE(std::string(e.what()).find("'flash_attn_3'"), std::string::npos) << e.what();
  }
  // Availability is shared by the whole process, and npu_core loads this back end too, so it must
  // be switched on again before the test ends.
  vk::set_backend_available("torch_npu", false);
  EXPECT_THROW(vk::load_npu_backend(), vorlen::ImportError);
  EXPECT_NO_THROW(vk::load_cuda_backend());
  EXPECT_EQ(vk::available_backends(), std::vector<std::string>{"flash_attn"});
  vk::set_backend_available("torch_npu", true);
  EXPECT_NO_THROW(vk::load_npu_backend());
  // An unknown name is a KeyError here, whereas find_backend reports it as an ImportError.
  EXPECT_THROW(vk::set_backend_available("nope", false), vorlen::KeyError);
}

}  // namespace
