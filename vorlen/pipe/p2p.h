// Point-to-point transfer of activation tuples and their gradients between neighbouring
// pipeline stages.
//
// A tuple travels as a fixed-size int64 header (micro-batch index, boundary, tensor count,
// and per tensor its dtype, requires-grad flag and shape) followed by one message per defined
// tensor, so the receiver needs no prior knowledge of the shapes: widths may change from one
// batch to the next. Gradients travel back only for the floating tensors that were sent with
// requires-grad set; their shapes are already known to both sides.
//
// Every message is addressed by (micro-batch, boundary, kind): the boundary is the model
// stage the tuple enters and its gradients leave. With several model chunks per rank two
// ranks exchange the tuples of several boundaries (and, with two ranks, in both directions),
// so no two messages in flight between a pair share a tag.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

#include "vorlen/core/group.h"
#include "vorlen/pipe/layer_spec.h"

namespace vorlen::pipe {

/// int64 entries of a tuple header; a tuple must fit (ValueError otherwise).
constexpr int kTupleHeaderLength = 128;
/// Boundaries are model stages in [0, kMaxBoundaries); micro-batch indices are told apart
/// modulo 2^19 (within one step).
constexpr int kMaxBoundaries = 1024;

/// True for the tensors of a tuple that take part in the backward transfer.
bool carries_grad(const at::Tensor& t);

/// Starts sending `tuple` to global rank `dst` of `group`. The returned transfers keep the
/// tensors alive; wait() them before they are dropped. Messages of different micro-batches
/// or boundaries use different tags, so receives may be posted ahead.
std::vector<core::PendingWork> send_tuple(const core::Group& group, const Activations& tuple, int dst,
                                          int64_t micro_batch, int boundary = 0);

/// A tuple receive whose header receive has been posted (ahead of the sender, so the header
/// arrives without a rendezvous round trip).
struct TupleRecv {
  at::Tensor header;
  core::PendingWork work;
  int src = -1;
  int64_t micro_batch = -1;
  int boundary = 0;
  bool valid() const { return work.valid(); }
};
TupleRecv post_tuple_recv(const core::Group& group, int src, int64_t micro_batch, int boundary = 0);
/// Waits for the header, then receives the tensors. Floating tensors sent with
/// requires-grad come back as leaves that require grad. Throws AssertionError when the
/// sender's micro-batch index or boundary is not the expected one (the schedules went out
/// of step).
Activations complete_tuple_recv(const core::Group& group, TupleRecv& pending);

/// Starts sending the gradients of the tensors of `tuple` that carry grad: `grads[i]` for
/// tuple[i], zeros where it is undefined.
std::vector<core::PendingWork> send_grads(const core::Group& group, const Activations& tuple,
                                          const std::vector<at::Tensor>& grads, int dst, int64_t micro_batch,
                                          int boundary = 0);

/// Posted receives of the gradients for the tensors of a sent tuple that carry grad.
struct GradRecv {
  std::vector<at::Tensor> grads;  // undefined for tensors that carry no grad
  std::vector<core::PendingWork> works;
  /// Waits for all gradients and returns them.
  std::vector<at::Tensor> wait();
};
/// Can be posted as soon as `tuple` is sent, long before the gradients exist.
GradRecv post_grads_recv(const core::Group& group, const Activations& tuple, int src, int64_t micro_batch,
                         int boundary = 0);

}  // namespace vorlen::pipe
