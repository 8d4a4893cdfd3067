// The optimiser state sharded over the data-parallel group (zero 1) on real ranks against the
// same engine unsharded in the same process: same losses, gradient norms (clipping active),
// parameters and full moments at every step, for several layouts and both gather methods;
// moments loaded into a sharded engine continue as they do in a plain one; and the shard
// bookkeeping on its own (pieces covering the flat space, odd sizes, empty shards).
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cstdlib>
#include <map>

#include "tests/pipe/toy_layers.h"
#include "tests/support/multirank.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/pipe/engine.h"
#include "vorlen/pipe/zero.h"

namespace {

using namespace vorlen::pipe;
using vorlen::pipe::testing::Dense;
using vorlen::pipe::testing::ShardedDense;
namespace ps = vorlen::core::parallel_state;

constexpr int kIn = 6, kWidth = 9, kClasses = 5, kLayers = 6;

// Odd widths, so parameters and shards do not line up.
std::vector<LayerSpec> layers(bool sharded) {
  std::vector<LayerSpec> specs;
  for (int i = 0; i < kLayers; ++i) {
    const int in = i == 0 ? kIn : kWidth, out = i == kLayers - 1 ? kClasses : kWidth;
    if (sharded && i == 2)  // split over the tensor group: 8 rows, 4 per rank
      specs.push_back(LayerSpec::make<ShardedDense>(in, 8, 500 + i, true));
    else if (sharded && i == 3)
      specs.push_back(LayerSpec::make<Dense>(8, out, 500 + i, true));
    else
      specs.push_back(LayerSpec::make<Dense>(in, out, 500 + i, i != kLayers - 1));
  }
  return specs;
}

at::Tensor loss_fn(const Activations& out, const at::Tensor&) {
  return torch::nn::functional::cross_entropy(out[0], out[1]);
}

Activations inputs(int step, int data, int mb) {
  auto gen = at::detail::createCPUGenerator(static_cast<uint64_t>(step * 977 + data * 31 + mb));
  return {at::randn({3, kIn}, gen) * 3, at::randint(0, kClasses, {3}, gen, at::kLong)};
}

EngineOptions options(int zero) {
  return EngineOptions()
      .micro_batches(2)
      .lr(0.05)
      .weight_decay(0.1)
      .clip_grad(0.5)
      .allreduce_bucket_mb(0.0005)  // ~500 B: several gather rounds per step
      .zero(zero);
}

std::shared_ptr<PipelineModule> model(int pp, bool sharded) {
  auto m = std::make_shared<PipelineModule>(
      PipelineModuleOptions(layers(sharded)).loss_fn(loss_fn).partition_method(pp > 1 ? "uniform" : "parameters"));
  if (ps::get_data_parallel_rank() > 0) {  // replicas that start apart are made equal by the engine
    torch::NoGradGuard no_grad;
    for (auto& p : m->parameters()) p.add_(torch::randn_like(p));
  }
  return m;
}

void expect_equal(const std::vector<at::Tensor>& a, const std::vector<at::Tensor>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_TRUE(a[i].sizes().equals(b[i].sizes())) << what << " " << i;
    EXPECT_TRUE(a[i].allclose(b[i], 0, 1e-7))
        << what << " " << i << " max diff " << (a[i] - b[i]).abs().max().item<double>();
  }
}

struct Layout {
  int tp, pp, dp;
  bool sharded;
  const char* gather;
};

