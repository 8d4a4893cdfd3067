// partition_balanced against an exhaustive oracle on small inputs, and at a million layers
// (the ctest entry pipe_partition_scale bounds that case's time: a partition quadratic in
// the layers would not finish within it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/pipe/partition.h"

namespace {

using vorlen::pipe::partition_balanced;
using vorlen::pipe::partition_balanced_linear;
using Cost = std::pair<int64_t, int64_t>;  // (largest stage weight, largest layer count)

Cost cost_of(const std::vector<int64_t>& w, const std::vector<int>& parts) {
  Cost c{0, 0};
  for (size_t s = 0; s + 1 < parts.size(); ++s) {
    int64_t sum = 0;
    for (int i = parts[s]; i < parts[s + 1]; ++i) sum += w[static_cast<size_t>(i)];
    c.first = std::max(c.first, sum);
    c.second = std::max<int64_t>(c.second, parts[s + 1] - parts[s]);
  }
  return c;
}

// Every way of cutting n layers into k non-empty stages: the lexicographically least cost.
Cost best_by_enumeration(const std::vector<int64_t>& w, int k) {
  const int n = static_cast<int>(w.size());
  Cost best{std::numeric_limits<int64_t>::max(), 0};
  std::vector<int> parts(static_cast<size_t>(k) + 1);
  parts[0] = 0;
  parts[static_cast<size_t>(k)] = n;
  // Cuts 1..k-1 as a combination of k - 1 of the n - 1 inner positions.
  std::vector<int> cut(static_cast<size_t>(k) - 1);
  for (int i = 0; i < k - 1; ++i) cut[static_cast<size_t>(i)] = i + 1;
  for (;;) {
    for (int i = 0; i < k - 1; ++i) parts[static_cast<size_t>(i) + 1] = cut[static_cast<size_t>(i)];
    best = std::min(best, cost_of(w, parts));
    int i = k - 2;
    while (i >= 0 && cut[static_cast<size_t>(i)] == n - (k - 1 - i)) --i;
    if (i < 0) break;
    ++cut[static_cast<size_t>(i)];
    for (int j = i + 1; j < k - 1; ++j) cut[static_cast<size_t>(j)] = cut[static_cast<size_t>(j) - 1] + 1;
  }
  return best;
}

// The quadratic dynamic programme partition_balanced used before (kept here as the reference
// for the exact cuts it made on the weights real models give).
std::vector<int> quadratic_partition(const std::vector<int64_t>& weights, int num_stages) {
  const int n = static_cast<int>(weights.size());
  std::vector<int64_t> prefix(static_cast<size_t>(n) + 1, 0);
  for (int i = 0; i < n; ++i)
    prefix[static_cast<size_t>(i) + 1] = prefix[static_cast<size_t>(i)] + weights[static_cast<size_t>(i)];
  constexpr int64_t kInf = std::numeric_limits<int64_t>::max();
  std::vector<std::vector<Cost>> best(static_cast<size_t>(num_stages) + 1,
                                      std::vector<Cost>(static_cast<size_t>(n) + 1, {kInf, 0}));
  std::vector<std::vector<int>> cut(static_cast<size_t>(num_stages) + 1,
                                    std::vector<int>(static_cast<size_t>(n) + 1, -1));
  best[0][0] = {0, 0};
  for (int s = 1; s <= num_stages; ++s)
    for (int i = s; i <= n - (num_stages - s); ++i)
      for (int j = s - 1; j < i; ++j) {
        const Cost& b = best[static_cast<size_t>(s) - 1][static_cast<size_t>(j)];
        if (b.first == kInf) continue;
        Cost c{std::max(b.first, prefix[static_cast<size_t>(i)] - prefix[static_cast<size_t>(j)]),
               std::max<int64_t>(b.second, i - j)};
        if (c <= best[static_cast<size_t>(s)][static_cast<size_t>(i)]) {
          best[static_cast<size_t>(s)][static_cast<size_t>(i)] = c;
          cut[static_cast<size_t>(s)][static_cast<size_t>(i)] = j;
        }
      }
  std::vector<int> parts(static_cast<size_t>(num_stages) + 1);
  parts[static_cast<size_t>(num_stages)] = n;
  for (int s = num_stages, i = n; s > 0; --s) {
    i = cut[static_cast<size_t>(s)][static_cast<size_t>(i)];
    parts[static_cast<size_t>(s) - 1] = i;
  }
  return parts;
}

bool valid(const std::vector<int>& parts, int n, int k) {
  if (static_cast<int>(parts.size()) != k + 1 || parts.front() != 0 || parts.back() != n) return false;
  for (size_t i = 1; i < parts.size(); ++i)
    if (parts[i] <= parts[i - 1]) return false;
  return true;
}

TEST(PartitionBalanced, MatchesExhaustiveSearch) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 600; ++trial) {
    const int n = 1 + static_cast<int>(rng() % 11);
    const int k = 1 + static_cast<int>(rng() % static_cast<uint64_t>(std::min(n, 5)));
    // Small ranges make ties (and zero weights) common; large ones make them rare.
    const uint64_t range = trial % 3 == 0 ? 3 : trial % 3 == 1 ? 10 : 1000;
    std::vector<int64_t> w(static_cast<size_t>(n));
    for (auto& x : w) x = static_cast<int64_t>(rng() % range);
    SCOPED_TRACE(::testing::PrintToString(w) + " into " + std::to_string(k));
    const Cost best = best_by_enumeration(w, k);
    // The large-input method: the optimum of both keys.
    const auto linear = partition_balanced_linear(w, k);
    ASSERT_TRUE(valid(linear, n, k)) << ::testing::PrintToString(linear);
    EXPECT_EQ(cost_of(w, linear), best) << ::testing::PrintToString(linear);
    EXPECT_EQ(partition_balanced_linear(w, k), linear) << "not deterministic";
    // The default at these sizes: the old programme's cuts, the optimal largest weight.
    const auto parts = partition_balanced(w, k);
    ASSERT_TRUE(valid(parts, n, k)) << ::testing::PrintToString(parts);
    EXPECT_EQ(parts, quadratic_partition(w, k));
    EXPECT_EQ(cost_of(w, parts).first, best.first) << ::testing::PrintToString(parts);
  }
}

