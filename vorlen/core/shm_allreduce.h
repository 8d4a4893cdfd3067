// All-reduce through shared memory for the members of a group that run on one host: far
// faster than TCP over loopback for the activation-sized reductions of tensor parallelism.
//
// Every member owns a slot of the segment. A reduction of a chunk: each member copies its
// data into its slot; after a barrier, member r reduces piece r of the chunk over all slots
// into its own slot; after a second barrier, every member copies all reduced pieces out;
// a third barrier frees the slots for the next chunk. Barriers spin on per-member counters,
// check that the other members' processes are alive, and give up after the group timeout.
#pragma once

#include <ATen/core/Tensor.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorlen::core {

enum class ReduceOp;

class ShmAllReduce {
 public:
  /// Maps the segment `name` (created by group rank 0 with `create`, opened by the others).
  /// Creation reserves the memory up front, so a full /dev/shm is an error here rather than
  /// a SIGBUS later.
  ShmAllReduce(const std::string& name, bool create, int rank, int size, std::chrono::milliseconds timeout);
  ~ShmAllReduce();
  ShmAllReduce(const ShmAllReduce&) = delete;
  ShmAllReduce& operator=(const ShmAllReduce&) = delete;

  /// Removes the name (the mapping stays valid); done once every member has opened it.
  void unlink();

  /// True for the dtypes and operations this path reduces (float, double, int64; sum, max, min).
  static bool supports(const at::Tensor& t, ReduceOp op);
  /// In-place all-reduce of a contiguous CPU tensor; every member calls it with the same
  /// shape and dtype, in the same order. Throws when a member died or the timeout passed.
  void all_reduce(at::Tensor& t, ReduceOp op);

  /// Bytes of one member's slot: 8 MB, less for large groups (at most 256 MB in all).
  static size_t slot_bytes(int size);

 private:
  void barrier();
  template <class T>
  void reduce_chunk(T* data, int64_t n, ReduceOp op);

  std::string name_;
  int rank_, size_;
  std::chrono::milliseconds timeout_;
  void* base_ = nullptr;
  size_t bytes_ = 0;
  size_t slot_ = 0;
  uint64_t generation_ = 0;
  bool owner_ = false;
};

}  // namespace vorlen::core
