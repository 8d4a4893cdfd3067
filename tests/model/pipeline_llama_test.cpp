// RMS norm, rotary tables and repeat_kv checked against the formulas written out again here
// in double precision.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/model/fixtures.h"
#include "vorlen/common/errors.h"
#include "vorlen/model/llama/pipeline_llama.h"

using namespace vorlen::model::llama;
using vorlen::testing::tiny_config;

namespace {

// ----------------------------------------------------------------------------------------
// RMS norm: y = w * x / sqrt(mean(x^2) + eps), rows of the last dimension.

at::Tensor rms_reference(const at::Tensor& x, const at::Tensor& w, double eps) {
  at::Tensor xd = x.to(at::kDouble);
  return w.to(at::kDouble) * xd / (xd.pow(2).mean(-1, true) + eps).sqrt();
}

TEST(LlamaRMSNorm, MatchesFormulaAndKeepsInputDtype) {
  struct Case {
    c10::ScalarType input, weight;
    double eps, tol;
  };
  // A large eps makes a dropped or misplaced epsilon visible.
  const std::vector<Case> cases = {{at::kFloat, at::kFloat, 1e-6, 1e-5},
                                   {at::kFloat, at::kFloat, 0.5, 1e-5},
                                   {at::kBFloat16, at::kBFloat16, 1e-6, 2e-2},
                                   {at::kBFloat16, at::kBFloat16, 0.5, 2e-2},
                                   {at::kBFloat16, at::kFloat, 1e-5, 2e-2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c10::toString(c.input) << " input, " << c10::toString(c.weight)
                                      << " weight, eps " << c.eps);
    LlamaRMSNorm norm(16, c.eps, c.weight);
    ASSERT_EQ(norm.weight.scalar_type(), c.weight);
    EXPECT_TRUE(at::equal(norm.weight, torch::ones({16}, torch::dtype(c.weight))));
    torch::manual_seed(5);
    {
      torch::NoGradGuard g;
      norm.weight.copy_(torch::rand({16}) + 0.5);
    }
    at::Tensor x = (torch::randn({3, 4, 16}) * 3).to(c.input);
    const at::Tensor before = x.clone();
    at::Tensor y = norm.forward(x);
    EXPECT_EQ(y.scalar_type(), c.input);
    EXPECT_EQ(y.sizes(), x.sizes());
    EXPECT_TRUE(at::equal(x, before)) << "the norm modified its input";
    at::Tensor ref = rms_reference(x, norm.weight, c.eps);
    EXPECT_TRUE(at::allclose(y.to(at::kDouble), ref, c.tol, c.tol))
        << "max abs diff " << (y.to(at::kDouble) - ref).abs().max().item<double>();
  }
}

TEST(LlamaRMSNorm, DefaultsAndGradients) {
  LlamaRMSNorm norm(8);
  EXPECT_EQ(norm.eps, 1e-6);
  EXPECT_EQ(norm.weight.scalar_type(), at::kFloat);
  auto params = norm.named_parameters();
  ASSERT_EQ(params.size(), 1u);
  EXPECT_TRUE(params.contains("weight"));
  EXPECT_THROW(norm.forward(torch::randn({2, 7})), vorlen::ValueError);

  // Gradients through the norm equal those of the double-precision formula.
  torch::manual_seed(2);
  {
    torch::NoGradGuard g;
    norm.weight.copy_(torch::rand({8}) + 0.5);
  }
  at::Tensor x = torch::randn({5, 8}).requires_grad_(true);
  at::Tensor up = torch::randn({5, 8});
  (norm.forward(x) * up).sum().backward();
  at::Tensor xd = x.detach().to(at::kDouble).requires_grad_(true);
  at::Tensor wd = norm.weight.detach().to(at::kDouble).requires_grad_(true);
  (rms_reference(xd, wd, 1e-6) * up.to(at::kDouble)).sum().backward();
  EXPECT_TRUE(at::allclose(x.grad().to(at::kDouble), xd.grad(), 1e-5, 1e-5));
  EXPECT_TRUE(at::allclose(norm.weight.grad().to(at::kDouble), wd.grad(), 1e-5, 1e-5));
}

TEST(LlamaRMSNorm, FusedKernelMatchesCompositeFormula) {
  // The module's single-pass kernel against rms_norm's plain ATen composition: outputs and
  // both gradients, for each dtype pairing, with a strided (non-contiguous) input.
  struct Case {
    c10::ScalarType input, weight;
    double tol;
  };
  const std::vector<Case> cases = {{at::kFloat, at::kFloat, 1e-5},
                                   {at::kBFloat16, at::kBFloat16, 1e-2},
                                   {at::kBFloat16, at::kFloat, 1e-2},
                                   {at::kHalf, at::kHalf, 2e-3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c10::toString(c.input) << " input, " << c10::toString(c.weight) << " weight");
    torch::manual_seed(7);
    const int64_t H = 96;
    at::Tensor base = (torch::randn({H, 4, 6}) * 2).to(c.input).permute({1, 2, 0});  // (4, 6, H), strided
    at::Tensor w0 = (torch::rand({H}) + 0.5).to(c.weight);
    at::Tensor up = torch::randn({4, 6, H}).to(c.input);
    const auto run = [&](bool fused) {
      at::Tensor x = base.detach().requires_grad_(true);
      at::Tensor w = w0.clone().requires_grad_(true);
      at::Tensor y = fused ? fused_rms_norm(x, w, 1e-5) : rms_norm(x, w, 1e-5);
      (y.to(at::kFloat) * up.to(at::kFloat)).sum().backward();
      return std::vector<at::Tensor>{y, x.grad(), w.grad()};
    };
    const auto f = run(true), r = run(false);
    const char* names[] = {"output", "input gradient", "weight gradient"};
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(names[k]);
      EXPECT_EQ(f[k].scalar_type(), r[k].scalar_type());
      EXPECT_EQ(f[k].sizes(), r[k].sizes());
      at::Tensor a = f[k].to(at::kDouble), b = r[k].to(at::kDouble);
      const double scale = b.abs().max().item<double>();
      EXPECT_LE((a - b).abs().max().item<double>(), c.tol * scale);
    }
    EXPECT_TRUE(at::allclose(f[0].to(at::kDouble), rms_reference(base, w0, 1e-5), c.tol * 2, c.tol * 2));
  }
  // Without autograd, and for an empty batch.
  torch::NoGradGuard no_grad;
  LlamaRMSNorm norm(8);
  EXPECT_EQ(norm.forward(torch::randn({0, 8})).sizes(), (std::vector<int64_t>{0, 8}));
  at::Tensor x = torch::randn({8});
  EXPECT_TRUE(at::allclose(norm.forward(x), rms_reference(x, norm.weight, 1e-6).to(at::kFloat), 1e-6, 1e-6));
}

