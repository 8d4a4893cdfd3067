// ParallelAttention against a composite reference written out here in double precision
// (HF rotate-half rotary, repeated kv heads, causal softmax), the two back-end forms against
// each other, and the tp = 2 layer on real ranks against the tp = 1 layer.
// B = batch, S = sequence, H = hidden, NH / NKV = query / kv heads, D = head width, KV = NKV D.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/model/fixtures.h"
#include "tests/support/multirank.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/tensor_parallel/layers.h"
#include "vorlen/kernels/backends.h"
#include "vorlen/model/llama/layers/attention.h"
#include "vorlen/model/llama/pipeline_llama.h"

namespace ps = vorlen::core::parallel_state;
using namespace vorlen::model::llama;
using vorlen::testing::close;
using vorlen::testing::shard;

namespace {

// ---- reference ---------------------------------------------------------------------------

struct Heads {
  int64_t nh, nkv, d;
  double theta;
};

Heads heads_of(const LlamaConfig& c) {
  return {c.num_attention_heads(), c.num_key_value_heads(), c.hidden_size() / c.num_attention_heads(), c.rope_theta()};
}

// x (B, S, n, D) at positions 0..S-1: [x1 c - x2 s, x2 c + x1 s] with angle t / theta^(2i/D).
at::Tensor reference_rotary(const at::Tensor& x, double theta) {
  const int64_t S = x.size(1), D = x.size(3);
  auto opt = torch::dtype(torch::kDouble);
  at::Tensor inv_freq = torch::pow(theta, -torch::arange(0, D, 2, opt) / static_cast<double>(D));
  at::Tensor angle = torch::outer(torch::arange(S, opt), inv_freq).view({1, S, 1, D / 2});
  at::Tensor c = angle.cos(), s = angle.sin();
  at::Tensor x1 = x.narrow(-1, 0, D / 2), x2 = x.narrow(-1, D / 2, D / 2);
  return torch::cat({x1 * c - x2 * s, x2 * c + x1 * s}, -1);
}

// The attention core on qkv (B, S, NH D + 2 KV) laid out [q | k | v]: (B, S, NH D).
at::Tensor reference_core(const at::Tensor& qkv, const Heads& h) {
  const int64_t B = qkv.size(0), S = qkv.size(1), kv = h.nkv * h.d, G = h.nh / h.nkv;
  at::Tensor x = qkv.to(torch::kDouble);
  at::Tensor q = reference_rotary(x.narrow(-1, 0, h.nh * h.d).reshape({B, S, h.nh, h.d}), h.theta);
  at::Tensor k = reference_rotary(x.narrow(-1, h.nh * h.d, kv).reshape({B, S, h.nkv, h.d}), h.theta);
  at::Tensor v = x.narrow(-1, h.nh * h.d + kv, kv).reshape({B, S, h.nkv, h.d});
  at::Tensor hidden = torch::ones({S, S}, torch::kBool).triu(1);
  std::vector<at::Tensor> out;
  for (int64_t j = 0; j < h.nh; ++j) {
    at::Tensor qj = q.select(2, j), kj = k.select(2, j / G), vj = v.select(2, j / G);  // (B, S, D)
    at::Tensor scores = torch::matmul(qj, kj.transpose(1, 2)) / std::sqrt(static_cast<double>(h.d));
    scores = scores.masked_fill(hidden, -std::numeric_limits<double>::infinity());
    out.push_back(torch::matmul(torch::softmax(scores, -1), vj));
  }
  return torch::cat(out, -1);
}

// Full (tp = 1 layout) weights of one attention layer; biases undefined without attention_bias.
struct Weights {
  at::Tensor wqkv, bqkv, wo, bo;
};

Weights random_weights(const LlamaConfig& c, uint64_t seed) {
  const int64_t H = c.hidden_size(), KV = c.num_key_value_heads() * H / c.num_attention_heads();
  torch::manual_seed(seed);
  Weights w;
  w.wqkv = torch::randn({H + 2 * KV, H}) * 0.25;
  w.wo = torch::randn({H, H}) * 0.25;
  if (c.attention_bias()) {
    w.bqkv = torch::randn({H + 2 * KV}) * 0.5;
    w.bo = torch::randn({H}) * 0.5;
  }
  return w;
}

at::Tensor linear(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b) {
  at::Tensor y = torch::matmul(x, w.t());
  return b.defined() ? y + b : y;
}

at::Tensor reference_attention(const at::Tensor& x, const Weights& w, const Heads& h) {
  return linear(reference_core(linear(x, w.wqkv, w.bqkv), h), w.wo, w.bo);
}

// ---- the layer ---------------------------------------------------------------------------

std::vector<int64_t> qkv_blocks(const LlamaConfig& c) {
  const Heads h = heads_of(c);
  return {h.nh * h.d, h.nkv * h.d, h.nkv * h.d};
}

// Rank r's cut of the full weights, as the layer holds them.
void load(ParallelAttention& a, const Weights& w, int r, int tp) {
  torch::NoGradGuard g;
  const auto blocks = qkv_blocks(*a.config);
  a.qkv_proj->weight.copy_(shard(w.wqkv, 0, r, tp, blocks));
  a.o_proj->weight.copy_(shard(w.wo, 1, r, tp));
  ASSERT_EQ(a.qkv_proj->bias.defined(), w.bqkv.defined());
  ASSERT_EQ(a.o_proj->bias.defined(), w.bo.defined());
  if (w.bqkv.defined()) {
    a.qkv_proj->bias.copy_(shard(w.bqkv, 0, r, tp, blocks));
    a.o_proj->bias.copy_(w.bo);
  }
}

// What a stage hands the layer: its own table layout and masking argument per back end.
Mask stage_mask(const LlamaConfig& c) {
  if (c.device() == "cuda") return true;
  const int64_t n = c.seq_len() - 1;
  return torch::ones({n, n}, torch::kBool).triu(1);
}

at::Tensor run(ParallelAttention& a, const at::Tensor& x) {
  LlamaRotaryEmbedding rope(a.config);
  auto [cos, sin] = rope.forward(x, x.size(1));
  RotaryPair pair{cos, sin};
  Mask mask = stage_mask(*a.config);
  return a.forward(x, &pair, &mask);
}

// Output and gradients (input, then the full-layout weight gradients) of one run.
struct Result {
  at::Tensor y, dx;
  Weights grads;
};

Result run_with_grads(ParallelAttention& a, const at::Tensor& x, const at::Tensor& dy) {
  at::Tensor xi = x.clone().requires_grad_(true);
  Result res;
  res.y = run(a, xi);
  (res.y * dy).sum().backward();
  res.dx = xi.grad();
  res.grads = {a.qkv_proj->weight.grad(), a.qkv_proj->bias.defined() ? a.qkv_proj->bias.grad() : at::Tensor(),
               a.o_proj->weight.grad(), a.o_proj->bias.defined() ? a.o_proj->bias.grad() : at::Tensor()};
  return res;
}

Result reference_with_grads(const at::Tensor& x, const Weights& w, const Heads& h, const at::Tensor& dy) {
  auto leaf = [](const at::Tensor& t) {
    return t.defined() ? t.to(torch::kDouble).requires_grad_(true) : at::Tensor();
  };
  at::Tensor xi = leaf(x);
  Weights wd{leaf(w.wqkv), leaf(w.bqkv), leaf(w.wo), leaf(w.bo)};
  at::Tensor y = reference_attention(xi, wd, h);
  (y * dy.to(torch::kDouble)).sum().backward();
  auto f = [](const at::Tensor& t) { return t.defined() ? t.grad().to(torch::kFloat) : at::Tensor(); };
  return {y.to(torch::kFloat), f(xi), {f(wd.wqkv), f(wd.bqkv), f(wd.wo), f(wd.bo)}};
}

// Relative to the size of the expected tensor: weight gradients sum over every position and
// reach tens, where fp32 rounding alone is a few 1e-5 in absolute terms.
::testing::AssertionResult near(const at::Tensor& got, const at::Tensor& want, double tol) {
  const double scale = std::max(1.0, want.abs().max().item<double>());
  return close(got, want, tol, tol * scale);
}

// `got` is rank r's result; `full` the tp = 1 (or reference) result it must be the cut of.
void expect_matches(const Result& got, const Result& full, const LlamaConfig& c, int r, int tp, double tol = 1e-5) {
  const auto blocks = qkv_blocks(c);
  EXPECT_TRUE(near(got.y, full.y, tol)) << "output";
  EXPECT_TRUE(near(got.dx, full.dx, tol)) << "input grad";
  EXPECT_TRUE(near(got.grads.wqkv, shard(full.grads.wqkv, 0, r, tp, blocks), tol)) << "qkv_proj.weight grad";
  EXPECT_TRUE(near(got.grads.wo, shard(full.grads.wo, 1, r, tp), tol)) << "o_proj.weight grad";
  ASSERT_EQ(got.grads.bqkv.defined(), full.grads.bqkv.defined());
  if (full.grads.bqkv.defined()) {
    EXPECT_TRUE(near(got.grads.bqkv, shard(full.grads.bqkv, 0, r, tp, blocks), tol)) << "qkv_proj.bias grad";
    EXPECT_TRUE(near(got.grads.bo, full.grads.bo, tol)) << "o_proj.bias grad";
  }
}

std::shared_ptr<LlamaConfig> config_for(int64_t nkv, bool bias, const std::string& device) {
  return vorlen::testing::tiny_config({{"num_key_value_heads", nkv}, {"attention_bias", bias}, {"device", device}});
}

struct BackendHidden {
  explicit BackendHidden(std::string n) : name(std::move(n)) { vorlen::kernels::set_backend_available(name, false); }
  ~BackendHidden() { vorlen::kernels::set_backend_available(name, true); }
  std::string name;
};

// ---- single rank -------------------------------------------------------------------------

// Both back ends against the reference and against each other, in output and every gradient,
// for plain (NKV = NH), grouped and multi-query heads, with and without biases, at lengths
// 1 and odd ones.
TEST(ParallelAttention, SingleRankMatchesReferenceOnBothBackends) {
  auto pc = vorlen::testing::tiny_parallel_config();
  for (int64_t nkv : {4, 2, 1})
    for (bool bias : {false, true})
      for (int64_t S : {1, 7, 13}) {
        SCOPED_TRACE(::testing::Message() << "NKV " << nkv << ", bias " << bias << ", S " << S);
        torch::manual_seed(100 + S);
        const at::Tensor x = torch::randn({2, S, 32}), dy = torch::randn({2, S, 32});
        std::map<std::string, Result> by_device;
        for (const std::string device : {"cuda", "cpu"}) {
          SCOPED_TRACE(device);
          auto config = config_for(nkv, bias, device);
          const Weights w = random_weights(*config, 7);
          ParallelAttention attn(config, pc);
          load(attn, w, 0, 1);
          by_device[device] = run_with_grads(attn, x, dy);
          expect_matches(by_device[device], reference_with_grads(x, w, heads_of(*config), dy), *config, 0, 1);
        }
        expect_matches(by_device["cuda"], by_device["cpu"], *config_for(nkv, bias, "cpu"), 0, 1);
      }
}

// One position attends only to itself: each query head returns the value vector of its kv
// head, and the layer returns that projected by o_proj (no softmax or rotary involved).
TEST(ParallelAttention, SingleTokenReturnsProjectedValues) {
  for (int64_t nkv : {4, 2, 1})
    for (const std::string device : {"cuda", "cpu"}) {
      SCOPED_TRACE(::testing::Message() << "NKV " << nkv << ", " << device);
      auto config = config_for(nkv, true, device);
      const Weights w = random_weights(*config, 11);
      ParallelAttention attn(config, vorlen::testing::tiny_parallel_config());
      load(attn, w, 0, 1);
      const at::Tensor x = torch::randn({3, 1, 32});
      const int64_t D = 8, G = 4 / nkv, KV = nkv * D;
      at::Tensor v = linear(x, w.wqkv, w.bqkv).narrow(-1, 32 + KV, KV);
      std::vector<at::Tensor> per_head;
      for (int64_t j = 0; j < 4; ++j) per_head.push_back(v.narrow(-1, (j / G) * D, D));
      at::Tensor expected = linear(torch::cat(per_head, -1), w.wo, w.bo);
      EXPECT_TRUE(close(run(attn, x), expected));
    }
}

// The cuda form rotates the keys inside its qkv argument and leaves queries and values as
// they were; the NPU form leaves qkv untouched. Both return the reference core.
TEST(ParallelAttention, CudaFormRotatesKeysInPlaceOnly) {
  for (const std::string device : {"cuda", "cpu"}) {
    SCOPED_TRACE(device);
    auto config = config_for(2, false, device);
    ParallelAttention attn(config, vorlen::testing::tiny_parallel_config());
    const int64_t B = 2, S = 7, Q = 32, KV = 16;
    torch::manual_seed(3);
    at::Tensor qkv = torch::randn({B, S, Q + 2 * KV});
    const at::Tensor before = qkv.clone();
    LlamaRotaryEmbedding rope(config);
    auto [cos, sin] = rope.forward(qkv, S);
    at::Tensor out = attn.rotary_attn(B, S, qkv, cos, sin, stage_mask(*config), at::Tensor());
    EXPECT_TRUE(out.is_contiguous());
    EXPECT_TRUE(close(out, reference_core(before, heads_of(*config)).to(torch::kFloat)));
    EXPECT_TRUE(at::equal(qkv.narrow(-1, 0, Q), before.narrow(-1, 0, Q))) << "queries changed";
    EXPECT_TRUE(at::equal(qkv.narrow(-1, Q + KV, KV), before.narrow(-1, Q + KV, KV))) << "values changed";
    at::Tensor keys = qkv.narrow(-1, Q, KV);
    if (device == "cuda") {
      at::Tensor rotated = reference_rotary(before.narrow(-1, Q, KV).reshape({B, S, 2, 8}).to(torch::kDouble), 10000.0);
      EXPECT_TRUE(close(keys, rotated.reshape({B, S, KV}).to(torch::kFloat))) << "keys not rotated in place";
    } else {
      EXPECT_TRUE(at::equal(keys, before.narrow(-1, Q, KV))) << "keys changed";
    }
  }
}

TEST(ParallelAttention, MembersAndParameterLayout) {
  auto pc = vorlen::testing::tiny_parallel_config();
  ParallelAttention npu(config_for(2, true, "cpu"), pc);
  EXPECT_EQ(npu.head_dim, 8);
  EXPECT_EQ(npu.key_value_hidden_size, 16);
  EXPECT_EQ(npu.num_key_value_groups, 2);
  EXPECT_EQ(npu.n_local_heads, 4);
  EXPECT_EQ(npu.n_local_kv_heads, 2);
  EXPECT_EQ(npu.q_size, 32);
  EXPECT_EQ(npu.kv_size, 16);
  EXPECT_DOUBLE_EQ(npu.scale, 1 / std::sqrt(8.0));
  EXPECT_EQ(npu.named_parameters().keys(),
            (std::vector<std::string>{"qkv_proj.weight", "qkv_proj.bias", "o_proj.weight", "o_proj.bias"}));
  EXPECT_EQ(npu.qkv_proj->weight.sizes(), (std::vector<int64_t>{64, 32}));
  EXPECT_EQ(npu.o_proj->weight.sizes(), (std::vector<int64_t>{32, 32}));
  ParallelAttention cuda(config_for(2, false, "cuda"), pc);
  EXPECT_EQ(cuda.named_parameters().keys(), (std::vector<std::string>{"qkv_proj.weight", "o_proj.weight"}));
}

// Each form loads only its own library: hiding it fails construction with an ImportError
// naming it; hiding the other one does not matter. Only exactly "cuda" picks flash_attn.
TEST(ParallelAttention, AbsentBackendFailsConstruction) {
  struct Case {
    const char* device;
    const char* needed;
    const char* other;
  };
  auto pc = vorlen::testing::tiny_parallel_config();
  for (const Case& c : {Case{"cuda", "flash_attn", "torch_npu"}, Case{"cpu", "torch_npu", "flash_attn"},
                        Case{"npu", "torch_npu", "flash_attn"}, Case{"cuda:0", "torch_npu", "flash_attn"}}) {
    SCOPED_TRACE(c.device);
    auto config = config_for(2, false, c.device);
    {
      BackendHidden hidden(c.needed);
      try {
        ParallelAttention attn(config, pc);
        ADD_FAILURE() << "built without " << c.needed;
      } catch (const vorlen::ImportError& e) {
        EXPECT_NE(std::string(e.what()).find(c.needed), std::string::npos) << e.what();
      }
    }
    {
      BackendHidden hidden(c.other);
      EXPECT_NO_THROW(ParallelAttention(config, pc));
    }
    EXPECT_NO_THROW(ParallelAttention(config, pc));
  }
}

TEST(ParallelAttention, BadArgumentsAreValueErrors) {
  auto pc = vorlen::testing::tiny_parallel_config();
  for (const std::string device : {"cuda", "cpu"}) {
    SCOPED_TRACE(device);
    auto config = config_for(2, false, device);
    ParallelAttention attn(config, pc);
    const at::Tensor x = torch::randn({2, 5, 32});
    LlamaRotaryEmbedding rope(config);
    auto [cos, sin] = rope.forward(x, 5);
    RotaryPair pair{cos, sin}, half{cos, at::Tensor()};
    Mask mask = stage_mask(*config);
    EXPECT_NO_THROW(attn.forward(x, &pair, &mask));
    EXPECT_THROW(attn.forward(x, nullptr, &mask), vorlen::ValueError);
    EXPECT_THROW(attn.forward(x, &half, &mask), vorlen::ValueError);
    EXPECT_THROW(attn.forward(x, &pair, nullptr), vorlen::ValueError);
    EXPECT_THROW(attn.forward(x.view({10, 32}), &pair, &mask), vorlen::ValueError);
    EXPECT_THROW(attn.forward(x.view({1, 2, 5, 32}), &pair, &mask), vorlen::ValueError);
    // The other form's masking argument.
    Mask wrong = device == "cuda" ? Mask(torch::ones({5, 5}, torch::kBool).triu(1)) : Mask(true);
    EXPECT_THROW(attn.forward(x, &pair, &wrong), vorlen::ValueError);
  }
  // The NPU form needs a mask at least as long as the sequence.
  auto config = config_for(2, false, "cpu");
  ParallelAttention attn(config, pc);
  const at::Tensor x = torch::randn({1, 6, 32});
  LlamaRotaryEmbedding rope(config);
  auto [cos, sin] = rope.forward(x, 6);
  RotaryPair pair{cos, sin};
  for (std::vector<int64_t> side : {std::vector<int64_t>{5, 5}, {6, 5}, {5, 6}}) {
    Mask short_mask = torch::ones(side, torch::kBool).triu(1);
    EXPECT_THROW(attn.forward(x, &pair, &short_mask), vorlen::ValueError) << side[0] << "x" << side[1];
  }
  Mask exact = torch::ones({6, 6}, torch::kBool).triu(1);
  EXPECT_NO_THROW(attn.forward(x, &pair, &exact));
}

// ---- two ranks ---------------------------------------------------------------------------

// Each case's tp = 1 layer is built before the groups exist, the tp = 2 one after, from the
// same seed; both then get the same random weights (rank r its cut) and must agree.
void attention_matches_single_rank() {
  struct Case {
    int64_t nkv;
    bool bias;
    std::string device;
    int64_t seqlen;
  };
  std::vector<Case> cases;
  for (int64_t nkv : {4, 2})
    for (bool bias : {false, true})
      for (const char* device : {"cuda", "cpu"})
        for (int64_t S : {1, 7, 13}) cases.push_back({nkv, bias, device, S});
  auto pc = vorlen::testing::tiny_parallel_config();
  std::vector<std::unique_ptr<ParallelAttention>> refs;
  for (size_t i = 0; i < cases.size(); ++i) {
    vorlen::core::tensor_parallel::manual_seed(20 + i);
    refs.push_back(std::make_unique<ParallelAttention>(config_for(cases[i].nkv, cases[i].bias, cases[i].device), pc));
  }
  ps::initialize_model_parallel(2, 1);
  const int r = ps::get_tensor_model_parallel_rank();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "NKV " << c.nkv << ", bias " << c.bias << ", " << c.device << ", S "
                                      << c.seqlen);
    auto config = config_for(c.nkv, c.bias, c.device);
    vorlen::core::tensor_parallel::manual_seed(20 + i);
    ParallelAttention par(config, pc);
    ParallelAttention& ref = *refs[i];
    EXPECT_EQ(par.n_local_heads, 2);
    EXPECT_EQ(par.n_local_kv_heads, c.nkv / 2);
    EXPECT_EQ(par.q_size, 16);
    EXPECT_EQ(par.kv_size, c.nkv / 2 * 8);
    // Same seed: the sharded initialisation is the single-rank one, cut [q_r | k_r | v_r].
    ASSERT_TRUE(close(par.qkv_proj->weight, shard(ref.qkv_proj->weight, 0, r, 2, qkv_blocks(*config)), 0, 0));
    ASSERT_TRUE(close(par.o_proj->weight, shard(ref.o_proj->weight, 1, r, 2), 0, 0));

    const Weights w = random_weights(*config, 40 + i);
    load(ref, w, 0, 1);
    load(par, w, r, 2);
    torch::manual_seed(60 + i);
    const at::Tensor x = torch::randn({2, c.seqlen, 32}), dy = torch::randn({2, c.seqlen, 32});
    expect_matches(run_with_grads(par, x, dy), run_with_grads(ref, x, dy), *config, r, 2);
  }
  // Multi-query attention cannot be split over two ranks.
  EXPECT_THROW(ParallelAttention(config_for(1, false, "cpu"), pc), vorlen::ValueError);
}

TEST(ParallelAttention, MatchesSingleRankAtTp2) { vorlen::testing::run_ranks(2, attention_matches_single_rank); }

}  // namespace
