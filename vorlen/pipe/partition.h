// Cutting a list of layers into consecutive pipeline stages: stage s holds layers
// [parts[s], parts[s + 1]) of the boundaries returned here.
#pragma once

#include <cstdint>
#include <vector>

namespace vorlen::pipe {

/// Stage boundaries for `weights` (one per layer) over num_stages stages: num_stages + 1
/// increasing entries from 0 to weights.size(), every stage holding at least one layer and the
/// largest stage weight as small as possible; second, a small largest layer count (weightless
/// layers spread evenly); ties resolved the same way on every rank. Up to stages x layers^2 =
/// 2^26 (every real model) by an exact dynamic programme, whose cuts are those vorlen has
/// always made; beyond, by partition_balanced_linear. Throws ValueError when there are fewer
/// layers than stages, a weight is negative or the weights add up past int64.
std::vector<int> partition_balanced(const std::vector<int64_t>& weights, int num_stages);
/// The same largest stage weight, then the smallest largest layer count, in
/// O(n + stages log n log(total weight)) (a million layers take milliseconds): bisection on
/// the largest weight and on the largest count, each checked greedily on prefix sums. Of the
/// partitions that reach both, the one whose later stages are the shortest.
std::vector<int> partition_balanced_linear(const std::vector<int64_t>& weights, int num_stages);
/// Layer counts as even as possible; the first stages take the remainder.
std::vector<int> partition_uniform(int num_layers, int num_stages);
/// Checks explicit boundaries; throws ValueError naming them when they are unusable.
void validate_partition(const std::vector<int>& parts, int num_layers, int num_stages);

}  // namespace vorlen::pipe