// ----------------------------------------------------------------------------------------
// Rotary tables. With D the head width and i = 0 .. D/2-1:
//   inv_freq[i] = base^(-2i / D)
//   angle(t, i) = t * inv_freq[i]                        (linear: t / factor instead of t)
//   dynamic, S > max_pos: base' = base * (factor * S / max_pos - (factor - 1))^(D / (D - 2))
//   llama3: wavelen = 2 pi / inv_freq;  wavelen < L / high -> inv_freq;
//           wavelen > L / low -> inv_freq / factor;
//           otherwise s = (L / wavelen - low) / (high - low),
//                     inv_freq * ((1 - s) / factor + s)
// cos/sin tables hold cos(angle), sin(angle).

struct RopeCase {
  std::string name;
  nlohmann::json rope_scaling;  // null: none
  int64_t seq_len;
};

std::vector<double> reference_inv_freq(const RopeCase& c, double base, int64_t dim, int64_t max_pos) {
  const auto& rs = c.rope_scaling;
  const std::string kind = rs.is_null() ? "default" : rs.value("rope_type", rs.value("type", ""));
  if (kind == "dynamic" && c.seq_len > max_pos) {
    const double f = rs["factor"].get<double>();
    base *= std::pow(f * c.seq_len / max_pos - (f - 1), double(dim) / (dim - 2));
  }
  std::vector<double> inv(dim / 2);
  for (int64_t i = 0; i < dim / 2; ++i) inv[i] = std::pow(base, -2.0 * i / dim);
  if (kind == "llama3") {
    const double f = rs["factor"], low = rs["low_freq_factor"], high = rs["high_freq_factor"],
                 L = rs["original_max_position_embeddings"];
    for (double& v : inv) {
      const double wavelen = 2 * M_PI / v;
      if (wavelen < L / high) continue;
      if (wavelen > L / low) {
        v /= f;
      } else {
        const double s = (L / wavelen - low) / (high - low);
        v = v * ((1 - s) / f + s);
      }
    }
  }
  return inv;
}

