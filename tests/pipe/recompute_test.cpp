// Activation recomputation against the plain computation: same outputs, same gradients for
// inputs and parameters, fewer activations kept alive.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "tests/support/multirank.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/recompute.h"

namespace {

using vorlen::core::recompute;
using Tensors = std::vector<at::Tensor>;
namespace ps = vorlen::core::parallel_state;

// A small MLP split into chunks; each chunk maps (hidden, labels) -> (hidden, labels) and
// draws dropout noise, so recomputation must replay the random state.
struct Mlp {
  std::vector<torch::nn::Linear> layers;
  explicit Mlp(int n, int width = 8) {
    torch::manual_seed(7);
    for (int i = 0; i < n; ++i) layers.emplace_back(width, width);
  }
  std::vector<at::Tensor> parameters() const {
    std::vector<at::Tensor> ps;
    for (const auto& l : layers)
      for (const auto& p : l->parameters()) ps.push_back(p);
    return ps;
  }
  void zero_grad() {
    for (auto& p : parameters()) p.mutable_grad() = at::Tensor();
  }
  // Chunk over layers [first, last); `scale` and `bias` are captured by value, like a rotary
  // pair or a mask.
  vorlen::core::RecomputeChunk chunk(int first, int last, double scale, at::Tensor bias, int* calls = nullptr) const {
    auto ls = layers;
    return [ls, first, last, scale, bias, calls](const Tensors& in) mutable {
      if (calls) ++*calls;
      at::Tensor h = in[0];
      for (int i = first; i < last; ++i) h = torch::dropout(torch::tanh(ls[i]->forward(h) * scale + bias), 0.25, true);
      return Tensors{h, in[1]};
    };
  }
};

struct RunResult {
  at::Tensor out, loss, x_grad;
  std::vector<at::Tensor> param_grads;
};

// Chunk boundaries {0, 2, 3, 5} over 5 layers: chunks of 2, 1 and 2 layers.
RunResult run(Mlp& mlp, bool use_checkpoint, bool x_requires_grad) {
  mlp.zero_grad();
  torch::manual_seed(123);
  at::Tensor x = torch::randn({4, 8});
  if (x_requires_grad) x.requires_grad_(true);
  at::Tensor labels = torch::arange(4, torch::kLong);
  at::Tensor bias = torch::full({8}, 0.1);
  const std::vector<int> cuts{0, 2, 3, 5};
  Tensors acts{x, labels};
  for (size_t c = 0; c + 1 < cuts.size(); ++c) {
    auto fn = mlp.chunk(cuts[c], cuts[c + 1], 1.5, bias);
    acts = use_checkpoint ? recompute(fn, acts) : fn(acts);
  }
  EXPECT_TRUE(acts[1].equal(labels));
  EXPECT_FALSE(acts[1].requires_grad());
  RunResult r;
  r.out = acts[0].detach().clone();
  r.loss = (acts[0] * acts[0]).sum() + acts[0].select(1, 0).dot(labels.to(torch::kFloat));
  r.loss.backward();
  if (x_requires_grad) r.x_grad = x.grad().clone();
  for (const auto& p : mlp.parameters()) r.param_grads.push_back(p.grad().clone());
  return r;
}

TEST(Checkpoint, MatchesPlainRunForInputsAndParameters) {
  for (bool x_requires_grad : {true, false}) {
    SCOPED_TRACE(x_requires_grad ? "input requires grad" : "input without grad");
    Mlp mlp(5);
    RunResult plain = run(mlp, false, x_requires_grad);
    RunResult ckpt = run(mlp, true, x_requires_grad);
    EXPECT_TRUE(ckpt.out.equal(plain.out));
    EXPECT_TRUE(ckpt.loss.equal(plain.loss));
    if (x_requires_grad) {
      ASSERT_TRUE(ckpt.x_grad.defined());
      EXPECT_TRUE(ckpt.x_grad.equal(plain.x_grad));
    }
    ASSERT_EQ(ckpt.param_grads.size(), plain.param_grads.size());
    for (size_t i = 0; i < plain.param_grads.size(); ++i)
      EXPECT_TRUE(ckpt.param_grads[i].equal(plain.param_grads[i])) << "parameter " << i;
    // The dropout noise was really drawn (half the layers' units are zero somewhere).
    EXPECT_GT((plain.out == 0).sum().item<int64_t>(), 0);
  }
}

TEST(Checkpoint, GradsAccumulateAndRecomputeOnce) {
  Mlp mlp(2);
  int calls = 0;
  at::Tensor x = torch::randn({3, 8}, torch::requires_grad());
  auto fn = mlp.chunk(0, 2, 1.0, torch::zeros({8}), &calls);
  Tensors in{x, torch::zeros({3}, torch::kLong)};
  // Two backward passes accumulate into .grad exactly like two plain passes.
  for (int i = 0; i < 2; ++i) {
    torch::manual_seed(5);
    recompute(fn, in)[0].sum().backward();
  }
  EXPECT_EQ(calls, 4);  // forward + recomputation, twice
  at::Tensor ckpt_grad = mlp.layers[0]->weight.grad().clone();
  mlp.zero_grad();
  for (int i = 0; i < 2; ++i) {
    torch::manual_seed(5);
    fn(in)[0].sum().backward();
  }
  EXPECT_TRUE(ckpt_grad.allclose(mlp.layers[0]->weight.grad(), 0, 1e-6));

  // A chunk that hands its input through unchanged (a stage with no layers).
  at::Tensor y = torch::randn({2, 3}, torch::requires_grad());
  auto through = recompute([](const Tensors& in) { return in; }, {y});
  (through[0] * 2).sum().backward();
  EXPECT_TRUE(y.grad().equal(torch::full({2, 3}, 2.0)));

  // Without grad mode it is a plain call.
  calls = 0;
  torch::NoGradGuard no_grad;
  auto out = recompute(fn, in);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(out[0].requires_grad());
}

// An intermediate activation of the chunk is freed after a checkpointed forward but kept
// (saved for backward) after a plain one.
TEST(Checkpoint, DoesNotKeepInnerActivations) {
  Mlp mlp(3);
  for (bool use_checkpoint : {false, true}) {
    c10::weak_intrusive_ptr<c10::TensorImpl> inner(c10::intrusive_ptr<c10::TensorImpl>{});
    auto ls = mlp.layers;
    auto fn = [&inner, ls](const Tensors& in) mutable {
      at::Tensor h = torch::tanh(ls[0]->forward(in[0]));
      inner = c10::weak_intrusive_ptr<c10::TensorImpl>(h.getIntrusivePtr());
      h = torch::tanh(ls[1]->forward(h));
      return Tensors{ls[2]->forward(h)};
    };
    at::Tensor x = torch::randn({16, 8}, torch::requires_grad());
    Tensors out = use_checkpoint ? recompute(fn, {x}) : fn({x});
    EXPECT_EQ(inner.expired(), use_checkpoint) << (use_checkpoint ? "checkpointed" : "plain");
    out[0].sum().backward();
    EXPECT_TRUE(x.grad().defined());
  }
}

// Collectives inside a chunk are reissued by the recomputation, in step on every rank.
// Each rank holds a shard W_r; the chunk computes tanh(sum_r x W_r^T) with an all-reduce.
struct AllReduceSum : torch::autograd::Function<AllReduceSum> {
  static at::Tensor forward(torch::autograd::AutogradContext*, const at::Tensor& x) {
    at::Tensor y = x.contiguous().clone();
    ps::get_tensor_model_parallel_group()->all_reduce(y);
    return y;
  }
  static torch::autograd::variable_list backward(torch::autograd::AutogradContext*, torch::autograd::variable_list g) {
    return {g[0]};
  }
};

TEST(Checkpoint, RecomputesThroughCollectives) {
  vorlen::testing::run_ranks(2, [] {
    ps::initialize_model_parallel(2, 1);
    const int rank = ps::get_tensor_model_parallel_rank();
    torch::manual_seed(100 + rank);
    std::vector<at::Tensor> shards;
    for (int i = 0; i < 3; ++i) shards.push_back(torch::randn({6, 6}, torch::requires_grad()));
    torch::manual_seed(1);
    at::Tensor x = torch::randn({2, 6}, torch::requires_grad());
    auto layer = [&](int i) {
      auto w = shards[i];
      return [w](const Tensors& in) { return Tensors{torch::tanh(AllReduceSum::apply(torch::mm(in[0], w.t())))}; };
    };
    std::vector<at::Tensor> grads[2];
    for (int use_checkpoint = 0; use_checkpoint < 2; ++use_checkpoint) {
      for (auto& w : shards) w.mutable_grad() = at::Tensor();
      x.mutable_grad() = at::Tensor();
      Tensors h{x};
      for (int i = 0; i < 3; ++i) h = use_checkpoint ? recompute(layer(i), h) : layer(i)(h);
      (h[0] * h[0]).sum().backward();
      for (auto& w : shards) grads[use_checkpoint].push_back(w.grad().clone());
      grads[use_checkpoint].push_back(x.grad().clone());
    }
    for (size_t i = 0; i < grads[0].size(); ++i)
      EXPECT_TRUE(grads[1][i].allclose(grads[0][i], 0, 1e-6)) << "tensor " << i;
  });
}

}  // namespace
