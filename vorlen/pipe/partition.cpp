#include "vorlen/pipe/partition.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "vorlen/common/errors.h"

namespace vorlen::pipe {

namespace {

std::string join(const std::vector<int>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// Whether the layers fit in at most `stages` stages when no stage may weigh more than
// `max_weight` or hold more than `max_layers` layers. Greedy, each stage taking as many
// layers as it can, gives the fewest stages; every count between that and n is then possible
// too (a stage of several layers splits in two). Each stage's end is a binary search in the
// prefix sums, and the count stops past `stages`: O(stages log n).
bool fits(const std::vector<int64_t>& prefix, int64_t max_weight, int64_t max_layers, int64_t stages) {
  const int64_t n = static_cast<int64_t>(prefix.size()) - 1, total = prefix[n];
  int64_t used = 0;
  for (int64_t begin = 0; begin < n; ++used) {
    if (used == stages) return false;
    const int64_t limit = max_weight >= total - prefix[begin] ? total : prefix[begin] + max_weight;
    const int64_t by_weight = std::upper_bound(prefix.begin() + begin + 1, prefix.end(), limit) - prefix.begin() - 1;
    const int64_t end = std::min(by_weight, begin + max_layers);
    if (end <= begin) return false;  // one layer alone is over the limit
    begin = end;
  }
  return true;
}

std::vector<int64_t> checked_prefix(const std::vector<int64_t>& weights, int num_stages, int64_t* heaviest_out) {
  if (num_stages < 1) throw ValueError(str_cat("num_stages must be at least 1, got ", num_stages));
  if (weights.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    throw ValueError(str_cat("cannot partition ", weights.size(), " layers: at most ", std::numeric_limits<int>::max(),
                             " are supported"));
  const int64_t n = static_cast<int64_t>(weights.size());
  if (n < num_stages)
    throw ValueError(str_cat("cannot split ", n, " layers into ", num_stages,
                             " pipeline stages: every stage needs at least one layer"));
  std::vector<int64_t> prefix(static_cast<size_t>(n) + 1, 0);
  int64_t heaviest = 0;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t w = weights[static_cast<size_t>(i)];
    if (w < 0) throw ValueError(str_cat("layer ", i, " has negative weight ", w));
    if (__builtin_add_overflow(prefix[i], w, &prefix[i + 1]))
      throw ValueError(str_cat("the layer weights add up to more than ", std::numeric_limits<int64_t>::max()));
    heaviest = std::max(heaviest, w);
  }
  *heaviest_out = heaviest;
  return prefix;
}

// The least x in [lo, hi] for which `holds` is true, for a `holds` that stays true once it is
// (hi itself must hold).
template <class Pred>
int64_t least_in(int64_t lo, int64_t hi, Pred holds) {
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (holds(mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// The cuts of the bisection method: O(n + stages log n log(total weight)).
std::vector<int> linear_cuts(const std::vector<int64_t>& prefix, int64_t heaviest, int num_stages) {
  const int64_t n = static_cast<int64_t>(prefix.size()) - 1;
  // The smallest largest stage weight: the least W the layers fit in num_stages stages of,
  // by bisection between the heaviest layer and the total.
  const int64_t max_weight = least_in(heaviest, prefix[n], [&](int64_t w) { return fits(prefix, w, n, num_stages); });
  // Among those, the smallest largest layer count (weightless layers spread evenly).
  const int64_t max_layers = least_in((n + num_stages - 1) / num_stages, n,
                                      [&](int64_t k) { return fits(prefix, max_weight, k, num_stages); });

  // fewest[j]: the fewest stages the first j layers fit in within both limits. first[j]: the
  // earliest start of a stage ending at j. Both are non-decreasing in j.
  std::vector<int64_t> first(static_cast<size_t>(n) + 1, 0), fewest(static_cast<size_t>(n) + 1, 0);
  for (int64_t j = 1, start = 0; j <= n; ++j) {
    while (prefix[j] - prefix[start] > max_weight || j - start > max_layers) ++start;
    first[j] = start;
    fewest[j] = 1 + fewest[start];
  }
  // From the back, each stage as short as it can be while the layers before it still fit in
  // the stages left (ties go to later cuts, as in partition_uniform the first stages take
  // the remainder). The layers [0, i) always fit in s stages exactly: fewest[i] <= s <= i.
  std::vector<int> parts(static_cast<size_t>(num_stages) + 1, 0);
  parts[num_stages] = static_cast<int>(n);
  int64_t i = n, last_fit = n;  // last_fit: the largest j with fewest[j] <= s - 1
  for (int s = num_stages; s > 1; --s) {
    while (fewest[last_fit] > s - 1) --last_fit;
    const int64_t j = std::min(i - 1, last_fit);
    if (j < first[i] || j < s - 1) throw std::logic_error("partition_balanced: no cut within the limits");
    parts[s - 1] = static_cast<int>(j);
    i = j;
  }
  if (first[i] != 0) throw std::logic_error("partition_balanced: the first stage exceeds the limits");
  return parts;
}

// The exact dynamic programme over (stages, layers), O(stages n^2): best[s][i] is the
// smallest (largest stage weight, largest layer count) of the first i layers in s stages,
// ties going to the later cut. Kept for the sizes it is quick at, so that the cuts of
// existing jobs stay as they were.
std::vector<int> dp_cuts(const std::vector<int64_t>& prefix, int num_stages) {
  const int n = static_cast<int>(prefix.size()) - 1;
  constexpr int64_t kInf = std::numeric_limits<int64_t>::max();
  using Cost = std::pair<int64_t, int>;
  std::vector<std::vector<Cost>> best(num_stages + 1, std::vector<Cost>(n + 1, {kInf, 0}));
  std::vector<std::vector<int>> cut(num_stages + 1, std::vector<int>(n + 1, -1));
  best[0][0] = {0, 0};
  for (int s = 1; s <= num_stages; ++s)
    for (int i = s; i <= n - (num_stages - s); ++i)
      for (int j = s - 1; j < i; ++j) {
        if (best[s - 1][j].first == kInf) continue;
        Cost c{std::max(best[s - 1][j].first, prefix[i] - prefix[j]), std::max(best[s - 1][j].second, i - j)};
        if (c <= best[s][i]) {  // ties: the later cut, like partition_uniform
          best[s][i] = c;
          cut[s][i] = j;
        }
      }
  std::vector<int> parts(num_stages + 1);
  parts[num_stages] = n;
  for (int s = num_stages, i = n; s > 0; --s) {
    i = cut[s][i];
    parts[s - 1] = i;
  }
  return parts;
}

// Above this many steps of the dynamic programme (stages x layers^2), the bisection method:
// about 0.1 s, past any real model (a pipeline of 64 stages over 1,024 units).
constexpr double kMaxDpSteps = double(1 << 26);

}  // namespace

std::vector<int> partition_uniform(int num_layers, int num_stages) {
  if (num_stages < 1) throw ValueError(str_cat("num_stages must be at least 1, got ", num_stages));
  if (num_layers < num_stages)
    throw ValueError(str_cat("cannot split ", num_layers, " layers into ", num_stages,
                             " pipeline stages: every stage needs at least one layer"));
  std::vector<int> parts{0};
  const int base = num_layers / num_stages, extra = num_layers % num_stages;
  for (int s = 0; s < num_stages; ++s) parts.push_back(parts.back() + base + (s < extra ? 1 : 0));
  return parts;
}

// The weights' prefix sums, checked: at least one layer per stage, no negative weight, no
// overflow. `heaviest` gets the largest weight.
std::vector<int> partition_balanced(const std::vector<int64_t>& weights, int num_stages) {
  int64_t heaviest = 0;
  const auto prefix = checked_prefix(weights, num_stages, &heaviest);
  const double n = static_cast<double>(weights.size());
  if (num_stages * n * n <= kMaxDpSteps) return dp_cuts(prefix, num_stages);
  return linear_cuts(prefix, heaviest, num_stages);
}

std::vector<int> partition_balanced_linear(const std::vector<int64_t>& weights, int num_stages) {
  int64_t heaviest = 0;
  const auto prefix = checked_prefix(weights, num_stages, &heaviest);
  return linear_cuts(prefix, heaviest, num_stages);
}

void validate_partition(const std::vector<int>& parts, int num_layers, int num_stages) {
  bool ok = static_cast<int>(parts.size()) == num_stages + 1 && parts.front() == 0 && parts.back() == num_layers;
  for (size_t i = 1; ok && i < parts.size(); ++i) ok = parts[i] > parts[i - 1];
  if (!ok)
    throw ValueError(str_cat("invalid pipeline partition ", join(parts), ": expected ", num_stages + 1,
                             " strictly increasing boundaries from 0 to ", num_layers,
                             " (one non-empty stage each for ", num_stages, " stages over ", num_layers, " layers)"));
}

}  // namespace vorlen::pipe
