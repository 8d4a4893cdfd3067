/*
 * Checks the mapping from a global rank to its place in the model, data and pipeline dimensions,
 * and the groups built from that mapping. Except for the single-process defaults, each test hands
 * a lambda to run_ranks, and every rank of the job runs that same body. The layout is state behind
 * the ps functions: initialize_model_parallel replaces it, and later getters and groups answer for
 * the new one. Collectives need every member of a group to make the matching call, so ranks must
 * keep the same order of calls, and branches on rank must not leave a member waiting.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <unistd.h>

#include "tests/support/multirank.h"
#include "vorlen/core/parallel_state.h"

namespace ps = vorlen::core::parallel_state;
using vorlen::testing::run_ranks;

// No initialize call comes first: the getters must still answer, and a reduction over a group of
// one must leave the tensor as it was.
TEST(ParallelState, SingleProcessDefaults) {
  EXPECT_EQ(ps::get_tensor_model_parallel_world_size(), 1);
  EXPECT_EQ(ps::get_tensor_model_parallel_rank(), 0);
  EXPECT_EQ(ps::get_pipeline_model_parallel_world_size(), 1);
  EXPECT_EQ(ps::get_data_parallel_world_size(), 1);
  EXPECT_EQ(ps::get_tensor_model_parallel_src_rank(), 0);
  auto t = torch::ones({3});
  ps::get_tensor_model_parallel_group()->all_reduce(t);
  EXPECT_TRUE(t.equal(torch::ones({3})));
  EXPECT_EQ(ps::current_device().type(), c10::kCPU);
}

// rank = (pipe * dp + data) * tp + model, checked for every rank of an 8-rank job and for
// each layout the job can take; groups are rebuilt in one process between layouts.
TEST(ParallelState, RankLayoutAndGroups) {
  run_ranks(8, [] {
    const int rank = ps::get_rank();
    struct Layout {
      int tp, pp;
    };
    for (Layout l : {Layout{2, 2}, Layout{4, 1}, Layout{1, 4}, Layout{2, 4}, Layout{1, 1}}) {
      ps::initialize_model_parallel(l.tp, l.pp);
      const int dp = 8 / (l.tp * l.pp);
      // Inverts the rank formula. Rank 5 with tp 2 and pp 2 has dp 2, so model = 1, data = (5 / 2)
      // % 2 = 0 and pipe = 5 / 4 = 1; back again, (1 * 2 + 0) * 2 + 1 = 5.
      const int model = rank % l.tp, data = (rank / l.tp) % dp, pipe = rank / (l.tp * dp);
      EXPECT_EQ(ps::get_tensor_model_parallel_rank(), model);
      EXPECT_EQ(ps::get_data_parallel_rank(), data);
      EXPECT_EQ(ps::get_pipeline_model_parallel_rank(), pipe);
      EXPECT_EQ(ps::get_data_parallel_world_size(), dp);
      EXPECT_EQ(ps::get_tensor_model_parallel_src_rank(), rank - model);
      EXPECT_EQ(ps::global_rank_of(pipe, data, model), rank);

      // Each group sums its members' global ranks.
      auto sum_of = [&](const vorlen::core::GroupPtr& g) {
        // The sums reach at most 0 + 1 + ... + 7 = 28, which float holds exactly, so they can be
        // compared for equality.
        auto t = torch::full({2}, static_cast<float>(rank));
        g->all_reduce(t);
        int expected = 0;
        for (int r : g->ranks()) expected += r;
        EXPECT_EQ(t[0].item<float>(), expected);
        EXPECT_EQ(t[1].item<float>(), expected);
      };
      auto tpg = ps::get_tensor_model_parallel_group();
      ASSERT_EQ(tpg->size(), l.tp);
      for (int m = 0; m < l.tp; ++m) EXPECT_EQ(tpg->ranks()[m], rank - model + m);
      sum_of(tpg);
      auto dpg = ps::get_data_parallel_group();
      ASSERT_EQ(dpg->size(), dp);
      // Data neighbours lie tp apart: with tp 2 and pp 2, rank 5 shares its group with rank 7.
      for (int d = 0; d < dp; ++d) EXPECT_EQ(dpg->ranks()[d], ps::global_rank_of(pipe, d, model));
      sum_of(dpg);
      auto ppg = ps::get_pipeline_model_parallel_group();
      ASSERT_EQ(ppg->size(), l.pp);
      sum_of(ppg);
      // The stages form a ring, so the last one's next is stage 0. Adding pp - 1 instead of
      // subtracting 1 keeps the left side of % from going negative at stage 0.
      EXPECT_EQ(ps::get_pipeline_model_parallel_next_rank(), ps::global_rank_of((pipe + 1) % l.pp, data, model));
      EXPECT_EQ(ps::get_pipeline_model_parallel_prev_rank(), ps::global_rank_of((pipe + l.pp - 1) % l.pp, data, model));
    }
    // Eight ranks cannot be divided into model groups of three.
    EXPECT_THROW(ps::initialize_model_parallel(3, 1), std::invalid_argument);
  });
}

TEST(ParallelState, CollectivesAndTransfers) {
  run_ranks(2, [] {
    ps::initialize_model_parallel(2, 1);
    auto g = ps::get_tensor_model_parallel_group();
    const int rank = ps::get_rank();
    // broadcast, bf16 all-reduce (staged through float), max, all_gather, send/recv
    auto bc = torch::full({4}, rank == 1 ? 7.0 : 0.0);
    g->broadcast(bc, 1);
    EXPECT_TRUE(bc.equal(torch::full({4}, 7.0)));
    // 1.5 + 2.5 = 4, and all three values are exact in bfloat16.
    auto h = torch::full({3}, 1.5 + rank, torch::kBFloat16);
    g->all_reduce(h);
    EXPECT_EQ(h.scalar_type(), torch::kBFloat16);
    EXPECT_EQ(h[0].item<float>(), 4.0f);
    // The ranks contribute {0, 0} and {1, -1}, so each rank supplies the maximum of one element.
    auto m = torch::tensor({static_cast<float>(rank), -static_cast<float>(rank)});
    g->all_reduce(m, vorlen::core::ReduceOp::MAX);
    EXPECT_TRUE(m.equal(torch::tensor({1.0f, 0.0f})));
    auto parts = g->all_gather(torch::full({2, 1}, rank * 10, torch::kLong));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1][0][0].item<int64_t>(), 10);
    auto x = torch::arange(6, torch::kFloat).view({2, 3});
    if (rank == 0) {
      // Both sends start before either wait, because the receiver asks for tag 4 first; waiting on
      // tag 3 in between could stall both ranks.
      auto a = g->isend(x, 1, 3);
      auto x2 = x * 2;
      auto b = g->isend(x2, 1, 4);
      a.wait();
      b.wait();
    } else {
      auto y = torch::empty({2, 3}), z = torch::empty({2, 3});
      g->recv(z, 0, 4);  // later tag first
      g->recv(y, 0, 3);
      EXPECT_TRUE(y.equal(x));
      EXPECT_TRUE(z.equal(x * 2));
    }
    // The transpose of a 4x4 tensor is not contiguous. Both ranks pass one, so both throw and
    // neither waits for the other.
    auto nc = torch::ones({4, 4}).t();
    EXPECT_THROW(g->all_reduce(nc), std::invalid_argument);
  });
}

// A rank that leaves makes the survivor's next collective throw instead of hanging.
TEST(ParallelState, DeadPeerSurfacesAsError) {
  vorlen::testing::RankOptions o;
  o.collective_timeout_s = 10;
  run_ranks(
      2,
      [] {
        auto g = ps::get_world_group();
        // Makes sure both ranks have taken part in the group before rank 1 leaves.
        g->barrier();
        if (ps::get_rank() == 1) _exit(0);
        auto start = std::chrono::steady_clock::now();
        auto t = torch::ones({1024});
        // Repeats the reduction because the loss need not show in the first call; the first throw
        // ends the loop.
        EXPECT_ANY_THROW({
          for (int i = 0; i < 100; ++i) g->all_reduce(t);
        });
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        // Leaves without returning from the lambda, so the exit status has to carry any failed
        // expectation.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      o);
}

// Ranks on one host reduce through shared memory: tensors larger than one slot (several
// chunks), every supported dtype and operation, identical results on every rank.
TEST(ParallelState, SharedMemoryAllReduceMatchesExpected) {
  run_ranks(3, [] {
    auto g = ps::get_world_group();
    const int rank = ps::get_rank();
    const int64_t n = 3 * 1000 * 1000 + 7;  // 12 MB of float: two chunks and a remainder
    // Values stay exact: arange ends below 2^24, and the three ranks sum to 3v + (0 + 1 + 2), at
    // most 3000.
    auto x = torch::arange(n, torch::kFloat).remainder_(1000) + rank;
    g->all_reduce(x);
    auto expected = (torch::arange(n, torch::kFloat).remainder_(1000) * 3 + 3);
    EXPECT_TRUE(x.equal(expected));
    auto d = torch::full({5}, 0.5 * (rank + 1), torch::kDouble);
    g->all_reduce(d, vorlen::core::ReduceOp::MAX);
    EXPECT_TRUE(d.equal(torch::full({5}, 1.5, torch::kDouble)));
    auto l = torch::full({4}, static_cast<int64_t>(10 - rank), torch::kLong);
    g->all_reduce(l, vorlen::core::ReduceOp::MIN);
    EXPECT_TRUE(l.equal(torch::full({4}, int64_t{8}, torch::kLong)));
    auto empty = torch::empty({0});
    g->all_reduce(empty);
    // Every rank holds the same bits of a non-exact sum.
    auto r = torch::randn({100000}, torch::TensorOptions().dtype(torch::kFloat)) * (rank + 1);
    g->all_reduce(r);
    // The broadcast overwrites the copy with rank 0's result, so equality on each rank ties all
    // results together.
    auto copy = r.clone();
    g->broadcast(copy, 0);
    EXPECT_TRUE(copy.equal(r));
  });
}

// The embedding group: with pp > 1, the first and last stage of each (data, model) pair, first
// stage first; absent on middle stages and at pp 1.
TEST(ParallelState, EmbeddingGroupJoinsFirstAndLastStage) {
  run_ranks(8, [] {
    const int rank = ps::get_rank();
    struct Layout {
      int tp, pp;
    };
    for (Layout l : {Layout{2, 2}, Layout{1, 4}, Layout{2, 4}, Layout{1, 8}, Layout{2, 1}}) {
      ps::initialize_model_parallel(l.tp, l.pp);
      const int pipe = ps::get_pipeline_model_parallel_rank(), data = ps::get_data_parallel_rank(),
                model = ps::get_tensor_model_parallel_rank();
      const auto group = ps::get_embedding_group();
      // Middle stages skip the reduction below without blocking anyone, since they are not
      // members.
      if (l.pp == 1 || (pipe != 0 && pipe != l.pp - 1)) {
        EXPECT_EQ(group, nullptr) << "tp " << l.tp << " pp " << l.pp << " rank " << rank;
        continue;
      }
      ASSERT_NE(group, nullptr) << "tp " << l.tp << " pp " << l.pp << " rank " << rank;
      // With tp 2 and pp 2, rank 5 (data 0, model 1) expects {1, 5}, and the reduction gives 6.
      EXPECT_EQ(group->ranks(),
                (std::vector<int>{ps::global_rank_of(0, data, model), ps::global_rank_of(l.pp - 1, data, model)}));
      auto t = torch::full({1}, static_cast<float>(rank));
      group->all_reduce(t);
      EXPECT_EQ(t.item<float>(), group->ranks()[0] + group->ranks()[1]);
    }
  });
}
