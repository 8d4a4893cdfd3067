// Point-to-point transfer of activation tuples and their gradients between neighbouring
// pipeline stages.
//
// A tuple travels as a fixed-size int64 header (micro-batch index, tensor count, and per
// tensor its dtype, requires-grad flag and shape) followed by one message per defined
// tensor, so the receiver needs no prior knowledge of the shapes: widths may change from one
// batch to the next. Gradients travel back only for the floating tensors that were sent with
// requires-grad set; their shapes are already known to both sides.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

#include "vorlen/core/group.h"
#include "vorlen/pipe/layer_spec.h"

namespace vorlen::pipe {

/// int64 entries of a tuple header; a tuple must fit (ValueError otherwise).
constexpr int kTupleHeaderLength = 128;

/// Starts sending `tuple` to global rank `dst` of `group`. The returned transfers keep the
/// tensors alive; wait() them before they are dropped.
std::vector<core::PendingWork> send_tuple(const core::Group& group, const Activations& tuple,
                                          int dst, int64_t micro_batch);

/// Receives a tuple sent by send_tuple from global rank `src`. Floating tensors sent with
/// requires-grad come back as leaves that require grad. Throws AssertionError when the
/// sender's micro-batch index is not `micro_batch` (the schedules went out of step).
Activations recv_tuple(const core::Group& group, int src, int64_t micro_batch);

/// True for the tensors of a tuple that take part in the backward transfer.
bool carries_grad(const at::Tensor& t);

/// Starts sending the gradients of the tensors of `tuple` that carry grad (received or
/// sent as such): `grads[i]` for tuple[i], zeros where it is undefined.
std::vector<core::PendingWork> send_grads(const core::Group& group, const Activations& tuple,
                                          const std::vector<at::Tensor>& grads, int dst);

/// Receives the gradients for the tensors of `tuple` that carry grad; the other entries of the
/// result are undefined.
std::vector<at::Tensor> recv_grads(const core::Group& group, const Activations& tuple, int src);

}  // namespace vorlen::pipe
