// All-reduce through shared memory for the members of a group that run on one host: far
// faster than TCP over loopback for the activation-sized reductions of tensor parallelism.
//
// Every member owns a slot of the segment. A reduction of a chunk: each member copies its
// data into its slot; after a barrier, member r reduces piece r of the chunk over all slots
// into its own slot; after a second barrier, every member copies all reduced pieces out;
// a third barrier frees the slots for the next chunk.
//
// Barriers spin briefly on per-member counters, then sleep on a futex in the segment (woken
// by the last arrivals), looking at the waited-for member's process between sleeps: one that
// has exited fails the barrier at once; one that is stopped is waited for up to the group
// timeout, and the error says it is stopped.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/BFloat16.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorlen/core/host.h"
#include "vorlen/core/shm_segment.h"

namespace vorlen::core {

enum class ReduceOp;

class ShmAllReduce {
 public:
  /// Maps the segment `name` in shm_directory() (created by group rank 0 with `create`,
  /// opened by the others). Creation reserves the memory up front, so a full /dev/shm is an
  /// error here rather than a SIGBUS later.
  ShmAllReduce(const std::string& name, bool create, int rank, int size, size_t slot_bytes,
               std::chrono::milliseconds timeout);
  ~ShmAllReduce();
  ShmAllReduce(const ShmAllReduce&) = delete;
  ShmAllReduce& operator=(const ShmAllReduce&) = delete;

  /// Removes the name (the mapping stays valid); done once every member has opened it.
  void unlink();

  /// True for the dtypes and operations this path reduces (float, double, int64; sum, max,
  /// min; bfloat16 sums, each element summed in float32 in member order and rounded once).
  static bool supports(const at::Tensor& t, ReduceOp op);
  /// In-place all-reduce of a contiguous CPU tensor; every member calls it with the same
  /// shape and dtype, in the same order. Throws ShmPeerError when a member died or the
  /// timeout passed.
  void all_reduce(at::Tensor& t, ReduceOp op);

  size_t slot_bytes() const { return slot_; }
  /// Bytes of a segment of `size` slots of `slot_bytes`.
  static size_t segment_bytes(int size, size_t slot_bytes);
  static constexpr int kMaxMembers = 64;

 private:
  void barrier();
  void wait_for(int member, uint64_t generation, std::chrono::steady_clock::time_point start);
  template <class T>
  void reduce_chunk(T* data, int64_t n, ReduceOp op);
  void reduce_chunk_bf16(c10::BFloat16* data, int64_t n);

  std::unique_ptr<ShmSegment> segment_;
  int rank_, size_;
  std::chrono::milliseconds timeout_;
  void* base_ = nullptr;
  size_t slot_ = 0;
  uint64_t generation_ = 0;
};

/// A group asking for a segment: `priority` 0 is served first (tensor and data groups), then 1
/// (pipeline), then 2; `max_slot` bounds its slot size.
struct SegmentRequest {
  int priority = 0;
  int members = 2;
  size_t max_slot = size_t{8} << 20;
};

/// Shares `budget` bytes of shared memory out among the requests by priority: every group of
/// a priority gets the same slot size (at most its max_slot, at least kMinSlot, a multiple of
/// 4 KB), leaving the minimum for the groups of later priorities where it can. A request
/// that cannot get kMinSlot gets 0: that group reduces over Gloo.
std::vector<size_t> plan_segments(uint64_t budget, const std::vector<SegmentRequest>& requests);
constexpr size_t kMinSlot = size_t{256} << 10;

}  // namespace vorlen::core
