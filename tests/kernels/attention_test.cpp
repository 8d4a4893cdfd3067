// The fused attention kernel against the composite formula (output and q/k/v gradients),
// and against finite differences in float64; its bfloat16 path against the float32 kernel
// and a float64 composite, within bounds derived from bfloat16 rounding.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>

#include "vorlen/common/errors.h"
#include "vorlen/kernels/fused_attention.h"
#include "vorlen/kernels/gemm.h"

namespace vk = vorlen::kernels;

namespace {

// q has shape [B, S, Hq, D], while k and v have [B, S, Hkv, D]. The kernel refuses 3 query heads
// over 2 key heads, and in each shape used with this struct Hq is a multiple of Hkv.
struct Shape {
  int64_t B, S, Hq, Hkv, D;
};

// Also supplies the test names, so it may print only letters, digits and underscores, as
// googletest requires. Shape{1, 37, 4, 2, 16} gives B1_S37_Hq4_Hkv2_D16.
std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << "B" << s.B << "_S" << s.S << "_Hq" << s.Hq << "_Hkv" << s.Hkv << "_D" << s.D;
}

// q, k, v as slices of one fused [B, S, (Hq + 2·Hkv)·D] projection output, like the
// attention layer hands them over (non-contiguous views).
struct Qkv {
  torch::Tensor q, k, v;
};

// Cuts the last dimension into q, k and v in that order. For Shape{1, 37, 4, 2, 16} it is 128
// wide: q takes columns 0 to 63, k 64 to 95 and v 96 to 127. Each row of a slice is contiguous, so
// view can split it into heads without copying.
Qkv fused_projection(const Shape& s, torch::Dtype dtype = torch::kFloat) {
  auto qkv = torch::randn({s.B, s.S, (s.Hq + 2 * s.Hkv) * s.D}, torch::dtype(dtype));
  auto q = qkv.narrow(2, 0, s.Hq * s.D).view({s.B, s.S, s.Hq, s.D});
  auto k = qkv.narrow(2, s.Hq * s.D, s.Hkv * s.D).view({s.B, s.S, s.Hkv, s.D});
  auto v = qkv.narrow(2, (s.Hq + s.Hkv) * s.D, s.Hkv * s.D).view({s.B, s.S, s.Hkv, s.D});
  return {q, k, v};
}

struct Result {
  torch::Tensor out, dq, dk, dv;
};

template <class F>
Result run(const Qkv& in, const torch::Tensor& grad_out, F attention) {
  auto q = in.q.detach().requires_grad_(), k = in.k.detach().requires_grad_(), v = in.v.detach().requires_grad_();
  auto out = attention(q, k, v);
  out.backward(grad_out);
  return {out.detach(), q.grad(), k.grad(), v.grad()};
}

void expect_close(const torch::Tensor& got, const torch::Tensor& want, const char* what, double tol = 1e-5) {
  ASSERT_EQ(got.sizes(), want.sizes()) << what;
  const double err = (got - want).abs().max().item<double>();
  const double bound = tol + tol * want.abs().max().item<double>();
  EXPECT_LE(err, bound) << what << ": max abs error " << err;
}

class FusedVsComposite : public ::testing::TestWithParam<Shape> {};

// Forces a product path for its lifetime.
struct PathGuard {
  explicit PathGuard(vk::GemmPath p) : before(vk::gemm_mode()) {
    vk::set_gemm_mode(p == vk::GemmPath::kOneDnn ? vk::GemmMode::kOneDnn
                      : p == vk::GemmPath::kBlas ? vk::GemmMode::kBlas
                                                 : vk::GemmMode::kWiden);
  }
  ~PathGuard() { vk::set_gemm_mode(before); }
  vk::GemmMode before;
};