TEST(Zero, ShardedOptimiserMatchesPlainDataParallel) {
  for (const Layout& l : std::vector<Layout>{{1, 1, 2, false, "all_reduce"},
                                             {1, 1, 4, false, "all_reduce"},
                                             {1, 1, 4, false, "all_gather"},
                                             {1, 2, 2, false, "all_reduce"},
                                             {2, 1, 2, true, "all_gather"}}) {
    SCOPED_TRACE(vorlen::str_cat("tp ", l.tp, " pp ", l.pp, " dp ", l.dp, " gather ", l.gather));
    vorlen::testing::run_ranks(l.tp * l.pp * l.dp, [l] {
      ::setenv("VORLEN_ZERO_GATHER", l.gather, 1);
      ps::initialize_model_parallel(l.tp, l.pp);
      const int data = ps::get_data_parallel_rank();
      auto plain_model = model(l.pp, l.sharded), zero_model = model(l.pp, l.sharded);
      PipelineEngine plain(plain_model, options(0)), zero(zero_model, options(1));
      ASSERT_FALSE(plain.sharded());
      ASSERT_TRUE(zero.sharded());
      // The moments this replica holds: its 1/dp of the plain optimiser's.
      int64_t all = 0, mine = 0;
      for (const auto& m : plain.optimizer().exp_avg()) all += m.numel();
      for (const auto& m : zero.optimizer().exp_avg()) mine += m.numel();
      const int64_t stride = (all + l.dp - 1) / l.dp;
      EXPECT_EQ(mine, std::min(all, (data + 1) * stride) - std::min(all, data * stride));
      bool clipped = false;
      for (int step = 0; step < 4; ++step) {
        auto next = [&](int mb) { return inputs(step, data, mb); };
        const double a = plain.train_batch(next), b = zero.train_batch(next);
        EXPECT_NEAR(a, b, 1e-6) << "step " << step;
        EXPECT_EQ(plain.last_grad_norm(), zero.last_grad_norm()) << "step " << step;
        clipped = clipped || plain.last_grad_norm() > 0.5;
        expect_equal(plain.trainable_parameters(), zero.trainable_parameters(), "parameter");
      }
      EXPECT_TRUE(clipped) << "clipping never acted";
      // Gathered moments: every replica's call is collective; only the keeping one gets them.
      const bool keep = data == l.dp - 1;
      const auto full = zero.full_moments(keep);
      if (keep) {
        expect_equal(plain.optimizer().exp_avg(), full.exp_avg, "exp_avg");
        expect_equal(plain.optimizer().exp_avg_sq(), full.exp_avg_sq, "exp_avg_sq");
      } else {
        EXPECT_TRUE(full.exp_avg.empty());
      }
      // A plain engine's moments loaded into a fresh sharded one (and its weights copied):
      // the next steps are the plain engine's.
      auto resumed_model = model(l.pp, l.sharded);
      PipelineEngine resumed(resumed_model, options(1).broadcast_parameters(false));
      {
        torch::NoGradGuard no_grad;
        const auto& from = plain.trainable_parameters();
        const auto& to = resumed.trainable_parameters();
        for (size_t i = 0; i < from.size(); ++i) {
          to[i].detach().copy_(from[i]);
          resumed.load_moments(i, plain.optimizer().exp_avg()[i], plain.optimizer().exp_avg_sq()[i]);
        }
      }
      resumed.optimizer().set_step_count(plain.global_steps());
      for (int step = 4; step < 6; ++step) {
        auto next = [&](int mb) { return inputs(step, data, mb); };
        const double a = plain.train_batch(next), b = resumed.train_batch(next);
        EXPECT_NEAR(a, b, 1e-6) << "step " << step;
        EXPECT_EQ(plain.last_grad_norm(), resumed.last_grad_norm()) << "step " << step;
      }
      expect_equal(plain.trainable_parameters(), resumed.trainable_parameters(), "parameter after loading");
      // Moments of the wrong shape are refused, naming both shapes.
      EXPECT_THROW(resumed.load_moments(0, at::zeros({1, 2}), at::zeros({1, 2})), vorlen::ValueError);
    });
  }
}

