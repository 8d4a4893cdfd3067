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

std::vector<int> partition_balanced(const std::vector<int64_t>& weights, int num_stages) {
  const int n = static_cast<int>(weights.size());
  if (num_stages < 1) throw ValueError(str_cat("num_stages must be at least 1, got ", num_stages));
  if (n < num_stages)
    throw ValueError(str_cat("cannot split ", n, " layers into ", num_stages,
                             " pipeline stages: every stage needs at least one layer"));
  std::vector<int64_t> prefix(n + 1, 0);
  for (int i = 0; i < n; ++i) {
    if (weights[i] < 0) throw ValueError(str_cat("layer ", i, " has negative weight ", weights[i]));
    prefix[i + 1] = prefix[i] + weights[i];
  }
  // best[s][i]: smallest possible largest stage weight when the first i layers form s stages.
  // Secondary key: the smallest largest layer count, so weightless layers spread evenly.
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

void validate_partition(const std::vector<int>& parts, int num_layers, int num_stages) {
  bool ok = static_cast<int>(parts.size()) == num_stages + 1 && parts.front() == 0 && parts.back() == num_layers;
  for (size_t i = 1; ok && i < parts.size(); ++i) ok = parts[i] > parts[i - 1];
  if (!ok)
    throw ValueError(str_cat("invalid pipeline partition ", join(parts), ": expected ", num_stages + 1,
                             " strictly increasing boundaries from 0 to ", num_layers,
                             " (one non-empty stage each for ", num_stages, " stages over ", num_layers, " layers)"));
}

}  // namespace vorlen::pipe
