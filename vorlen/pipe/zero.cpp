/*
 * Gives each replica 1-D views of one slice of every dtype's flattened parameters, and passes
 * updated slices between replicas in bounded rounds. The constructor fixes the slices; after that
 * a step runs attach_grads, then the optimiser over the views, then all_gather_parameters.
 * pieces_, views_ and the optimiser's moments share one index, which ties a moment back to its
 * parameter. all_gather_flat does the communication for parameters and moments alike, with
 * callbacks that use for_each_overlap to turn flat ranges into runs of single tensors.
 */
#include "vorlen/pipe/zero.h"

#include <torch/torch.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vorlen/common/errors.h"

namespace vorlen::pipe {

ZeroShards::ZeroShards(std::vector<at::Tensor> params, core::GroupPtr group, size_t bucket_bytes)
    : params_(std::move(params)), group_(std::move(group)), bucket_bytes_(std::max<size_t>(bucket_bytes, 1)) {
  for (size_t i = 0; i < params_.size(); ++i) {
    const at::Tensor& p = params_[i];
    // The views made below must alias the parameter's own memory in flattened order, which needs a
    // contiguous layout.
    if (!p.is_contiguous())
      throw ValueError(str_cat("a sharded optimiser needs contiguous parameters; parameter ", i, " of shape ",
                               p.sizes(), " has strides ", p.strides()));
    auto it = std::find_if(spaces_.begin(), spaces_.end(), [&](const Space& s) { return s.dtype == p.scalar_type(); });
    if (it == spaces_.end()) {
      spaces_.push_back(Space());
      spaces_.back().dtype = p.scalar_type();
      it = spaces_.end() - 1;
    }
    // params, starts and lengths grow together, so one position in all three describes the same
    // parameter; the start is the element count before this one is added.
    it->params.push_back(i);
    it->starts.push_back(it->numel);
    it->lengths.push_back(p.numel());
    it->numel += p.numel();
  }
  const int64_t D = group_->size(), r = group_->rank();
  piece_of_param_.assign(params_.size(), -1);
  torch::NoGradGuard no_grad;
  for (Space& space : spaces_) {
    // The stride is rounded up, so the last shards absorb the shortfall: 5 elements over 4
    // replicas give a stride of 2 and shards [0,2), [2,4), [4,5), [5,5). The min calls make a
    // surplus shard empty instead of letting it run past the end.
    space.stride = (space.numel + D - 1) / D;
    space.begin = std::min(space.numel, r * space.stride);
    space.end = std::min(space.numel, (r + 1) * space.stride);
    // layout numbers parameters within this space, so the index is mapped back to params_ before
    // it is stored. A shard is one contiguous range and a parameter belongs to one space, so a
    // parameter has at most one piece here and a single int in piece_of_param_ is enough.
    for (Piece piece : layout(space.lengths, group_->size(), group_->rank())) {
      const size_t in_space = piece.param;
      piece.param = space.params[in_space];
      piece_of_param_[piece.param] = static_cast<int>(pieces_.size());
      space.pieces.push_back(pieces_.size());
      space.piece_starts.push_back(space.starts[in_space] + piece.offset);
      space.piece_lengths.push_back(piece.length);
      pieces_.push_back(piece);
      // detach keeps the storage but leaves the autograd graph, so in-place updates to the view
      // change the parameter, while the view can carry a gradient of its own.
      views_.push_back(params_[piece.param].detach().view({-1}).narrow(0, piece.offset, piece.length));
    }
  }
  const char* method = std::getenv("VORLEN_ZERO_GATHER");
  // Unset or empty keeps all_reduce. The choice has to agree across the group, because it decides
  // which collective each replica enters.
  if (method && *method) {
    if (std::strcmp(method, "all_gather") == 0)
      use_all_gather_ = true;
    else if (std::strcmp(method, "all_reduce") != 0)
      throw ValueError(str_cat("VORLEN_ZERO_GATHER must be all_reduce or all_gather, got \"", method, "\""));
  }
}

int64_t ZeroShards::numel() const {
  int64_t n = 0;
  for (const Space& s : spaces_) n += s.numel;
  return n;
}

int64_t ZeroShards::shard_numel() const {
  int64_t n = 0;
  for (const Space& s : spaces_) n += s.end - s.begin;
  return n;
}

std::vector<ZeroShards::Piece> ZeroShards::layout(const std::vector<int64_t>& numels, int dp, int rank) {
  if (dp < 1 || rank < 0 || rank >= dp)
    throw ValueError(str_cat("shard ", rank, " of ", dp, " replicas does not exist"));
  int64_t total = 0;
  for (int64_t n : numels) total += n;
  const int64_t stride = (total + dp - 1) / dp;
  const int64_t begin = std::min(total, rank * stride), end = std::min(total, (rank + 1) * stride);
  std::vector<Piece> out;
  int64_t start = 0;
  for (size_t i = 0; i < numels.size(); ++i) {
    // Intersects the shard with the parameter's flat range. With element counts {3, 5} and dp = 2
    // the stride is 4: rank 0 gets {0, 0, 3} and {1, 0, 1}, rank 1 gets {1, 1, 4}. Parameters that
    // are empty or outside the shard produce no piece.
    const int64_t lo = std::max(begin, start), hi = std::min(end, start + numels[i]);
    if (hi > lo) out.push_back({i, lo - start, hi - lo});
    start += numels[i];
  }
  return out;
}

// Needs items laid end to end in ascending order, and a lo no smaller than the first start. With
// starts {0, 3}, lengths {3, 5}, lo = 2 and len = 4 it calls fn(0, 2, 0, 1) and then fn(1, 0, 1,
// 3).
void ZeroShards::for_each_overlap(const std::vector<int64_t>& starts, const std::vector<int64_t>& lengths, int64_t lo,
                                  int64_t len, const std::function<void(size_t, int64_t, int64_t, int64_t)>& fn) {
  if (len <= 0 || starts.empty()) return;
  // The last item starting at or before lo.
  size_t k = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), lo) - starts.begin());
  k = k == 0 ? 0 : k - 1;
  int64_t done = 0;
  for (; k < starts.size() && done < len; ++k) {
    const int64_t at = lo + done, start = starts[k], n = lengths[k];
    if (at >= start + n) continue;  // an empty item, or one ending before the range
    const int64_t take = std::min(len - done, start + n - at);
    fn(k, at - start, done, take);
    done += take;
  }
}