// The shard layout on its own: for each (sizes, dp) the pieces of all replicas tile the
// flat space exactly once, in order, with shards of ceil(total / dp) (some empty when dp
// exceeds the elements); a group of one views the parameters' own storage.
TEST(Zero, ShardsTileTheFlatSpace) {
  const std::vector<std::vector<int64_t>> cases = {{21, 1, 5, 16, 2}, {0, 7, 0, 3}, {1}, {}};
  for (const auto& numels : cases) {
    int64_t total = 0;
    for (auto n : numels) total += n;
    for (int dp : {1, 2, 3, 5, 64}) {
      SCOPED_TRACE(vorlen::str_cat("total ", total, " dp ", dp));
      std::vector<int> covered(static_cast<size_t>(total), 0);
      int64_t flat = 0;  // where the next piece must start, over the replicas in order
      for (int r = 0; r < dp; ++r) {
        const int64_t stride = (total + dp - 1) / dp;
        int64_t in_shard = 0;
        for (const auto& p : ZeroShards::layout(numels, dp, r)) {
          ASSERT_LT(p.param, numels.size());
          EXPECT_GT(p.length, 0);
          EXPECT_LE(p.offset + p.length, numels[p.param]);
          int64_t start = p.offset;
          for (size_t i = 0; i < p.param; ++i) start += numels[i];
          EXPECT_EQ(start, flat);
          for (int64_t e = start; e < start + p.length; ++e) ++covered[static_cast<size_t>(e)];
          flat += p.length;
          in_shard += p.length;
        }
        EXPECT_EQ(in_shard, std::max<int64_t>(0, std::min(total, (r + 1) * stride) - std::min(total, r * stride)));
      }
      EXPECT_EQ(flat, total);
      for (int64_t e = 0; e < total; ++e) EXPECT_EQ(covered[static_cast<size_t>(e)], 1) << "element " << e;
    }
  }
  EXPECT_THROW(ZeroShards::layout({4}, 2, 2), vorlen::ValueError);

  auto group =
      std::make_shared<const vorlen::core::Group>(std::vector<int>{0}, 0, nullptr, std::chrono::milliseconds(1));
  std::vector<at::Tensor> params = {torch::zeros({7, 3}), torch::zeros({5}, torch::kDouble), torch::zeros({2})};
  ZeroShards whole(params, group, 64);
  ASSERT_EQ(whole.views().size(), 3u);
  // Grouped by dtype (float32 first, as the first parameter), each a whole parameter.
  const std::vector<size_t> order = {0, 2, 1};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(whole.pieces()[k].param, order[k]);
    EXPECT_EQ(whole.views()[k].data_ptr(), params[order[k]].data_ptr());
    EXPECT_EQ(whole.views()[k].numel(), params[order[k]].numel());
  }
  EXPECT_EQ(whole.numel(), 28);
  EXPECT_EQ(whole.shard_numel(), 28);
  EXPECT_THROW(ZeroShards({torch::zeros({3, 4}).t()}, group, 64), vorlen::ValueError);  // not contiguous
}

// The exchange itself on three ranks, parameters of three dtypes (each its own flat space)
// and rounds smaller than a shard: after each replica writes its rank into its shard, every
// replica holds, at every element, the number of the replica that owns it; the moments
// gathered on one replica are their owners' too.
TEST(Zero, GatherPutsEveryShardEverywhere) {
  for (const char* gather : {"all_reduce", "all_gather"}) {
    SCOPED_TRACE(gather);
    vorlen::testing::run_ranks(3, [gather] {
      ::setenv("VORLEN_ZERO_GATHER", gather, 1);
      ps::initialize_model_parallel(1, 1);
      const int r = ps::get_data_parallel_rank();
      std::vector<at::Tensor> params = {torch::full({5, 3}, -1.0), torch::full({4}, -1.0, torch::kDouble),
                                        torch::full({7}, -1.0, torch::kBFloat16), torch::full({1}, -1.0),
                                        torch::full({6}, -1.0, torch::kDouble)};
      ZeroShards z(params, ps::get_data_parallel_group(), 8);  // 8 bytes: rounds of 1 to 2 elements
      AdamW opt(z.views(), AdamWOptions{});
      {
        torch::NoGradGuard no_grad;
        for (size_t k = 0; k < z.views().size(); ++k) {
          z.views()[k].fill_(r);
          opt.exp_avg()[k].fill_(10 + r);
          opt.exp_avg_sq()[k].fill_(20 + r);
        }
      }
      z.all_gather_parameters();
      std::vector<at::Tensor> m, v;
      z.gather_moments(opt, r == 1, m, v);
      EXPECT_EQ(m.empty(), r != 1);
      // The owner of each element: its place in its dtype's flat space over the stride.
      std::map<at::ScalarType, int64_t> total, seen;
      for (const auto& p : params) total[p.scalar_type()] += p.numel();
      for (size_t i = 0; i < params.size(); ++i) {
        const auto dtype = params[i].scalar_type();
        const int64_t stride = (total[dtype] + 2) / 3;
        at::Tensor owner = (torch::arange(params[i].numel(), torch::kLong) + seen[dtype]).div(stride, "floor");
        seen[dtype] += params[i].numel();
        EXPECT_TRUE(params[i].reshape({-1}).to(torch::kLong).equal(owner))
            << "parameter " << i << ": " << params[i].reshape({-1});
        if (r == 1) {
          EXPECT_EQ(m[i].scalar_type(), dtype);
          EXPECT_TRUE(m[i].sizes().equals(params[i].sizes()));
          EXPECT_TRUE(m[i].reshape({-1}).to(torch::kLong).equal(owner + 10)) << "exp_avg " << i;
          EXPECT_TRUE(v[i].reshape({-1}).to(torch::kLong).equal(owner + 20)) << "exp_avg_sq " << i;
        }
      }
    });
  }
}

}  // namespace
