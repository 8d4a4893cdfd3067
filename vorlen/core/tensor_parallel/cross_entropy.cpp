/*
 * Computes per-row cross entropy when each rank holds only its own slice of the vocabulary
 * columns. The entry point checks shapes and hands over to a custom autograd function, whose
 * forward combines three per-row vectors over the group: the maximum, the target logit and the sum
 * of exponentials. Backward needs no communication, because forward saves the local softmax and
 * the target position. All ranks of the group must make the call together, with the same rows.
 */
#include "vorlen/core/tensor_parallel/cross_entropy.h"

#include <torch/torch.h>

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/tensor_parallel/utils.h"

namespace vorlen::core::tensor_parallel {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

struct VocabParallelCrossEntropy : torch::autograd::Function<VocabParallelCrossEntropy> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& logits_in, const at::Tensor& labels,
                            GroupPtr group) {
    const int tp = group->size();
    at::Tensor logits = logits_in.to(at::kFloat).contiguous();
    const int64_t v_local = logits.size(1);

    // 1. Row max over the whole vocabulary, subtracted for stability.
    at::Tensor row_max = std::get<0>(logits.max(-1)).contiguous();
    if (tp > 1) group->all_reduce(row_max, ReduceOp::MAX);
    // This has to stay out of place: when the input is already contiguous float32, `logits` still
    // shares the caller's storage.
    logits = logits - row_max.unsqueeze(-1);

    // 2. The target's logit: held by the rank whose slice contains the label.
    auto [start, end] = vocab_range_from_global_vocab_size(v_local * tp, group->rank(), tp);
    at::Tensor not_here = (labels < start).logical_or_(labels >= end);
    // With V = 8 and tp = 2, rank 1 owns [4, 8): label 5 becomes column 1, while label 2 is masked
    // and points at column 0 just to keep the gather in bounds.
    at::Tensor local_target = (labels - start).masked_fill_(not_here, 0);
    at::Tensor predicted = logits.gather(1, local_target.unsqueeze(1)).squeeze(1);
    predicted = predicted.masked_fill(not_here, 0.0).contiguous();
    if (tp > 1) group->all_reduce(predicted);

    // 3. Sum of exponentials over the whole vocabulary.
    at::Tensor exp_logits = logits.exp_();
    at::Tensor sum_exp = exp_logits.sum(-1).contiguous();
    if (tp > 1) group->all_reduce(sum_exp);

    at::Tensor loss = sum_exp.log() - predicted;
    // Softmax kept for the backward pass.
    exp_logits.div_(sum_exp.unsqueeze(-1));
    ctx->save_for_backward({exp_logits, not_here, local_target});
    ctx->saved_data["dtype"] = static_cast<int64_t>(logits_in.scalar_type());
    return loss;
  }

  static variable_list backward(AutogradContext* ctx, variable_list grad) {
    auto saved = ctx->get_saved_variables();
    at::Tensor softmax = saved[0], not_here = saved[1], local_target = saved[2];
    // d loss / d logits = softmax - one_hot(target), for the rank that holds the target.
    at::Tensor g = softmax.clone();
    // Rows whose target lies on another rank add zero at column 0, which leaves their softmax term
    // unchanged.
    at::Tensor hit = (~not_here).to(at::kFloat);
    g.scatter_add_(1, local_target.unsqueeze(1), -hit.unsqueeze(1));
    g.mul_(grad[0].to(at::kFloat).unsqueeze(-1));
    auto dtype = static_cast<at::ScalarType>(ctx->saved_data["dtype"].toInt());
    // One entry per forward argument; labels and group get no gradient.
    return {g.to(dtype), at::Tensor(), at::Tensor()};
  }
};

}  // namespace

at::Tensor vocab_parallel_cross_entropy(const at::Tensor& logits, const at::Tensor& labels, GroupPtr group) {
  if (!group) group = parallel_state::get_tensor_model_parallel_group();
  if (logits.dim() != 2 || labels.dim() != 1 || logits.size(0) != labels.size(0))
    throw ValueError(str_cat("vocab_parallel_cross_entropy: logits (N, V/tp) and labels (N) expected, got ",
                             logits.sizes(), " and ", labels.sizes()));
  return VocabParallelCrossEntropy::apply(logits, labels.to(at::kLong), group);
}

}  // namespace vorlen::core::tensor_parallel