void ZeroShards::attach_grads() {
  for (size_t k = 0; k < pieces_.size(); ++k) {
    at::Tensor& p = params_[pieces_[k].param];
    at::Tensor g = p.grad();
    // The contiguous copy is stored back on the parameter so that it and the view share one
    // gradient; a later in-place scaling of either is then seen by both.
    if (g.defined() && !g.is_contiguous()) {
      g = g.contiguous();
      p.mutable_grad() = g;
    }
    // An undefined gradient is assigned as well, which clears whatever the view held from an
    // earlier step.
    views_[k].mutable_grad() = g.defined() ? g.view({-1}).narrow(0, pieces_[k].offset, pieces_[k].length) : g;
  }
}

void ZeroShards::all_gather_flat(const Space& space, const Read& read, const Write& write) const {
  const int64_t D = group_->size(), r = group_->rank(), N = space.numel, S = space.stride;
  if (S == 0 || D == 1) return;
  const int64_t elem = static_cast<int64_t>(c10::elementSize(space.dtype));
  // Each round moves C elements of every replica's shard: about bucket_bytes_ in all.
  const int64_t C = std::max<int64_t>(1, std::min(S, static_cast<int64_t>(bucket_bytes_) / elem / D));
  auto piece = [&](int64_t q, int64_t k) {  // flat range of replica q's shard in round k
    // With N = 10, D = 4, S = 3 and C = 2, replica 3 has one element at 9 in round 0; in round 1
    // lo is 11, past the end, and the count is clamped from -1 to 0.
    const int64_t lo = q * S + k * C, end = std::min(N, (q + 1) * S);
    return std::make_pair(lo, std::max<int64_t>(0, std::min(end, lo + C) - lo));
  };
  const auto options = at::TensorOptions().dtype(space.dtype);
  at::Tensor buf = at::empty({use_all_gather_ ? C : D * C}, options);
  // The number of rounds depends on the stride, not on this replica's own shard, so a replica with
  // a short or empty shard still joins every collective.
  for (int64_t k = 0; k * C < S; ++k) {
    const auto [lo, n] = piece(r, k);
    std::vector<at::Tensor> slots;
    if (use_all_gather_) {
      // Elements of buf past n are left as they were and get sent too; the receiver trims each
      // slot to its real count before writing.
      if (n > 0) {
        at::Tensor mine = buf.narrow(0, 0, n);
        read(lo, mine);
      }
      slots = group_->all_gather(buf);
    } else {
      // Zero but for this replica's own slot: adding zeros is exact.
      buf.zero_();
      if (n > 0) {
        at::Tensor mine = buf.narrow(0, r * C, n);
        read(lo, mine);
      }
      // At most one replica fills any given slot, so the sum is a concatenation. The result
      // replaces the contents of buf, which is why it is zeroed again each round.
      group_->all_reduce(buf);
      for (int64_t q = 0; q < D; ++q) slots.push_back(buf.narrow(0, q * C, C));
    }
    for (int64_t q = 0; q < D; ++q) {
      const auto [qlo, qn] = piece(q, k);
      if (qn > 0) write(qlo, slots[static_cast<size_t>(q)].narrow(0, 0, qn));
    }
  }
}

