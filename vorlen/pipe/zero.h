// ZeRO stage 1: the optimiser state sharded over a data-parallel group. The replicas'
// parameters of each dtype, flattened and concatenated in order, form a flat space, cut into
// group-size contiguous shards; replica q owns [q * stride, (q + 1) * stride) of each space
// (the last shards clipped, possibly empty). Each replica runs an ordinary AdamW over 1-D views of
// its shard (one per parameter it touches), so moments (and whatever else the optimiser
// keeps per element) exist for 1/dp of the parameters, then the replicas all-gather the
// updated shards. Gradients stay full: they are all-reduced as without sharding, so the
// global norm, clipping and each element's update are exactly those of the unsharded run.
#pragma once

#include <ATen/core/Tensor.h>

#include <functional>
#include <vector>

#include "vorlen/core/group.h"
#include "vorlen/pipe/optimizer.h"

namespace vorlen::pipe {

class ZeroShards {
 public:
  /// One run of a parameter's flattened elements inside a replica's shard.
  struct Piece {
    size_t param;    // index into the parameters
    int64_t offset;  // first element within the parameter's flattened elements
    int64_t length;
  };
  /// The pieces of replica `rank` of `dp` over parameters of these element counts, in order:
  /// [rank * stride, (rank + 1) * stride) of the flat space with stride = ceil(total / dp),
  /// clipped to the total.
  static std::vector<Piece> layout(const std::vector<int64_t>& numels, int dp, int rank);

  /// `params`: the optimiser's parameters in order, contiguous (ValueError naming the
  /// parameter otherwise); `group`: the data-parallel group; `bucket_bytes`: about the most a
  /// gather round sends at once.
  ZeroShards(std::vector<at::Tensor> params, core::GroupPtr group, size_t bucket_bytes);

  /// Elements of all parameters, and of those in this replica's shards.
  int64_t numel() const;
  int64_t shard_numel() const;

  /// This replica's pieces: those of each dtype's space (in the order the dtypes first occur
  /// among the parameters), each space's in flat order.
  const std::vector<Piece>& pieces() const { return pieces_; }
  /// The shard as 1-D views of the parameters' data, one per piece: the tensors to give the
  /// shard's AdamW (updating them updates the parameters in place).
  const std::vector<at::Tensor>& views() const { return views_; }

  /// Points each view's grad at its run of its parameter's gradient (made contiguous first;
  /// undefined where the parameter has none). Call before the shard optimiser's step.
  void attach_grads();
  /// Every replica's shard of the parameters to every replica. A collective over the group.
  void all_gather_parameters();
  /// Full-shape moments of every parameter from `opt`, the AdamW over views(). A collective
  /// over the group: every replica calls it; those with `keep` receive the tensors, the others
  /// get empty vectors.
  void gather_moments(const AdamW& opt, bool keep, std::vector<at::Tensor>& exp_avg,
                      std::vector<at::Tensor>& exp_avg_sq) const;
  /// Sets `opt`'s moments for parameter i from full-shape tensors (a checkpoint's): the runs in
  /// this shard. ValueError naming the shapes when they differ from the parameter's.
  void load_moments(AdamW& opt, size_t i, const at::Tensor& exp_avg, const at::Tensor& exp_avg_sq) const;

  /// How all_gather_parameters moves the shards: "all_reduce" (every replica's shard placed in
  /// a zero buffer and summed: exact, and it takes the group's shared-memory path when it has
  /// one) or "all_gather" (Gloo's). Chosen by VORLEN_ZERO_GATHER, default all_reduce.
  const char* gather_method() const { return use_all_gather_ ? "all_gather" : "all_reduce"; }

 private:
  // read(flat offset, buffer): fill the buffer from this replica's shard; write(flat offset,
  // data): take a run of any replica's shard.
  using Read = std::function<void(int64_t, at::Tensor&)>;
  using Write = std::function<void(int64_t, const at::Tensor&)>;
  // The parameters of one dtype and this replica's shard of them.
  struct Space {
    at::ScalarType dtype;
    std::vector<size_t> params;            // indices into params_, in order
    std::vector<int64_t> starts, lengths;  // of each of them in the space
    std::vector<size_t> pieces;            // indices into pieces_ of the shard, in order
    std::vector<int64_t> piece_starts, piece_lengths;
    int64_t numel = 0, stride = 0, begin = 0, end = 0;
  };
  void all_gather_flat(const Space& space, const Read& read, const Write& write) const;
  // fn(item, offset in item, offset in range, length) for every item overlapping [lo, lo+len)
  // of a flat space where item k starts at starts[k] and has lengths[k] elements.
  static void for_each_overlap(const std::vector<int64_t>& starts, const std::vector<int64_t>& lengths, int64_t lo,
                               int64_t len, const std::function<void(size_t, int64_t, int64_t, int64_t)>& fn);

  std::vector<at::Tensor> params_, views_;
  std::vector<Piece> pieces_;
  std::vector<Space> spaces_;
  std::vector<int> piece_of_param_;  // index into pieces_, -1 when the parameter is not in the shard
  core::GroupPtr group_;
  size_t bucket_bytes_;
  bool use_all_gather_ = false;
};

}  // namespace vorlen::pipe
