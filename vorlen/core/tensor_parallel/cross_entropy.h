// Cross entropy over logits whose vocabulary is split over the tensor-parallel group.
#pragma once

#include <ATen/core/Tensor.h>

#include "vorlen/core/group.h"

namespace vorlen::core::tensor_parallel {

/// logits (N, V/tp) of this rank's vocabulary slice, labels (N) full-vocabulary ids (-100
/// allowed: such rows give a finite value and no gradient through the target). Returns the
/// N per-row cross entropies over the whole vocabulary, float32, differentiable in the logits.
/// Steps: global row max (stability), the target's logit (held by one rank), the global sum
/// of exponentials; loss = log(sum) - target logit.
at::Tensor vocab_parallel_cross_entropy(const at::Tensor& logits, const at::Tensor& labels, GroupPtr group = nullptr);

}  // namespace vorlen::core::tensor_parallel
