// Autograd communication over the tensor-parallel group, in conjugate pairs:
//   copy_to     forward: identity         backward: all-reduce
//   reduce_from forward: all-reduce       backward: identity
//   scatter_to  forward: split last dim   backward: all-gather last dim
//   gather_from forward: all-gather last  backward: split last dim
// Each takes an explicit group and defaults to this rank's tensor-parallel group. On a group
// of one rank every mapping is the identity.
#pragma once

#include <ATen/core/Tensor.h>

#include "vorlen/core/group.h"

namespace vorlen::core::tensor_parallel {

at::Tensor copy_to_tensor_model_parallel_region(const at::Tensor& input, GroupPtr group = nullptr);
at::Tensor reduce_from_tensor_model_parallel_region(const at::Tensor& input, GroupPtr group = nullptr);
at::Tensor scatter_to_tensor_model_parallel_region(const at::Tensor& input, GroupPtr group = nullptr);
at::Tensor gather_from_tensor_model_parallel_region(const at::Tensor& input, GroupPtr group = nullptr);

// Raw collectives (no autograd), size-1 groups short-cut.
at::Tensor all_reduce(const at::Tensor& input, const Group& group);
/// This rank's piece of the last dimension, contiguous.
at::Tensor split_along_last_dim(const at::Tensor& input, const Group& group);
at::Tensor gather_along_last_dim(const at::Tensor& input, const Group& group);

}  // namespace vorlen::core::tensor_parallel