// On every float32 product path this CPU has.
TEST_P(FusedVsComposite, OutputAndGradients) {
  const Shape s = GetParam();
  for (const vk::GemmPath path : vk::available_paths(torch::kFloat)) {
    SCOPED_TRACE(vk::path_name(path));
    PathGuard guard(path);
    torch::manual_seed(1000 + s.S);
    const double scale = 1.0 / std::sqrt(static_cast<double>(s.D));
    Qkv in = fused_projection(s);
    auto grad_out = torch::randn({s.B, s.S, s.Hq, s.D});
    Result fused = run(in, grad_out, [&](auto q, auto k, auto v) { return vk::fused_attention(q, k, v, scale); });
    Result ref = run(in, grad_out, [&](auto q, auto k, auto v) { return vk::composite_attention(q, k, v, scale); });
    expect_close(fused.out, ref.out, "output");
    expect_close(fused.dq, ref.dq, "dq");
    expect_close(fused.dk, ref.dk, "dk");
    expect_close(fused.dv, ref.dv, "dv");
    EXPECT_TRUE(fused.out.is_contiguous());
  }
}

// S spans one row, odd lengths, several query and key blocks; G = 1, 2, 4 and multi-query,
// and G = 8, 16 (query blocks of 16 and 8 positions); few heads (query work split in
// chunks) and many.
const auto kShapes = ::testing::Values(Shape{1, 1, 2, 1, 8}, Shape{1, 37, 4, 2, 16}, Shape{2, 300, 4, 4, 32},
                                       Shape{1, 300, 8, 2, 64}, Shape{1, 257, 2, 1, 64}, Shape{3, 129, 2, 2, 8},
                                       Shape{2, 64, 4, 1, 24}, Shape{2, 150, 8, 1, 16}, Shape{1, 70, 16, 1, 8});

std::string shape_name(const ::testing::TestParamInfo<Shape>& info) {
  std::ostringstream os;
  os << info.param;
  return os.str();
}

INSTANTIATE_TEST_SUITE_P(Shapes, FusedVsComposite, kShapes, shape_name);

// bfloat16 in and out, float32 inside, on both forms of its block products. Inputs are
// bfloat16 values, so the float64 composite on the same values is the exact answer; the
// kernel may differ from it by
//  - one rounding of each result: u·|ref| with u = 2^-8 (8-bit significand, nearest even);
//  - in dQ and dK, the backward's Dᵢ = dOᵢ·Oᵢ being formed from the rounded output: it is off
//    by at most δᵢ = u·Σ|dOᵢ|·(|Oᵢ| + eᵢ), eᵢ the output's own error beyond its rounding
//    (below), which moves dQᵢ by scale·δᵢ·(P·K)ᵢ and dKⱼ by scale·Σᵢ Pᵢⱼ·δᵢ·Qᵢ. Bounded with
//    |K| and |Q| these are the output of attention over values |K|, and the value gradient
//    of attention for the output gradient δᵢ·|Qᵢ|;
//  - with bfloat16 products (oneDNN), P rounded to bfloat16 as the operand of P·V and Pᵀ·dO,
//    and dS as the operand of dS·K and dSᵀ·Q: one bfloat16 unit of |A|·|B| for each of these
//    products, eᵢ = u·(P·|V|)ᵢ in the output, u·Pᵀ·|dO| in dV, u·scale·|dS|·|K| in dQ and
//    u·scale·|dS|ᵀ·|Q| in dK;
//  - float32 arithmetic: 1e-5 of the largest value, as for the float32 kernel.
// Any rounding inside beyond these (scores, softmax statistics or accumulators in bfloat16) or
// outside nearest-even exceeds this. Widened, the output and dV, which do not involve D,
// equal the float32 kernel's rounded.
class Bf16VsFloat : public ::testing::TestWithParam<Shape> {};

void expect_within(const torch::Tensor& got, const torch::Tensor& ref, const torch::Tensor& extra, const char* what) {
  ASSERT_EQ(got.sizes(), ref.sizes()) << what;
  const double u = std::ldexp(1.0, -8);
  auto bound = ref.abs() * u + extra + 1e-5 * ref.abs().max();
  auto excess = (got.to(torch::kDouble) - ref).abs() - bound;
  EXPECT_LE(excess.max().item<double>(), 0.0)
      << what << ": " << (excess > 0).sum().item<int64_t>() << " of " << ref.numel() << " elements out of bounds";
}

