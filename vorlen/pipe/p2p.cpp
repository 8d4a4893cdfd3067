/*
 * Sends activation tuples from one rank to another and their gradients back, as non-blocking
 * messages. A fixed-size header describes the tuple; the receiver posts its receive early, and
 * complete_tuple_recv then allocates the tensors from it and receives their data. Gradients travel
 * without a header: both sides walk their own copy of the tuple with the same tests, so the
 * messages agree in number and order. The returned work objects have to be waited on by the
 * caller.
 */
#include "vorlen/pipe/p2p.h"

#include <torch/torch.h>

#include "vorlen/common/errors.h"

namespace vorlen::pipe {
namespace {

constexpr int64_t kMagic = 0x766f726c656e;  // "vorlen"
enum Kind { kHeader = 0, kTensor = 1, kGrad = 2 };

// Tags are distinct per micro-batch (within a step), boundary and kind of message: 19 bits of
// micro-batch, 10 of boundary, 2 of kind, so every tag is a non-negative int.
int tag_of(int64_t micro_batch, int boundary, Kind kind) {
  if (boundary < 0 || boundary >= kMaxBoundaries)
    throw ValueError(str_cat("pipeline boundary ", boundary, " outside [0, ", kMaxBoundaries, ")"));
  // Micro-batches 2^19 = 524288 apart share a tag; the header carries the full number, which the
  // receiver compares.
  const int64_t mb = micro_batch % (int64_t{1} << 19);
  return static_cast<int>((mb * kMaxBoundaries + boundary) * 4 + kind);
}

at::Tensor wire_form(const at::Tensor& t) { return t.is_contiguous() ? t : t.contiguous(); }

}  // namespace

// Decides on both sides which tensors have a gradient message. The header carries its result and
// complete_tuple_recv restores requires_grad from it, so the received tuple passes the test at the
// same positions.
bool carries_grad(const at::Tensor& t) {
  return t.defined() && at::isFloatingType(t.scalar_type()) && t.requires_grad();
}

std::vector<core::PendingWork> send_tuple(const core::Group& group, const Activations& tuple, int dst,
                                          int64_t micro_batch, int boundary) {
  const int header_tag = tag_of(micro_batch, boundary, kHeader), tensor_tag = tag_of(micro_batch, boundary, kTensor);
  // The length is fixed because the receiver posts its buffer before it knows the tuple; unused
  // entries stay zero.
  at::Tensor header = at::zeros({kTupleHeaderLength}, at::kLong);
  int64_t* h = header.data_ptr<int64_t>();
  int pos = 0;
  // The whole header is written before the first isend, so a tuple that does not fit throws with
  // nothing sent.
  auto put = [&](int64_t v) {
    if (pos >= kTupleHeaderLength)
      throw ValueError(str_cat("activation tuple of ", tuple.size(), " tensors does not fit a header of ",
                               kTupleHeaderLength, " entries"));
    h[pos++] = v;
  };
  put(kMagic);
  put(micro_batch);
  put(boundary);
  put(static_cast<int64_t>(tuple.size()));
  for (const auto& t : tuple) {
    if (!t.defined()) {
      // An undefined tensor takes this single entry and keeps its position in the tuple.
      put(-1);
      continue;
    }
    if (!t.device().is_cpu())
      throw ValueError(str_cat("activation on device ", t.device(), ": only CPU tensors travel"));
    put(static_cast<int64_t>(t.scalar_type()));
    put(carries_grad(t) ? 1 : 0);
    // A defined tensor takes 3 entries plus one per dimension: a 4 x 8 one writes its dtype, its
    // gradient flag, 2, 4, 8.
    put(t.dim());
    for (int64_t d : t.sizes()) put(d);
  }
  std::vector<core::PendingWork> works;
  works.push_back(group.isend(header, dst, header_tag));
  // The tensors share one tag, so their order is what pairs them with the receives in
  // complete_tuple_recv, which skips undefined and empty ones by the same test.
  for (const auto& t : tuple)
    if (t.defined() && t.numel() > 0) works.push_back(group.isend(wire_form(t.detach()), dst, tensor_tag));
  return works;
}

// Only the header can be received ahead of time, since the tensor buffers need the shapes it
// brings.
TupleRecv post_tuple_recv(const core::Group& group, int src, int64_t micro_batch, int boundary) {
  TupleRecv r;
  r.header = at::empty({kTupleHeaderLength}, at::kLong);
  r.src = src;
  r.micro_batch = micro_batch;
  r.boundary = boundary;
  r.work = group.irecv(r.header, src, tag_of(micro_batch, boundary, kHeader));
  return r;
}

Activations complete_tuple_recv(const core::Group& group, TupleRecv& pending) {
  if (!pending.valid()) throw AssertionError("tuple receive completed twice or never posted");
  pending.work.wait();
  pending.work = core::PendingWork();
  const int src = pending.src;
  const int64_t micro_batch = pending.micro_batch;
  const int64_t* h = pending.header.data_ptr<int64_t>();
  int pos = 0;
  auto get = [&]() -> int64_t {
    // Bounds every read, so a wrong count or rank in the header ends in an error instead of a read
    // past the buffer.
    if (pos >= kTupleHeaderLength) throw FormatError("malformed activation tuple header");
    return h[pos++];
  };
  if (get() != kMagic) throw FormatError(str_cat("activation tuple header from rank ", src, " has a bad marker"));
  const int boundary = pending.boundary;
  const int64_t mb = get();
  const int64_t got_boundary = get();
  if (mb != micro_batch || got_boundary != boundary)
    throw AssertionError(str_cat("pipeline stages out of step: expected micro-batch ", micro_batch, " into stage ",
                                 boundary, " from rank ", src, ", got micro-batch ", mb, " into stage ", got_boundary));
  const int64_t n = get();
  Activations tuple;
  std::vector<bool> grad_flags;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t dtype = get();
    if (dtype < 0) {
      tuple.emplace_back();
      grad_flags.push_back(false);
      continue;
    }
    const bool requires_grad = get() != 0;
    const int64_t ndim = get();
    std::vector<int64_t> shape;
    for (int64_t d = 0; d < ndim; ++d) shape.push_back(get());
    tuple.push_back(at::empty(shape, at::TensorOptions().dtype(static_cast<at::ScalarType>(dtype))));
    grad_flags.push_back(requires_grad);
  }
  std::vector<core::PendingWork> works;
  for (auto& t : tuple)
    if (t.defined() && t.numel() > 0) works.push_back(group.irecv(t, src, tag_of(micro_batch, boundary, kTensor)));
  for (auto& w : works) w.wait();
  // Marked once the data has arrived: the tensors become autograd leaves, so a backward pass on
  // this side stops at them and leaves the gradients to send back.
  for (size_t i = 0; i < tuple.size(); ++i)
    if (grad_flags[i]) tuple[i].requires_grad_(true);
  return tuple;
}

