#include "vorlen/core/group.h"

#include <algorithm>

#include "vorlen/common/errors.h"
#include "vorlen/core/group_backend.h"
#include "vorlen/core/shm_allreduce.h"

namespace vorlen::core {

struct PendingWork::Impl {
  c10::intrusive_ptr<C10dWork> work;
  std::chrono::milliseconds timeout;
  at::Tensor staging;  // keeps a converted buffer alive until the transfer is done
  at::Tensor target;   // where a converted receive is copied back to
};

void PendingWork::wait() {
  if (!impl_) return;
  if (impl_->work) impl_->work->wait(impl_->timeout);
  if (impl_->target.defined()) impl_->target.copy_(impl_->staging);
  impl_.reset();
}

Group::Group(std::vector<int> ranks, int global_rank, std::shared_ptr<Backend> backend,
             std::chrono::milliseconds timeout)
    : ranks_(std::move(ranks)), backend_(std::move(backend)), timeout_(timeout) {
  rank_ = group_rank(global_rank);
  if (size() > 1 && !backend_) throw ValueError("a group of several ranks needs a backend");
}

int Group::group_rank(int global_rank) const {
  auto it = std::find(ranks_.begin(), ranks_.end(), global_rank);
  if (it == ranks_.end()) throw ValueError(str_cat("rank ", global_rank, " is not in the group"));
  return static_cast<int>(it - ranks_.begin());
}

namespace {

void require_contiguous(const at::Tensor& t, const char* op) {
  if (!t.is_contiguous())
    throw ValueError(str_cat(op, ": tensor must be contiguous (sizes ", t.sizes(), ", strides ", t.strides(), ")"));
}

// Gloo reduces and moves only the classic dtypes; bfloat16 and bool travel as float / uint8.
bool needs_staging(const at::Tensor& t) { return t.scalar_type() == at::kBFloat16 || t.scalar_type() == at::kBool; }
at::ScalarType staging_type(const at::Tensor& t) { return t.scalar_type() == at::kBool ? at::kByte : at::kFloat; }

c10d::ReduceOp to_c10d(ReduceOp op) {
  switch (op) {
    case ReduceOp::SUM:
      return c10d::ReduceOp::SUM;
    case ReduceOp::MAX:
      return c10d::ReduceOp::MAX;
    case ReduceOp::MIN:
      return c10d::ReduceOp::MIN;
  }
  return c10d::ReduceOp::SUM;
}

void wait(const c10::intrusive_ptr<C10dWork>& work, std::chrono::milliseconds timeout) { work->wait(timeout); }

}  // namespace

void Group::all_reduce(at::Tensor& tensor, ReduceOp op) const {
  if (size() == 1) return;
  require_contiguous(tensor, "all_reduce");
  std::vector<at::Tensor> buf{needs_staging(tensor) ? tensor.to(staging_type(tensor)) : tensor};
  if (backend_->shm && ShmAllReduce::supports(buf[0], op)) {
    backend_->shm->all_reduce(buf[0], op);
  } else {
    c10d::AllreduceOptions opts;
    opts.reduceOp = to_c10d(op);
    wait(backend_->pg->allreduce(buf, opts), timeout_);
  }
  if (needs_staging(tensor)) tensor.copy_(buf[0]);
}

void Group::broadcast(at::Tensor& tensor, int src_global_rank) const {
  if (size() == 1) return;
  require_contiguous(tensor, "broadcast");
  std::vector<at::Tensor> buf{needs_staging(tensor) ? tensor.to(staging_type(tensor)) : tensor};
  c10d::BroadcastOptions opts;
  opts.rootRank = group_rank(src_global_rank);
  wait(backend_->pg->broadcast(buf, opts), timeout_);
  if (needs_staging(tensor)) tensor.copy_(buf[0]);
}

std::vector<at::Tensor> Group::all_gather(const at::Tensor& tensor) const {
  if (size() == 1) return {tensor};
  at::Tensor in = tensor.contiguous();
  if (needs_staging(in)) in = in.to(staging_type(in));
  std::vector<std::vector<at::Tensor>> out(1);
  for (int i = 0; i < size(); ++i) out[0].push_back(at::empty_like(in));
  std::vector<at::Tensor> inputs{in};
  wait(backend_->pg->allgather(out, inputs), timeout_);
  if (needs_staging(tensor))
    for (auto& t : out[0]) t = t.to(tensor.scalar_type());
  return out[0];
}

void Group::barrier() const {
  if (size() == 1) return;
  // A tiny all-reduce is a barrier that honours our timeout on every backend.
  at::Tensor t = at::zeros({1}, at::kFloat);
  all_reduce(t);
}

PendingWork Group::isend(const at::Tensor& tensor, int dst_global_rank, int tag) const {
  require_contiguous(tensor, "send");
  auto impl = std::make_shared<PendingWork::Impl>();
  impl->timeout = timeout_;
  impl->staging = needs_staging(tensor) ? tensor.to(staging_type(tensor)) : tensor;
  std::vector<at::Tensor> buf{impl->staging};
  impl->work = backend_->pg->send(buf, group_rank(dst_global_rank), tag);
  return PendingWork(impl);
}

PendingWork Group::irecv(at::Tensor& tensor, int src_global_rank, int tag) const {
  require_contiguous(tensor, "recv");
  auto impl = std::make_shared<PendingWork::Impl>();
  impl->timeout = timeout_;
  if (needs_staging(tensor)) {
    impl->staging = at::empty(tensor.sizes(), tensor.options().dtype(staging_type(tensor)));
    impl->target = tensor;
  } else {
    impl->staging = tensor;
  }
  std::vector<at::Tensor> buf{impl->staging};
  impl->work = backend_->pg->recv(buf, group_rank(src_global_rank), tag);
  return PendingWork(impl);
}

void Group::send(const at::Tensor& tensor, int dst_global_rank, int tag) const {
  isend(tensor, dst_global_rank, tag).wait();
}

void Group::recv(at::Tensor& tensor, int src_global_rank, int tag) const { irecv(tensor, src_global_rank, tag).wait(); }

}  // namespace vorlen::core
