/*
 * Checks ParallelMLP in one process against the gated formula written out with plain matrix
 * products, and on 2 and 4 ranks against an unsharded instance of the same class. For the sharded
 * checks every rank runs one helper, which builds both versions from equal seeds and feeds them
 * equal inputs. It compares weights first, then outputs, then gradients, so a wrong cut of the
 * initial weights stops the helper before the later comparisons.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "tests/model/fixtures.h"
#include "tests/support/multirank.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/tensor_parallel/layers.h"
#include "vorlen/model/llama/layers/mlp.h"

namespace ps = vorlen::core::parallel_state;
using namespace vorlen::model::llama;
using vorlen::testing::close;
using vorlen::testing::shard;

namespace {

// The tp = 1 MLP is built first (before the groups exist); the sharded one is then given the
// pieces of its weights and must agree in output and in every gradient.
void mlp_matches_single_rank(int tp) {
  auto config = vorlen::testing::tiny_config();
  auto pc = vorlen::testing::tiny_parallel_config();
  const int64_t I = config->intermediate_size();
  vorlen::core::tensor_parallel::manual_seed(1);
  ParallelMLP ref(config, pc);
  ps::initialize_model_parallel(tp, 1);
  const int r = ps::get_tensor_model_parallel_rank();
  vorlen::core::tensor_parallel::manual_seed(1);
  ParallelMLP par(config, pc);
  // Same seed: the sharded initialisation is the single-rank one, cut [gate_r | up_r].
  ASSERT_TRUE(close(par.gate_up_proj->weight, shard(ref.gate_up_proj->weight, 0, r, tp, {I, I}), 0, 0));
  // This weight is cut by columns because its inputs are the intermediate features, which the
  // ranks divide among themselves.
  ASSERT_TRUE(close(par.down_proj->weight, shard(ref.down_proj->weight, 1, r, tp), 0, 0));
  // Gate and up are cut separately: with I = 8 and tp = 2, rank 0 holds stacked rows 0-3 and 8-11.
  // A straight cut would give it only gate rows.
  ASSERT_EQ(par.gate_up_proj->weight.size(0), 2 * I / tp);

  // The same seed on every rank gives them all the same x, and later the same w.
  torch::manual_seed(9);
  at::Tensor x = torch::randn({2, 5, config->hidden_size()});
  at::Tensor xr = x.clone().requires_grad_(true), xp = x.clone().requires_grad_(true);
  at::Tensor yr = ref.forward(xr), yp = par.forward(xp);
  EXPECT_TRUE(close(yp, yr));
  // Random output weights give each element its own gradient; a plain sum would send back ones
  // everywhere and could hide swapped elements.
  at::Tensor w = torch::randn(yr.sizes());
  (yr * w).sum().backward();
  (yp * w).sum().backward();
  // Each rank holds the whole input, so its gradient is compared uncut.
  EXPECT_TRUE(close(xp.grad(), xr.grad()));
  EXPECT_TRUE(close(par.gate_up_proj->weight.grad(), shard(ref.gate_up_proj->weight.grad(), 0, r, tp, {I, I})));
  EXPECT_TRUE(close(par.down_proj->weight.grad(), shard(ref.down_proj->weight.grad(), 1, r, tp)));
}

}  // namespace

TEST(ParallelMLP, SingleRankIsPlainGatedMlp) {
  auto config = vorlen::testing::tiny_config({{"hidden_act", "gelu"}});
  ParallelMLP mlp(config, vorlen::testing::tiny_parallel_config());
  const int64_t I = config->intermediate_size();
  auto names = mlp.named_parameters();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names.keys(), (std::vector<std::string>{"gate_up_proj.weight", "down_proj.weight"}));
  // Any number of leading dimensions: (7, H), (2, 3, H), (1, 2, 3, H).
  for (std::vector<int64_t> lead : {std::vector<int64_t>{7}, {2, 3}, {1, 2, 3}}) {
    auto shape = lead;
    shape.push_back(config->hidden_size());
    at::Tensor x = torch::randn(shape);
    at::Tensor gate = torch::matmul(x, mlp.gate_up_proj->weight.narrow(0, 0, I).t());
    at::Tensor up = torch::matmul(x, mlp.gate_up_proj->weight.narrow(0, I, I).t());
    at::Tensor expected = torch::matmul(torch::gelu(gate) * up, mlp.down_proj->weight.t());
    at::Tensor y = mlp.forward(x);
    EXPECT_TRUE(close(y, expected));
    RotaryPair r{torch::ones({1}), torch::ones({1})};
    Mask m = true;
    // Zero tolerance: passing a rotary pair and a mask must leave the output unchanged.
    EXPECT_TRUE(close(mlp.forward(x, &r, &m), y, 0, 0));
  }
}

// The bad name must be reported by the constructor, before any forward call.
TEST(ParallelMLP, UnknownActivationFailsConstruction) {
  auto config = vorlen::testing::tiny_config({{"hidden_act", "swooshy"}});
  EXPECT_THROW(ParallelMLP(config, vorlen::testing::tiny_parallel_config()), vorlen::KeyError);
}

TEST(ParallelMLP, MatchesSingleRankAtTp2) {
  vorlen::testing::run_ranks(2, [] { mlp_matches_single_rank(2); });
}

// Four ranks add middle shards, which touch neither end of a weight block.
TEST(ParallelMLP, MatchesSingleRankAtTp4) {
  vorlen::testing::run_ranks(4, [] { mlp_matches_single_rank(4); });
}