void ZeroShards::all_gather_parameters() {
  torch::NoGradGuard no_grad;
  for (const Space& space : spaces_)
    all_gather_flat(
        space,
        [&](int64_t lo, at::Tensor& out) {
          // Reads lie within this replica's shard, so they are looked up among the pieces; writes
          // can land in any replica's range and use the full parameter starts below.
          for_each_overlap(space.piece_starts, space.piece_lengths, lo, out.numel(),
                           [&](size_t k, int64_t off, int64_t pos, int64_t n) {
                             out.narrow(0, pos, n).copy_(views_[space.pieces[k]].narrow(0, off, n));
                           });
        },
        [&](int64_t lo, const at::Tensor& data) {
          // Testing lo alone is enough, since a round's range never crosses from one shard into
          // the next.
          if (lo >= space.begin && lo < space.end) return;  // this replica's own, already in place
          for_each_overlap(
              space.starts, space.lengths, lo, data.numel(), [&](size_t j, int64_t off, int64_t pos, int64_t n) {
                params_[space.params[j]].detach().view({-1}).narrow(0, off, n).copy_(data.narrow(0, pos, n));
              });
        });
}

void ZeroShards::gather_moments(const AdamW& opt, bool keep, std::vector<at::Tensor>& exp_avg,
                                std::vector<at::Tensor>& exp_avg_sq) const {
  // Moment k is matched to pieces_[k] by position alone, so the optimiser must have been built
  // over views() in order.
  if (opt.params().size() != pieces_.size())
    throw std::logic_error(str_cat("ZeroShards::gather_moments: an optimiser of ", opt.params().size(),
                                   " tensors for a shard of ", pieces_.size(), " pieces"));
  torch::NoGradGuard no_grad;
  auto& shard_avg = const_cast<AdamW&>(opt).exp_avg();
  auto& shard_avg_sq = const_cast<AdamW&>(opt).exp_avg_sq();
  for (int which = 0; which < 2; ++which) {
    const std::vector<at::Tensor>& src = which == 0 ? shard_avg : shard_avg_sq;
    std::vector<at::Tensor>& full = which == 0 ? exp_avg : exp_avg_sq;
    full.clear();
    if (keep)
      for (const auto& p : params_) full.push_back(at::zeros(p.sizes(), p.options().requires_grad(false)));
    for (const Space& space : spaces_)  // the moments have their parameters' dtype
      all_gather_flat(
          space,
          [&](int64_t lo, at::Tensor& out) {
            for_each_overlap(space.piece_starts, space.piece_lengths, lo, out.numel(),
                             [&](size_t k, int64_t off, int64_t pos, int64_t n) {
                               out.narrow(0, pos, n).copy_(src[space.pieces[k]].narrow(0, off, n));
                             });
          },
          [&](int64_t lo, const at::Tensor& data) {
            // A replica without keep drops only the received data: it still supplies its own
            // moments and enters the same collectives, which the others wait on.
            if (!keep) return;
            for_each_overlap(space.starts, space.lengths, lo, data.numel(),
                             [&](size_t j, int64_t off, int64_t pos, int64_t n) {
                               full[space.params[j]].view({-1}).narrow(0, off, n).copy_(data.narrow(0, pos, n));
                             });
          });
  }
}

void ZeroShards::load_moments(AdamW& opt, size_t i, const at::Tensor& m, const at::Tensor& v) const {
  const at::Tensor& p = params_.at(i);
  // Both shapes are checked before either moment is copied, and before the shard test, so a
  // mismatch is reported even by a replica that holds no part of the parameter.
  for (const at::Tensor* t : {&m, &v})
    if (!t->sizes().equals(p.sizes()))
      throw ValueError(
          str_cat("optimiser moment of shape ", t->sizes(), " for parameter ", i, " of shape ", p.sizes()));
  const int k = piece_of_param_[i];
  if (k < 0) return;  // no part of it in this shard
  torch::NoGradGuard no_grad;
  const Piece& piece = pieces_[static_cast<size_t>(k)];
  // reshape also accepts a non-contiguous source, copying it if needed, and copy_ writes into the
  // optimiser's existing tensor instead of replacing it.
  opt.exp_avg()[static_cast<size_t>(k)].copy_(m.reshape({-1}).narrow(0, piece.offset, piece.length));
  opt.exp_avg_sq()[static_cast<size_t>(k)].copy_(v.reshape({-1}).narrow(0, piece.offset, piece.length));
}

}  // namespace vorlen::pipe
