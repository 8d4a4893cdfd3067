#include "vorlen/model/llama/loss/cross_entropy.h"

#include <torch/torch.h>

#include "vorlen/core/tensor_parallel/cross_entropy.h"
#include "vorlen/model/llama/activation_tuple.h"

namespace vorlen::model::llama {

at::Tensor ParallelCrossEntropy(const std::vector<at::Tensor>& shift, const at::Tensor&) {
  auto [logits, labels] = unpack_pair(shift, "ParallelCrossEntropy");
  // reshape, not view: the end stage's labels are a column slice (the marker dropped), which
  // no view can flatten once the micro-batch has more than one row.
  at::Tensor shift_logits = logits.reshape({-1, logits.size(-1)}).contiguous();
  at::Tensor shift_labels = labels.reshape({-1});
  at::Tensor labels_mask = shift_labels != kIgnoreIndex;
  at::Tensor losses = core::tensor_parallel::vocab_parallel_cross_entropy(shift_logits, shift_labels).view({-1});
  at::Tensor numerator = (losses * labels_mask.to(losses.scalar_type())).sum();
  // max(count, 1): 1 only when no label counts.
  return numerator / labels_mask.sum().clamp_min(1);
}

}  // namespace vorlen::model::llama
