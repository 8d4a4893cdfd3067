// A communication group: a set of global ranks with collectives and point-to-point transfers
// over one c10d Gloo process group. Groups of size 1 short-cut every collective.
#pragma once

#include <ATen/core/Tensor.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vorlen::core {

enum class ReduceOp { SUM, MAX, MIN };

/// An outstanding asynchronous transfer; wait() blocks until it is done (or throws CommError
/// on error or timeout).
class PendingWork {
 public:
  struct Impl;
  PendingWork() = default;
  explicit PendingWork(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  void wait();
  bool valid() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<Impl> impl_;
};

/// Members are global ranks in ascending order; rank() is this process's index among them.
/// A collective or transfer that fails because a peer died or did not answer within the
/// timeout throws vorlen::CommError naming the group, the operation and the peers.
class Group {
 public:
  struct Backend;  // the c10d process group, hidden so headers stay light
  Group(std::vector<int> ranks, int global_rank, std::shared_ptr<Backend> backend, std::chrono::milliseconds timeout);

  int rank() const { return rank_; }
  int size() const { return static_cast<int>(ranks_.size()); }
  const std::vector<int>& ranks() const { return ranks_; }
  /// Index of a global rank in this group; throws when it is not a member.
  int group_rank(int global_rank) const;
  std::chrono::milliseconds timeout() const { return timeout_; }

  // Collectives. Tensors must be contiguous; results are written in place.
  void all_reduce(at::Tensor& tensor, ReduceOp op = ReduceOp::SUM) const;
  /// Sum of a bfloat16 tensor that crosses between members as bfloat16: half the bytes of
  /// all_reduce, which stages bfloat16 through float32. Each element is summed in float32 over
  /// the members in group order and rounded once, so every member gets the same bits. Shared
  /// memory where the group has it; otherwise over Gloo every member gathers all members'
  /// values and sums them itself.
  void all_reduce_bf16(at::Tensor& tensor) const;
  /// Broadcast from the member whose global rank is src_global_rank.
  void broadcast(at::Tensor& tensor, int src_global_rank) const;
  /// Returns the size() tensors of all members, in group order (this rank's included).
  std::vector<at::Tensor> all_gather(const at::Tensor& tensor) const;
  void barrier() const;
  /// True on every member when `ok` is true on every member.
  bool all_true(bool ok) const;
  /// Every member's string, in group order.
  std::vector<std::string> all_gather_strings(const std::string& mine) const;
  /// The string of the member whose global rank is src_global_rank, on every member.
  std::string broadcast_string(const std::string& s, int src_global_rank) const;

  // Point-to-point, addressed by global rank. Tags must be >= 0.
  void send(const at::Tensor& tensor, int dst_global_rank, int tag = 0) const;
  void recv(at::Tensor& tensor, int src_global_rank, int tag = 0) const;
  PendingWork isend(const at::Tensor& tensor, int dst_global_rank, int tag = 0) const;
  PendingWork irecv(at::Tensor& tensor, int src_global_rank, int tag = 0) const;

 private:
  void reduce(at::Tensor& tensor, ReduceOp op, const char* operation) const;
  [[noreturn]] void fail(const std::string& operation, int peer) const;

  std::vector<int> ranks_;
  int rank_;
  std::shared_ptr<Backend> backend_;
  std::chrono::milliseconds timeout_;
};

using GroupPtr = std::shared_ptr<const Group>;

}  // namespace vorlen::core