// |dS| of causal attention in float64, [B, Hq, S, S]: dS = P∘(dO·Vᵀ − D), D = rowsum(dO∘O).
torch::Tensor abs_score_grad(const Qkv& in, const torch::Tensor& dout, double scale) {
  const int64_t S = in.q.size(1), G = in.q.size(2) / in.k.size(2);
  auto q = in.q.transpose(1, 2), k = in.k.repeat_interleave(G, 2).transpose(1, 2);
  auto v = in.v.repeat_interleave(G, 2).transpose(1, 2), g = dout.transpose(1, 2);
  auto mask = torch::ones({S, S}, torch::kBool).triu(1);
  auto p = torch::softmax(torch::matmul(q, k.transpose(-1, -2)).mul(scale).masked_fill(mask, -INFINITY), -1);
  auto o = torch::matmul(p, v);
  auto d = (g * o).sum(-1, true);
  return (p * (torch::matmul(g, v.transpose(-1, -2)) - d)).abs();
}

TEST_P(Bf16VsFloat, OutputAndGradients) {
  const Shape s = GetParam();
  const double scale = 1.0 / std::sqrt(static_cast<double>(s.D));
  const double u = std::ldexp(1.0, -8);
  const int64_t G = s.Hq / s.Hkv;
  auto fused = [&](auto q, auto k, auto v) { return vk::fused_attention(q, k, v, scale); };
  auto composite = [&](auto q, auto k, auto v) { return vk::composite_attention(q, k, v, scale); };
  for (const vk::GemmPath path : vk::available_paths(torch::kBFloat16)) {
    const bool native = path == vk::GemmPath::kOneDnn;
    SCOPED_TRACE(native ? "bfloat16 products" : "widened");
    PathGuard guard(path);
    torch::manual_seed(2000 + s.S);
    Qkv in = fused_projection(s, torch::kBFloat16);
    auto grad_out = torch::randn({s.B, s.S, s.Hq, s.D}).to(torch::kBFloat16);
    Result got = run(in, grad_out, fused);
    for (const auto& t : {got.out, got.dq, got.dk, got.dv}) EXPECT_EQ(t.scalar_type(), torch::kBFloat16);

    if (!native) {
      Qkv f32{in.q.to(torch::kFloat), in.k.to(torch::kFloat), in.v.to(torch::kFloat)};
      Result kernel32 = run(f32, grad_out.to(torch::kFloat), fused);
      EXPECT_TRUE(got.out.equal(kernel32.out.to(torch::kBFloat16)));
      EXPECT_TRUE(got.dv.equal(kernel32.dv.to(torch::kBFloat16)));
    }

    Qkv f64{in.q.to(torch::kDouble), in.k.to(torch::kDouble), in.v.to(torch::kDouble)};
    auto g64 = grad_out.to(torch::kDouble);
    Result ref = run(f64, g64, composite);
    const double rounds = native ? 1.0 : 0.0;                              // the products' own roundings of P and dS
    auto out_extra = composite(f64.q, f64.k, f64.v.abs()) * (u * rounds);  // u·P·|V|
    auto dv_probe = f64.v.detach().requires_grad_();
    composite(f64.q, f64.k, dv_probe).backward(g64.abs() * (u * rounds));                      // u·Pᵀ·|dO|
    auto delta_err = (g64.abs() * (ref.out.abs() + out_extra)).sum(-1, /*keepdim=*/true) * u;  // δᵢ, [B, S, Hq, 1]
    auto dq_extra = composite(f64.q, f64.k, f64.k.abs()) * delta_err * scale;
    auto v_probe = f64.v.detach().requires_grad_();
    composite(f64.q, f64.k, v_probe).backward(delta_err * f64.q.abs() * scale);
    auto dk_extra = v_probe.grad();
    if (native) {
      auto ds = abs_score_grad(f64, g64, scale);                      // [B, Hq, S, S]
      auto kr = f64.k.abs().repeat_interleave(G, 2).transpose(1, 2);  // [B, Hq, S, D]
      dq_extra = dq_extra + torch::matmul(ds, kr).transpose(1, 2) * (u * scale);
      auto dk_heads = torch::matmul(ds.transpose(-1, -2), f64.q.abs().transpose(1, 2));  // [B, Hq, S, D]
      dk_extra = dk_extra + dk_heads.view({s.B, s.Hkv, G, s.S, s.D}).sum(2).transpose(1, 2) * (u * scale);
    }
    expect_within(got.out, ref.out, out_extra, "output");
    expect_within(got.dq, ref.dq, dq_extra, "dq");
    expect_within(got.dk, ref.dk, dk_extra, "dk");
    expect_within(got.dv, ref.dv, dv_probe.grad(), "dv");
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Bf16VsFloat, kShapes, shape_name);

// The result does not depend on the number of threads: the same bits on one thread and on
// many, in float32 and bfloat16 (a few heads, so the backward splits each into chunks).
TEST(FusedAttention, SameResultOnOneThread) {
  for (auto dtype : {torch::kFloat, torch::kBFloat16})
    for (const vk::GemmPath path : vk::available_paths(dtype)) {
      SCOPED_TRACE(std::string(c10::toString(dtype)) + " " + vk::path_name(path));
      PathGuard guard(path);
      torch::manual_seed(7);
      const Shape s{1, 300, 2, 1, 32};
      Qkv in = fused_projection(s, dtype);
      auto grad_out = torch::randn({s.B, s.S, s.Hq, s.D}).to(dtype);
      auto attention = [](auto q, auto k, auto v) { return vk::fused_attention(q, k, v, 0.2); };
      Result many = run(in, grad_out, attention);
      const int threads = at::get_num_threads();
      at::set_num_threads(1);
      Result one = run(in, grad_out, attention);
      at::set_num_threads(threads);
      EXPECT_TRUE(one.out.equal(many.out));
      EXPECT_TRUE(one.dq.equal(many.dq));
      EXPECT_TRUE(one.dk.equal(many.dk));
      EXPECT_TRUE(one.dv.equal(many.dv));
    }
}

// Float64 gradients against central differences of a weighted sum of the output.
TEST(FusedAttention, GradientsMatchFiniteDifferences) {
  torch::manual_seed(3);
  // Kept small because each input element costs two forward passes: q has 160 elements and k and v
  // 80 each, so 640 passes in total.
  const Shape s{2, 5, 4, 2, 4};
  auto opts = torch::dtype(torch::kDouble);
  auto q = torch::randn({s.B, s.S, s.Hq, s.D}, opts).requires_grad_();
  auto k = torch::randn({s.B, s.S, s.Hkv, s.D}, opts).requires_grad_();
  auto v = torch::randn({s.B, s.S, s.Hkv, s.D}, opts).requires_grad_();
  auto w = torch::randn({s.B, s.S, s.Hq, s.D}, opts);
  // Captures by reference, so each call sees the current, possibly shifted inputs. The fixed
  // weights w turn the output into a single number.
  auto loss = [&] { return (vk::fused_attention(q, k, v, 0.7) * w).sum(); };
  loss().backward();
  EXPECT_EQ(q.grad().scalar_type(), torch::kDouble);
  // Placed after backward, which needs the graph. The loop writes into leaf tensors that require
  // gradients, and autograd forbids that while it is recording.
  torch::NoGradGuard no_grad;
  const double h = 1e-6;
  for (auto* t : {&q, &k, &v}) {
    // A view on the same memory, so a write to flat[i] changes the tensor that loss reads.
    auto flat = t->view({-1});
    auto grad = t->grad().view({-1});
    for (int64_t i = 0; i < flat.numel(); ++i) {
      const double x = flat[i].item<double>();
      flat[i] = x + h;
      const double up = loss().item<double>();
      flat[i] = x - h;
      const double down = loss().item<double>();
      // Restores the element before the next one is shifted; otherwise the changes would pile up.
      flat[i] = x;
      EXPECT_NEAR(grad[i].item<double>(), (up - down) / (2 * h), 1e-7) << "element " << i;
    }
  }
}

TEST(FusedAttention, LowPrecisionInputsComputeInFloat) {
  torch::manual_seed(5);
  const Shape s{1, 50, 4, 2, 16};
  Qkv in = fused_projection(s, torch::kBFloat16);
  auto grad_out = torch::randn({s.B, s.S, s.Hq, s.D}).to(torch::kBFloat16);
  Result fused = run(in, grad_out, [](auto q, auto k, auto v) { return vk::fused_attention(q, k, v, 0.25); });
  EXPECT_EQ(fused.out.scalar_type(), torch::kBFloat16);
  EXPECT_EQ(fused.dk.scalar_type(), torch::kBFloat16);
  Qkv f32{in.q.to(torch::kFloat), in.k.to(torch::kFloat), in.v.to(torch::kFloat)};
  Result ref = run(f32, grad_out.to(torch::kFloat),
                   [](auto q, auto k, auto v) { return vk::composite_attention(q, k, v, 0.25); });
  expect_close(fused.out.to(torch::kFloat), ref.out, "output", 1e-2);
  expect_close(fused.dq.to(torch::kFloat), ref.dq, "dq", 1e-2);
}

TEST(FusedAttention, RejectsMismatchedShapes) {
  auto q = torch::randn({1, 4, 3, 8}), k = torch::randn({1, 4, 2, 8});
  EXPECT_THROW(vk::fused_attention(q, k, k, 1.0), vorlen::ValueError);  // 3 heads over 2
  EXPECT_THROW(vk::fused_attention(q, torch::randn({1, 5, 3, 8}), torch::randn({1, 5, 3, 8}), 1.0), vorlen::ValueError);
  EXPECT_THROW(vk::fused_attention(q.view({4, 3, 8}), k, k, 1.0), vorlen::ValueError);
}

// Packed sequences against each example run alone: batch row b holds examples of the given
// lengths back to back (the rest of the row, if any, is one more example). Output and
// gradients of every example's slice must equal those of the example alone, for the fused
// kernel and for the composite formula under the document mask. Lengths cross query blocks
// (8 … 64 positions) and key blocks (128), start mid-block, and include one-token examples.
struct Packing {
  Shape shape;
  std::vector<std::vector<int64_t>> lengths;  // per batch row
};

torch::Tensor packed_positions(const Packing& p) {
  auto pos = torch::empty({p.shape.B, p.shape.S}, torch::kLong);
  for (int64_t b = 0; b < p.shape.B; ++b) {
    int64_t t = 0;
    for (int64_t n : p.lengths[b])
      for (int64_t i = 0; i < n; ++i) pos[b][t++] = i;
    for (int64_t i = 0; t < p.shape.S; ++i) pos[b][t++] = i;
  }
  return pos;
}

TEST(PackedAttention, EachExampleAsAlone) {
  const std::vector<Packing> cases = {
      {{1, 12, 2, 1, 8}, {{1, 1, 5, 5}}},
      {{2, 300, 4, 2, 16}, {{100, 29, 1, 170}, {128, 128}}},
      {{1, 400, 8, 1, 16}, {{3, 200, 61, 136}}},
      {{2, 150, 2, 2, 32}, {{150}, {9, 64, 64}}},
  };
  for (const Packing& c : cases)
    for (const vk::GemmPath path : vk::available_paths(torch::kFloat)) {
      std::ostringstream name;
      name << c.shape << " " << vk::path_name(path);
      SCOPED_TRACE(name.str());
      PathGuard guard(path);
      torch::manual_seed(11 + c.shape.S);
      const Shape& s = c.shape;
      const double scale = 1.0 / std::sqrt(static_cast<double>(s.D));
      Qkv in = fused_projection(s);
      auto grad_out = torch::randn({s.B, s.S, s.Hq, s.D});
      const auto pos = packed_positions(c);
      Result fused =
          run(in, grad_out, [&](auto q, auto k, auto v) { return vk::fused_attention(q, k, v, scale, pos); });
      Result masked = run(in, grad_out, [&](auto q, auto k, auto v) {
        return vk::composite_attention(q, k, v, scale, vk::document_mask(pos));
      });
      for (int64_t b = 0; b < s.B; ++b) {
        std::vector<int64_t> lengths = c.lengths[b];
        int64_t used = 0;
        for (int64_t n : lengths) used += n;
        if (used < s.S) lengths.push_back(s.S - used);
        int64_t t0 = 0;
        for (int64_t n : lengths) {
          auto cut = [&](const torch::Tensor& x) { return x.narrow(0, b, 1).narrow(1, t0, n); };
          Qkv alone_in{cut(in.q), cut(in.k), cut(in.v)};
          Result alone = run(alone_in, cut(grad_out),
                             [&](auto q, auto k, auto v) { return vk::composite_attention(q, k, v, scale); });
          for (const Result* r : {&fused, &masked}) {
            SCOPED_TRACE(r == &fused ? "fused" : "composite");
            expect_close(cut(r->out), alone.out, "output");
            expect_close(cut(r->dq), alone.dq, "dq");
            expect_close(cut(r->dk), alone.dk, "dk");
            expect_close(cut(r->dv), alone.dv, "dv");
          }
          t0 += n;
        }
      }
    }
}

TEST(PackedAttention, RejectsPositionsThatAreNotRuns) {
  auto q = torch::randn({1, 4, 2, 8}), k = torch::randn({1, 4, 1, 8});
  const std::vector<std::vector<int64_t>> bad = {{1, 2, 3, 4}, {0, 1, 1, 2}, {0, 2, 3, 4}, {0, 1, -1, 0}};
  for (const auto& p : bad)
    EXPECT_THROW(vk::fused_attention(q, k, k, 1.0, torch::tensor(p).view({1, 4})), vorlen::ValueError);
  EXPECT_THROW(vk::fused_attention(q, k, k, 1.0, torch::zeros({1, 5}, torch::kLong)), vorlen::ValueError);
  EXPECT_THROW(vk::fused_attention(q, k, k, 1.0, torch::zeros({1, 4}, torch::kInt)), vorlen::ValueError);
  EXPECT_NO_THROW(vk::fused_attention(q, k, k, 1.0, torch::tensor(std::vector<int64_t>{0, 0, 1, 0}).view({1, 4})));
}

TEST(CausalMask, RecognisesOnlyTheCausalCorner) {
  EXPECT_TRUE(vk::is_causal_mask(vk::causal_mask(6), 6));
  EXPECT_TRUE(vk::is_causal_mask(vk::causal_mask(9), 6));  // a larger square: its corner
  auto m = vk::causal_mask(6);
  // In a causal mask true lies strictly above the diagonal. This sets one entry below it.
  m[4][1] = true;
  EXPECT_FALSE(vk::is_causal_mask(m, 6));
  EXPECT_FALSE(vk::is_causal_mask(torch::zeros({6, 6}, torch::kBool), 6));
  // A mask smaller than the requested length gives false, not an exception.
  EXPECT_FALSE(vk::is_causal_mask(vk::causal_mask(5), 6));
  // Long rows, a flip deep inside one, and a causal mask stored transposed.
  auto big = vk::causal_mask(50);
  EXPECT_TRUE(vk::is_causal_mask(big, 41));
  // Entry (30, 37) is above the diagonal and should be true. It lies inside the 41 by 41 corner
  // but outside the 30 by 30 one, so just the larger check may notice it.
  big[30][37] = false;
  EXPECT_FALSE(vk::is_causal_mask(big, 41));
  EXPECT_TRUE(vk::is_causal_mask(big, 30));
  auto transposed = torch::ones({41, 41}, torch::kBool).tril(-1).t();
  // Makes sure that the next check really meets a mask whose rows are not adjacent in memory.
  ASSERT_FALSE(transposed.is_contiguous());
  EXPECT_TRUE(vk::is_causal_mask(transposed, 41));
  // Transposing back gives the lower triangle, the opposite of a causal mask. Code that read the
  // memory and ignored the strides would confuse the two.
  EXPECT_FALSE(vk::is_causal_mask(transposed.t(), 41));
}

}  // namespace