// The weights of real layouts: an embedding of 0, L decoder layers (as attention and MLP
// halves, or whole), a head; every pipeline size up to 8. The cuts are the ones the
// quadratic programme made, so existing jobs keep their stages.
TEST(PartitionBalanced, SameCutsAsBeforeOnModelWeights) {
  struct Model {
    int64_t attention, mlp, head;
  };
  // (attention incl. S x Q scores, MLP, head) multiply-adds per token of a few shapes:
  // tiny preset, small preset, 7B at S 4096, a large vocabulary, a tied head.
  const Model models[] = {{4 * 64 * 64 + 64 * 64, 3 * 64 * 172, 64 * 256},
                          {4 * 512 * 512 + 256 * 512, 3 * 512 * 1376, 512 * 32000},
                          {4 * 4096 * 4096 + 4096 * 4096, 3 * 4096 * 11008, 4096 * 32000},
                          {4 * 2048 * 2048 + 1024 * 2048, 3 * 2048 * 5632, 2048 * 128256},
                          {100, 100, 100}};
  int compared = 0;
  for (const Model& m : models)
    for (int layers : {1, 2, 3, 7, 16, 22, 32})
      for (bool split : {true, false}) {
        std::vector<int64_t> w{0};
        for (int l = 0; l < layers; ++l) {
          if (split) {
            w.push_back(m.attention);
            w.push_back(m.mlp);
          } else {
            w.push_back(m.attention + m.mlp);
          }
        }
        w.push_back(m.head);
        for (int k = 1; k <= std::min<int>(8, static_cast<int>(w.size())); ++k) {
          SCOPED_TRACE(::testing::PrintToString(w) + " into " + std::to_string(k));
          EXPECT_EQ(partition_balanced(w, k), quadratic_partition(w, k));
          ++compared;
        }
      }
  EXPECT_GT(compared, 400);
}

// Past the programme's size the bisection method takes over with the same largest weight.
TEST(PartitionBalanced, LargeInputsKeepTheLargestWeight) {
  std::mt19937_64 rng(11);
  for (int n : {2100, 3000}) {
    std::vector<int64_t> w(static_cast<size_t>(n));
    for (auto& x : w) x = 1 + static_cast<int64_t>(rng() % 50);
    const auto parts = partition_balanced(w, 16);
    ASSERT_TRUE(valid(parts, n, 16));
    EXPECT_EQ(cost_of(w, parts).first, cost_of(w, quadratic_partition(w, 16)).first) << n;
  }
}

TEST(PartitionBalanced, LinearTiesMakeTheLaterStagesShortest) {
  // Equal layers: the cuts fall as late as the balance allows.
  EXPECT_EQ(partition_balanced_linear(std::vector<int64_t>(8, 1), 3), (std::vector<int>{0, 3, 6, 8}));
  EXPECT_EQ(partition_balanced_linear(std::vector<int64_t>(10, 0), 4), (std::vector<int>{0, 3, 6, 9, 10}));
}

TEST(PartitionBalanced, RefusesWeightsItCannotAdd) {
  const int64_t big = std::numeric_limits<int64_t>::max() / 2 + 1;
  try {
    partition_balanced({big, big}, 2);
    ADD_FAILURE() << "accepted weights whose sum overflows";
  } catch (const vorlen::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("add up to more than"), std::string::npos) << e.what();
  }
  EXPECT_THROW(partition_balanced({1, -1, 1}, 2), vorlen::ValueError);
  EXPECT_THROW(partition_balanced_linear({1, -1, 1}, 2), vorlen::ValueError);
  EXPECT_THROW(partition_balanced_linear({1, 1}, 3), vorlen::ValueError);
}

// A fused-layout model of 499,999 decoder layers: embedding (0), attention (3) and MLP (5)
// halves, head (8): 1,000,000 units whose weights add up to exactly 8 x 500,000, so the
// only balanced cut puts 62,500 layers (62,499 and the head on the last) in each stage.
TEST(PartitionScale, MillionLayersIntoEightStages) {
  std::vector<int64_t> w{0};
  for (int l = 0; l < 499999; ++l) {
    w.push_back(3);
    w.push_back(5);
  }
  w.push_back(8);
  ASSERT_EQ(w.size(), 1000000u);
  std::vector<int> expected{0};
  for (int s = 1; s < 8; ++s) expected.push_back(1 + 125000 * s);
  expected.push_back(1000000);
  EXPECT_EQ(partition_balanced(w, 8), expected);
  // And the same layers into 4096 stages, the largest pipeline the options allow.
  const auto parts = partition_balanced(w, 4096);
  EXPECT_TRUE(valid(parts, 1000000, 4096));
}

}  // namespace
