// Small helpers of the tensor-parallel core: exact division, vocabulary ranges, and the
// marking of parameters that are sharded over the tensor-parallel group.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <utility>

namespace vorlen::core::tensor_parallel {

/// numerator / denominator, which must divide exactly (throws ValueError naming `what`).
int64_t divide(int64_t numerator, int64_t denominator, const char* what = "size");

/// [first, last) vocabulary ids held by `rank` of `world_size` for a vocabulary of
/// global_vocab_size entries split into equal parts.
std::pair<int64_t, int64_t> vocab_range_from_global_vocab_size(int64_t global_vocab_size, int rank, int world_size);

/// Marks a parameter as sharded over the tensor-parallel group along `partition_dim`.
/// Parameters not marked are replicated on every rank of the group (norm weights, the
/// row-parallel bias); gradient-norm reductions count those once per group.
void set_tensor_model_parallel_attributes(const at::Tensor& param, bool is_parallel, int64_t partition_dim);
bool param_is_tensor_parallel(const at::Tensor& param);
/// Dimension along which a marked parameter is sharded, -1 when it is not.
int64_t param_partition_dim(const at::Tensor& param);

}  // namespace vorlen::core::tensor_parallel
