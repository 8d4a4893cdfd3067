// Cutting a list of layers into consecutive pipeline stages: stage s holds layers
// [parts[s], parts[s + 1]) of the boundaries returned here.
#pragma once

#include <cstdint>
#include <vector>

namespace vorlen::pipe {

/// Stage boundaries for `weights` (one per layer) over num_stages stages: num_stages + 1
/// increasing entries from 0 to weights.size(), every stage holding at least one layer, the
/// largest stage weight as small as possible (among those, the largest layer count; ties
/// resolved the same way on every rank). Throws ValueError when there are fewer layers than
/// stages.
std::vector<int> partition_balanced(const std::vector<int64_t>& weights, int num_stages);
/// Layer counts as even as possible; the first stages take the remainder.
std::vector<int> partition_uniform(int num_layers, int num_stages);
/// Checks explicit boundaries; throws ValueError naming them when they are unusable.
void validate_partition(const std::vector<int>& parts, int num_layers, int num_stages);

}  // namespace vorlen::pipe
