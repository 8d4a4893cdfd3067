/*
 * Runs collectives and point-to-point transfers among a set of global ranks over a c10d process
 * group, or through shared memory where the backend offers it for the request. Callers pass global
 * ranks; they become indices in the member list before a back end sees them, while errors go back
 * to global ranks. Collectives block until done, whereas isend and irecv return a PendingWork
 * holding what wait() needs to finish the transfer or report it. Back-end failures are caught
 * where they surface and pass, still in flight, to raise_comm_error. All members must issue the
 * same collectives in the same order, including those inside the flag and string helpers.
 */
#include "vorlen/core/group.h"

#include <algorithm>
#include <cstring>
#include <regex>

#include "vorlen/common/errors.h"
#include "vorlen/core/group_backend.h"
#include "vorlen/core/rendezvous.h"
#include "vorlen/core/shm_allreduce.h"
#include "vorlen/core/shm_p2p.h"

namespace vorlen::core {

// What a transfer needs once isend or irecv has returned. They set either shm or work, never both,
// and wait() picks its path by that.
struct PendingWork::Impl {
  c10::intrusive_ptr<C10dWork> work;
  std::chrono::milliseconds timeout;
  at::Tensor staging;                    // keeps a converted buffer alive until the transfer is done
  at::Tensor target;                     // where a converted receive is copied back to
  std::shared_ptr<ShmP2P::Request> shm;  // a transfer through shared memory instead
  // For the error: who, what, with whom.
  std::shared_ptr<const Group::Backend> backend;
  std::vector<int> members;
  // Both are global ranks, like the entries of members.
  int self = 0, peer = -1;
  std::string operation;
};

void PendingWork::wait() {
  if (!impl_) return;
  // Emptying impl_ first makes wait() one-shot: a second call returns at once, even when the first
  // one threw.
  auto impl = std::move(impl_);
  if (impl->shm) {
    try {
      impl->backend->p2p->wait(impl->shm);
    } catch (...) {
      raise_comm_error(*impl->backend, impl->members, impl->self, impl->operation, impl->peer, impl->timeout);
    }
    return;
  }
  if (impl->work) {
    try {
      impl->work->wait(impl->timeout);
    } catch (...) {
      raise_comm_error(*impl->backend, impl->members, impl->self, impl->operation, impl->peer, impl->timeout);
    }
  }
  if (impl->target.defined()) impl->target.copy_(impl->staging);
}

namespace {

// Gloo prefixes its messages with "[source/file.cc:123] "; only the text is for users.
std::string clean(const std::string& text) {
  // A bracket is removed only when it holds no blanks and ends in a source suffix, a colon and
  // digits, so text such as "[rank 3]" stays.
  static const std::regex location(R"(\[[^\]\s]*\.(cc|cpp|h|hpp):\d+\]\s*)");
  std::string s = std::regex_replace(text, location, "");
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return s;
}

// Used for exceptions from which only a message is read here. The match ignores case, so both
// "Timed out" and "connectTimeout" count.
bool says_timeout(const std::string& text) {
  static const std::regex timeout(R"(timed out|timeout)", std::regex::icase);
  return std::regex_search(text, timeout);
}

}  // namespace

// Call it only inside a catch block: the bare throw re-raises the current exception so that the
// handlers can sort it by type, and with none in flight it would end the process. The c10::Error
// handler must stay ahead of the std::exception one, its base class, or it would never be chosen.
void raise_comm_error(const Group::Backend& backend, const std::vector<int>& members, int self,
                      const std::string& operation, int peer, std::chrono::milliseconds timeout) {
  PeerMonitor::Failure f;
  f.peer = peer;
  try {
    throw;
  } catch (const CommError&) {
    throw;
  } catch (const std::invalid_argument&) {
    throw;  // the caller's mistake (a bad tensor or rank), not the network's
  } catch (const ShmPeerError& e) {
    // The shared-memory error carries an index in the group; members turns it into a global rank,
    // which replaces the peer the caller passed.
    f.peer = members.at(e.member);
    f.timed_out = e.timed_out;
    f.detail = e.what();
  } catch (const c10::Error& e) {
    // The cause is the short text for users and is also what the timeout test reads; the detail
    // keeps the full message.
    f.cause = clean(e.what_without_backtrace());
    f.detail = e.what();
    f.timed_out = says_timeout(f.cause);
  } catch (const std::exception& e) {
    f.cause = clean(e.what());
    f.detail = e.what();
    f.timed_out = says_timeout(f.cause);
  }
  if (backend.peers) throw backend.peers->error(backend.name, members, operation, f, timeout);
  // Without a monitor the message is built here, for example "barrier in the data group timed out:
  // " and then the cause. A peer of -1 gives an empty list of peers.
  throw CommError(
      str_cat(operation, " in the ", backend.name, " group ", f.timed_out ? "timed out" : "failed", ": ", f.cause),
      backend.name, operation, peer >= 0 ? std::vector<int>{peer} : std::vector<int>{}, f.timed_out);
}

// A group of one may come without a backend, because its collectives return before touching it.
// The rank lookup reads ranks_, which the initialiser list has already filled, and throws when
// this process is not a member.
Group::Group(std::vector<int> ranks, int global_rank, std::shared_ptr<Backend> backend,
             std::chrono::milliseconds timeout)
    : ranks_(std::move(ranks)), backend_(std::move(backend)), timeout_(timeout) {
  rank_ = group_rank(global_rank);
  if (size() > 1 && !backend_) throw ValueError("a group of several ranks needs a backend");
}

// With ranks 4, 5, 6, 7, global rank 6 gives index 2.
int Group::group_rank(int global_rank) const {
  auto it = std::find(ranks_.begin(), ranks_.end(), global_rank);
  if (it == ranks_.end()) throw ValueError(str_cat("rank ", global_rank, " is not in the group"));
  return static_cast<int>(it - ranks_.begin());
}

namespace {

// Throws instead of making a dense copy; all_gather, which returns new tensors, calls contiguous()
// on its input itself.
void require_contiguous(const at::Tensor& t, const char* op) {
  if (!t.is_contiguous())
    throw ValueError(str_cat(op, ": tensor must be contiguous (sizes ", t.sizes(), ", strides ", t.strides(), ")"));
}

// Gloo reduces and moves only the classic dtypes; bfloat16 and bool travel as float / uint8.
bool needs_staging(const at::Tensor& t) { return t.scalar_type() == at::kBFloat16 || t.scalar_type() == at::kBool; }
// Meaningful only after needs_staging said yes: every dtype other than bool is answered with
// float.
at::ScalarType staging_type(const at::Tensor& t) { return t.scalar_type() == at::kBool ? at::kByte : at::kFloat; }
// Point-to-point messages move bytes: bfloat16 and bool travel as same-width integers viewing
// the tensor's own storage (half the bytes of staging bfloat16 through float32, no copy).
at::Tensor wire_view(const at::Tensor& t) {
  if (t.scalar_type() == at::kBFloat16) return t.view(at::kShort);
  if (t.scalar_type() == at::kBool) return t.view(at::kByte);
  return t;
}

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

// Valid only in a catch block, as raise_comm_error rethrows from there. A peer of -1 means that no
// particular rank is known to be at fault.
void Group::fail(const std::string& operation, int peer) const {
  raise_comm_error(*backend_, ranks_, ranks_[rank_], operation, peer, timeout_);
}

void Group::all_reduce(at::Tensor& tensor, ReduceOp op) const { reduce(tensor, op, "all_reduce"); }

// The operation name only feeds error messages, so a failed barrier is reported as a barrier.
void Group::reduce(at::Tensor& tensor, ReduceOp op, const char* operation) const {
  if (size() == 1) return;
  require_contiguous(tensor, operation);
  // Without staging the buffer shares the tensor's storage and the result lands in place; with
  // staging it is a converted copy that must be copied back at the end. Two true flags, for
  // instance, sum to 2 as uint8 and copy back as true.
  std::vector<at::Tensor> buf{needs_staging(tensor) ? tensor.to(staging_type(tensor)) : tensor};
  try {
    // Asked about the staged buffer, so a bfloat16 tensor is judged as float here. Each member
    // decides alone, so all must pass matching tensors and the same op to end up on the same path.
    if (backend_->shm && ShmAllReduce::supports(buf[0], op)) {
      backend_->shm->all_reduce(buf[0], op);
    } else {
      c10d::AllreduceOptions opts;
      opts.reduceOp = to_c10d(op);
      wait(backend_->pg->allreduce(buf, opts), timeout_);
    }
  } catch (...) {
    fail(operation, -1);
  }
  if (needs_staging(tensor)) tensor.copy_(buf[0]);
}

void Group::broadcast(at::Tensor& tensor, int src_global_rank) const {
  if (size() == 1) return;
  require_contiguous(tensor, "broadcast");
  std::vector<at::Tensor> buf{needs_staging(tensor) ? tensor.to(staging_type(tensor)) : tensor};
  c10d::BroadcastOptions opts;
  // The back end wants an index in the group. The lookup stays outside the try, so a source that
  // is not a member reaches the caller as a plain ValueError.
  opts.rootRank = group_rank(src_global_rank);
  try {
    wait(backend_->pg->broadcast(buf, opts), timeout_);
  } catch (...) {
    // Only the root's failure is certain to be the root; others may have lost anyone.
    fail("broadcast", -1);
  }
  if (needs_staging(tensor)) tensor.copy_(buf[0]);
}

void Group::all_reduce_bf16(at::Tensor& tensor) const {
  if (tensor.scalar_type() != at::kBFloat16)
    throw ValueError(str_cat("all_reduce_bf16 takes a bfloat16 tensor, got ", tensor.scalar_type()));
  if (size() == 1) return;
  require_contiguous(tensor, "all_reduce");
  // Here the bfloat16 tensor itself is offered to shared memory, with no staging through float.
  if (backend_->shm && ShmAllReduce::supports(tensor, ReduceOp::SUM)) {
    try {
      backend_->shm->all_reduce(tensor, ReduceOp::SUM);
    } catch (...) {
      fail("all_reduce", -1);
    }
    return;
  }
  // Gloo sums no bfloat16: gather the raw bytes, then sum in float32 in group order.
  std::vector<std::vector<at::Tensor>> out(1);
  // Flattening comes first because a tensor without dimensions cannot be viewed as a dtype of
  // another width. A 2 by 3 tensor becomes 6 elements, then 12 bytes.
  at::Tensor bytes = tensor.view({-1}).view(at::kByte);
  for (int i = 0; i < size(); ++i) out[0].push_back(at::empty_like(bytes));
  std::vector<at::Tensor> inputs{bytes};
  try {
    wait(backend_->pg->allgather(out, inputs), timeout_);
  } catch (...) {
    fail("all_reduce", -1);
  }
  // Float addition depends on order, so every member starts from member 0's values, not its own,
  // and adds the rest by index. All members' copies are held at once: four members need four times
  // the tensor's bytes.
  at::Tensor sum = out[0][0].view(at::kBFloat16).to(at::kFloat);
  for (int i = 1; i < size(); ++i) sum.add_(out[0][static_cast<size_t>(i)].view(at::kBFloat16));
  // This copy does the single rounding to bfloat16, and the flat view writes through to the
  // caller's tensor.
  tensor.view({-1}).copy_(sum);
}

std::vector<at::Tensor> Group::all_gather(const at::Tensor& tensor) const {
  // The one result shares storage with the argument here, while larger groups return fresh
  // tensors.
  if (size() == 1) return {tensor};
  at::Tensor in = tensor.contiguous();
  if (needs_staging(in)) in = in.to(staging_type(in));
  std::vector<std::vector<at::Tensor>> out(1);
  // Receive buffers copy this member's shape and dtype, so all members must pass tensors of equal
  // shape.
  for (int i = 0; i < size(); ++i) out[0].push_back(at::empty_like(in));
  std::vector<at::Tensor> inputs{in};
  try {
    wait(backend_->pg->allgather(out, inputs), timeout_);
  } catch (...) {
    fail("all_gather", -1);
  }
  // Tests the caller's tensor, because the input may already have been converted.
  if (needs_staging(tensor))
    for (auto& t : out[0]) t = t.to(tensor.scalar_type());
  return out[0];
}

void Group::barrier() const {
  if (size() == 1) return;
  // A tiny all-reduce is a barrier that honours our timeout on every backend.
  at::Tensor t = at::zeros({1}, at::kFloat);
  reduce(t, ReduceOp::SUM, "barrier");
}

// On the process-group path the wire view shares the tensor's storage, so the caller must leave
// the tensor unchanged until wait() returns. Errors at the start are thrown here, later ones by
// wait().
PendingWork Group::isend(const at::Tensor& tensor, int dst_global_rank, int tag) const {
  require_contiguous(tensor, "send");
  auto impl = std::make_shared<PendingWork::Impl>();
  impl->timeout = timeout_;
  impl->staging = wire_view(tensor);
  std::vector<at::Tensor> buf{impl->staging};
  const int dst = group_rank(dst_global_rank);
  // Shared ownership keeps the backend alive for wait() even if the Group is gone by then.
  impl->backend = backend_;
  impl->members = ranks_;
  impl->self = ranks_[rank_];
  impl->peer = dst_global_rank;
  impl->operation = str_cat("send to rank ", dst_global_rank);
  try {
    if (backend_->p2p && backend_->p2p->connects(dst)) {
      // wait() does not use the view on the shared-memory path, which is given the original
      // tensor.
      impl->staging = at::Tensor();
      impl->shm = backend_->p2p->isend(tensor, dst, tag);  // any dtype: the bytes travel
      return PendingWork(impl);
    }
    impl->work = backend_->pg->send(buf, dst, tag);
  } catch (...) {
    fail(impl->operation, dst_global_rank);
  }
  return PendingWork(impl);
}

// On the process-group path bytes arrive through a view of the tensor's own storage, so nothing is
// copied back, and the contents are not settled until wait() returns.
PendingWork Group::irecv(at::Tensor& tensor, int src_global_rank, int tag) const {
  require_contiguous(tensor, "recv");
  auto impl = std::make_shared<PendingWork::Impl>();
  impl->timeout = timeout_;
  impl->staging = wire_view(tensor);
  std::vector<at::Tensor> buf{impl->staging};
  const int src = group_rank(src_global_rank);
  impl->backend = backend_;
  impl->members = ranks_;
  impl->self = ranks_[rank_];
  impl->peer = src_global_rank;
  impl->operation = str_cat("recv from rank ", src_global_rank);
  try {
    if (backend_->p2p && backend_->p2p->connects(src)) {
      impl->staging = impl->target = at::Tensor();
      impl->shm = backend_->p2p->irecv(tensor, src, tag);
      return PendingWork(impl);
    }
    impl->work = backend_->pg->recv(buf, src, tag);
  } catch (...) {
    fail(impl->operation, src_global_rank);
  }
  return PendingWork(impl);
}

void Group::send(const at::Tensor& tensor, int dst_global_rank, int tag) const {
  isend(tensor, dst_global_rank, tag).wait();
}

void Group::recv(at::Tensor& tensor, int src_global_rank, int tag) const { irecv(tensor, src_global_rank, tag).wait(); }

// The minimum over flags 1, 1, 0 is 0, so all three members get false. A member whose own answer
// is false must still call it, or the others wait for it.
bool Group::all_true(bool ok) const {
  at::Tensor flag = at::full({1}, ok ? 1 : 0, at::kLong);
  all_reduce(flag, ReduceOp::MIN);
  return flag.item<int64_t>() == 1;
}

std::vector<std::string> Group::all_gather_strings(const std::string& mine) const {
  // Every member sends a buffer of the longest string's size: its own length, then its bytes.
  at::Tensor len = at::full({1}, static_cast<int64_t>(mine.size()), at::kLong);
  all_reduce(len, ReduceOp::MAX);
  // Gathering needs equal sizes. For "ab" and "abcde" the maximum is 5, so both send 13 bytes, and
  // the first holds length 2, the two letters and three zeros. The stored length keeps the padding
  // out of the result and lets strings contain zero bytes.
  at::Tensor buf = at::zeros({len.item<int64_t>() + 8}, at::kByte);
  const int64_t size = static_cast<int64_t>(mine.size());
  std::memcpy(buf.data_ptr<uint8_t>(), &size, 8);
  if (!mine.empty()) std::memcpy(buf.data_ptr<uint8_t>() + 8, mine.data(), mine.size());
  std::vector<std::string> out;
  for (const auto& t : all_gather(buf)) {
    int64_t k = 0;
    std::memcpy(&k, t.data_ptr<uint8_t>(), 8);
    out.emplace_back(reinterpret_cast<const char*>(t.data_ptr<uint8_t>()) + 8, static_cast<size_t>(k));
  }
  return out;
}

// The length travels first so that the others can size their buffers; what they pass as the string
// is ignored.
std::string Group::broadcast_string(const std::string& s, int src_global_rank) const {
  const bool source = ranks_[rank_] == src_global_rank;
  at::Tensor len = at::full({1}, static_cast<int64_t>(source ? s.size() : 0), at::kLong);
  broadcast(len, src_global_rank);
  at::Tensor buf = at::zeros({len.item<int64_t>()}, at::kByte);
  if (source && !s.empty()) std::memcpy(buf.data_ptr<uint8_t>(), s.data(), s.size());
  // All members hold the same length by now, so for an empty string they all skip this second
  // broadcast together.
  if (buf.numel() > 0) broadcast(buf, src_global_rank);
  return std::string(reinterpret_cast<const char*>(buf.data_ptr<uint8_t>()), static_cast<size_t>(buf.numel()));
}

}  // namespace vorlen::core
