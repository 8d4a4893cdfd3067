// Splitting a fused projection's output (q|k|v, gate|up) without narrow's backward cost.
#pragma once

#include <ATen/core/Tensor.h>

#include <vector>

namespace vorlen::model::llama {

/// Pieces of x along `dim` with the given sizes (views in the forward pass). The backward
/// pass writes the pieces' gradients into one tensor with a single concatenation, where
/// narrow's backward allocates a zero tensor of x's full size for each piece and adds them.
/// The pieces must not be modified in place.
std::vector<at::Tensor> split_with_sizes_fused_grad(const at::Tensor& x, const std::vector<int64_t>& sizes,
                                                    int64_t dim);

}  // namespace vorlen::model::llama