// Expected [S, D/2] cos and sin tables in double.
std::pair<at::Tensor, at::Tensor> reference_tables(const RopeCase& c, double base, int64_t dim, int64_t max_pos) {
  const auto inv = reference_inv_freq(c, base, dim, max_pos);
  const auto& rs = c.rope_scaling;
  const bool linear = !rs.is_null() && rs.value("rope_type", rs.value("type", "")) == "linear";
  const double pos_scale = linear ? 1.0 / rs["factor"].get<double>() : 1.0;
  at::Tensor cos = torch::empty({c.seq_len, dim / 2}, torch::kDouble), sin = torch::empty_like(cos);
  auto ca = cos.accessor<double, 2>(), sa = sin.accessor<double, 2>();
  for (int64_t t = 0; t < c.seq_len; ++t)
    for (int64_t i = 0; i < dim / 2; ++i) {
      ca[t][i] = std::cos(t * pos_scale * inv[i]);
      sa[t][i] = std::sin(t * pos_scale * inv[i]);
    }
  return {cos, sin};
}

// float32 angles carry a rounding error that grows with the position; allow a few float32
// ulps of the angle per row (a wrong base, factor or position is off by far more).
::testing::AssertionResult tables_close(const at::Tensor& got, const at::Tensor& want) {
  const int64_t S = want.size(0);
  at::Tensor tol = 1e-6 + 3e-7 * torch::arange(S, torch::kDouble).unsqueeze(1);
  at::Tensor err = (got.to(at::kDouble) - want).abs();
  if (got.sizes() != want.sizes())
    return ::testing::AssertionFailure() << "shape " << got.sizes() << " vs " << want.sizes();
  if ((err <= tol).all().item<bool>()) return ::testing::AssertionSuccess();
  at::Tensor where = (err - tol).flatten().argmax();
  const int64_t k = where.item<int64_t>();
  return ::testing::AssertionFailure() << "row " << k / want.size(1) << " col " << k % want.size(1) << ": got "
                                       << got.to(at::kDouble).flatten()[k].item<double>() << ", want "
                                       << want.flatten()[k].item<double>();
}

// head width 16 (hidden 64, 4 heads), max_position_embeddings 64.
std::shared_ptr<LlamaConfig> rope_config(const nlohmann::json& rope_scaling, const std::string& device) {
  return tiny_config({{"hidden_size", 64},
                      {"rope_theta", 10000.0},
                      {"max_position_embeddings", 64},
                      {"rope_scaling", rope_scaling},
                      {"device", device}});
}

const std::vector<RopeCase>& rope_cases() {
  static const std::vector<RopeCase> cases = {
      {"none", nullptr, 40},
      {"default", {{"rope_type", "default"}}, 40},
      {"linear", {{"type", "linear"}, {"factor", 4.0}}, 100},
      {"dynamic_below_max", {{"type", "dynamic"}, {"factor", 2.0}}, 64},
      {"dynamic_above_max", {{"type", "dynamic"}, {"factor", 2.0}}, 100},
      // Wavelengths with D = 16: 6.3, 20, 63 (kept: < 2048/16 = 128), 199, 628, 1987 (smoothed),
      // 6283, 19869 (divided: > 2048) — all three regions.
      {"llama3",
       {{"rope_type", "llama3"},
        {"factor", 8.0},
        {"low_freq_factor", 1.0},
        {"high_freq_factor", 16.0},
        {"original_max_position_embeddings", 2048}},
       90},
  };
  return cases;
}