std::vector<core::PendingWork> send_grads(const core::Group& group, const Activations& tuple,
                                          const std::vector<at::Tensor>& grads, int dst, int64_t micro_batch,
                                          int boundary) {
  const int tag = tag_of(micro_batch, boundary, kGrad);
  std::vector<core::PendingWork> works;
  for (size_t i = 0; i < tuple.size(); ++i) {
    if (!carries_grad(tuple[i]) || tuple[i].numel() == 0) continue;
    // The peer has posted a receive for this position, so a missing gradient is sent as zeros
    // rather than left out.
    at::Tensor g = i < grads.size() && grads[i].defined() ? wire_form(grads[i])
                                                          : at::zeros_like(tuple[i], at::MemoryFormat::Contiguous);
    // The peer sized its buffer from the activation, so the gradient must match it in shape and
    // dtype.
    if (g.sizes() != tuple[i].sizes() || g.scalar_type() != tuple[i].scalar_type())
      throw AssertionError(str_cat("gradient of activation ", i, " has shape ", g.sizes(), " (", g.scalar_type(),
                                   "), the activation ", tuple[i].sizes(), " (", tuple[i].scalar_type(), ")"));
    works.push_back(group.isend(g, dst, tag));
  }
  return works;
}

GradRecv post_grads_recv(const core::Group& group, const Activations& tuple, int src, int64_t micro_batch,
                         int boundary) {
  const int tag = tag_of(micro_batch, boundary, kGrad);
  GradRecv r;
  r.grads.resize(tuple.size());
  for (size_t i = 0; i < tuple.size(); ++i) {
    // Such positions stay undefined in grads, which keeps its indices aligned with the tuple.
    if (!carries_grad(tuple[i])) continue;
    r.grads[i] = at::empty(tuple[i].sizes(),
                           tuple[i].options().requires_grad(false).memory_format(at::MemoryFormat::Contiguous));
    // An empty tensor gets its buffer but no message, matching the skip in send_grads.
    if (tuple[i].numel() > 0) r.works.push_back(group.irecv(r.grads[i], src, tag));
  }
  return r;
}

// The buffers hold gradients only after the waits. They are moved out, so a second call returns an
// empty list.
std::vector<at::Tensor> GradRecv::wait() {
  for (auto& w : works) w.wait();
  works.clear();
  return std::move(grads);
}

}  // namespace vorlen::pipe
