// The pipeline model's loss: the mean vocabulary-parallel cross entropy over the positions
// whose label is not -100.
#pragma once

#include <ATen/core/Tensor.h>

#include <vector>

namespace vorlen::model::llama {

/// shift = (logits [..., V/tp], labels [...]) of the last stage; `labels` (the engine's own
/// label argument) is accepted and not used. Returns a scalar:
///   sum_j losses_j [label_j != -100] / max(count(label != -100), 1).
at::Tensor ParallelCrossEntropy(const std::vector<at::Tensor>& shift, const at::Tensor& labels = {});

}  // namespace vorlen::model::llama