TEST(LlamaRotaryEmbedding, TablesMatchFormulaInBothLayouts) {
  for (const auto& c : rope_cases()) {
    SCOPED_TRACE(c.name);
    LlamaRotaryEmbedding cuda(rope_config(c.rope_scaling, "cuda"));
    LlamaRotaryEmbedding npu(rope_config(c.rope_scaling, "npu"));
    EXPECT_EQ(cuda.dim, 16);
    EXPECT_EQ(cuda.attention_scaling, 1.0);
    const auto want_inv = reference_inv_freq(c, 10000.0, 16, 64);
    at::Tensor inv = cuda.inv_freq(c.seq_len);
    ASSERT_EQ(inv.numel(), 8);
    for (int64_t i = 0; i < 8; ++i) EXPECT_NEAR(inv[i].item<double>(), want_inv[i], 2e-6 * want_inv[i]) << i;

    const auto [want_cos, want_sin] = reference_tables(c, 10000.0, 16, 64);
    at::Tensor x = torch::zeros({2, c.seq_len, 64});
    auto [ccos, csin] = cuda.forward(x, c.seq_len);
    ASSERT_EQ(ccos.sizes(), (std::vector<int64_t>{c.seq_len, 8}));
    EXPECT_TRUE(tables_close(ccos, want_cos));
    EXPECT_TRUE(tables_close(csin, want_sin));

    auto [ncos, nsin] = npu.forward(x, c.seq_len);
    ASSERT_EQ(ncos.sizes(), (std::vector<int64_t>{1, 1, c.seq_len, 16}));
    ASSERT_EQ(nsin.sizes(), ncos.sizes());
    // Each half of the NPU row is the CUDA row, bit for bit.
    for (const auto& [n, cu] : {std::make_pair(ncos, ccos), std::make_pair(nsin, csin)}) {
      EXPECT_TRUE(at::equal(n[0][0].narrow(1, 0, 8), cu));
      EXPECT_TRUE(at::equal(n[0][0].narrow(1, 8, 8), cu));
    }
  }
}

TEST(LlamaRotaryEmbedding, ScalingKindsDiffer) {
  // Guards the table above against a scaling kind that silently falls back to no scaling.
  at::Tensor x = torch::zeros({1, 100, 64});
  const auto table = [&](const nlohmann::json& rs, int64_t s) {
    return LlamaRotaryEmbedding(rope_config(rs, "cuda")).forward(x, s).first;
  };
  at::Tensor plain = table(nullptr, 100);
  EXPECT_FALSE(at::allclose(table(rope_cases()[2].rope_scaling, 100), plain));
  EXPECT_FALSE(at::allclose(table(rope_cases()[4].rope_scaling, 100), plain));
  EXPECT_FALSE(at::allclose(table(rope_cases()[5].rope_scaling, 100), plain));
  // Dynamic scaling leaves lengths up to max_position_embeddings alone.
  EXPECT_TRUE(at::equal(table(rope_cases()[3].rope_scaling, 64), plain.narrow(0, 0, 64)));
}

TEST(LlamaRotaryEmbedding, CacheGrowsAndServesPrefixes) {
  for (const std::string device : {"cuda", "cpu"}) {
    SCOPED_TRACE(device);
    auto config = rope_config({{"type", "linear"}, {"factor", 2.0}}, device);
    LlamaRotaryEmbedding rope(config);
    EXPECT_TRUE(rope.named_parameters().is_empty());
    EXPECT_TRUE(rope.named_buffers().is_empty());
    const int64_t row_dim = device == "cuda" ? 0 : 2;
    at::Tensor x = torch::zeros({1, 4, 64});

    auto short1 = rope.forward(x, 10);
    auto longer = rope.forward(x, 300);  // beyond max_position_embeddings: the cache grows
    auto short2 = rope.forward(x, 10);
    EXPECT_EQ(longer.first.size(row_dim), 300);
    EXPECT_TRUE(at::equal(short1.first, short2.first));
    EXPECT_TRUE(at::equal(short1.second, short2.second));
    EXPECT_TRUE(at::equal(longer.first.narrow(row_dim, 0, 10), short1.first));
    EXPECT_TRUE(at::equal(longer.second.narrow(row_dim, 0, 10), short1.second));
    // A fresh module asked for the long table at once gives the same values.
    LlamaRotaryEmbedding fresh(config);
    EXPECT_TRUE(at::equal(fresh.forward(x, 300).first, longer.first));
    EXPECT_TRUE(
        tables_close(device == "cuda" ? longer.first : longer.first[0][0].narrow(1, 0, 8),
                     reference_tables({"", {{"type", "linear"}, {"factor", 2.0}}, 300}, 10000.0, 16, 64).first));

    // Tables follow the dtype of the hidden states; values are the float32 ones rounded.
    auto half = rope.forward(x.to(at::kBFloat16), 10);
    EXPECT_EQ(half.first.scalar_type(), at::kBFloat16);
    EXPECT_EQ(half.second.scalar_type(), at::kBFloat16);
    EXPECT_TRUE(at::equal(half.first, short1.first.to(at::kBFloat16)));
    EXPECT_EQ(rope.forward(x, 0).first.numel(), 0);
    EXPECT_TRUE(rope.named_buffers().is_empty());
  }
}

TEST(LlamaRotaryEmbedding, DynamicTablesDependOnlyOnLength) {
  // After a long request (scaled base), a short one must again get the unscaled tables, and
  // two different long lengths each get their own base.
  nlohmann::json rs = {{"type", "dynamic"}, {"factor", 2.0}};
  LlamaRotaryEmbedding rope(rope_config(rs, "cuda"));
  at::Tensor x = torch::zeros({1, 1, 64});
  at::Tensor before = rope.forward(x, 50).first.clone();
  at::Tensor long100 = rope.forward(x, 100).first.clone();
  EXPECT_TRUE(at::equal(rope.forward(x, 50).first, before));
  EXPECT_TRUE(tables_close(rope.forward(x, 80).first, reference_tables({"", rs, 80}, 10000.0, 16, 64).first));
  EXPECT_TRUE(at::equal(rope.forward(x, 100).first, long100));
  EXPECT_TRUE(tables_close(long100, reference_tables({"", rs, 100}, 10000.0, 16, 64).first));
}

TEST(LlamaRotaryEmbedding, RejectsBadConfigs) {
  struct Bad {
    nlohmann::json rope_scaling;
    std::string message_part;
  };
  const std::vector<Bad> bad = {
      {{{"type", "yarn"}, {"factor", 2.0}}, "yarn"},
      {{{"type", "linear"}}, "factor"},
      {{{"rope_type", "llama3"}, {"factor", 8.0}, {"low_freq_factor", 1.0}, {"original_max_position_embeddings", 64}},
       "high_freq_factor"},
      {{{"factor", 2.0}}, "type"},
      {"linear", "object"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.rope_scaling.dump());
    try {
      LlamaRotaryEmbedding rope(rope_config(b.rope_scaling, "cuda"));
      ADD_FAILURE() << "no error";
    } catch (const vorlen::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(b.message_part), std::string::npos) << e.what();
    }
  }
  LlamaRotaryEmbedding ok(rope_config(nullptr, "cuda"));
  EXPECT_THROW(ok.forward(torch::zeros({1}), -1), vorlen::ValueError);
}

// ----------------------------------------------------------------------------------------
// repeat_kv in the (B, S, heads, D) layout.

TEST(RepeatKv, RepeatsEachHeadInARow) {
  at::Tensor x = torch::randn({2, 3, 4, 5});
  EXPECT_TRUE(repeat_kv(x, 1).is_same(x));
  for (int64_t n_rep : {2, 3}) {
    at::Tensor y = repeat_kv(x, n_rep);
    ASSERT_EQ(y.sizes(), (std::vector<int64_t>{2, 3, 4 * n_rep, 5}));
    for (int64_t j = 0; j < 4 * n_rep; ++j)
      EXPECT_TRUE(at::equal(y.select(2, j), x.select(2, j / n_rep))) << "n_rep " << n_rep << " head " << j;
  }
  EXPECT_THROW(repeat_kv(x, 0), vorlen::ValueError);
  EXPECT_THROW(repeat_kv(torch::randn({3, 4, 5}), 2), vorlen::ValueError);
}

}  // namespace
