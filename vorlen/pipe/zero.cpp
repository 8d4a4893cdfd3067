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
    if (!p.is_contiguous())
      throw ValueError(str_cat("a sharded optimiser needs contiguous parameters; parameter ", i, " of shape ",
                               p.sizes(), " has strides ", p.strides()));
    if (p.scalar_type() != params_[0].scalar_type())
      throw ValueError(str_cat("a sharded optimiser needs parameters of one dtype; parameter ", i, " is ",
                               p.scalar_type(), ", parameter 0 is ", params_[0].scalar_type()));
    param_starts_.push_back(numel_);
    param_lengths_.push_back(p.numel());
    numel_ += p.numel();
  }
  const int64_t D = group_->size(), r = group_->rank();
  stride_ = (numel_ + D - 1) / D;
  begin_ = std::min(numel_, r * stride_);
  end_ = std::min(numel_, (r + 1) * stride_);
  piece_of_param_.assign(params_.size(), -1);
  torch::NoGradGuard no_grad;
  for (const Piece& piece : layout(param_lengths_, group_->size(), group_->rank())) {
    piece_of_param_[piece.param] = static_cast<int>(pieces_.size());
    pieces_.push_back(piece);
    piece_starts_.push_back(param_starts_[piece.param] + piece.offset);
    piece_lengths_.push_back(piece.length);
    views_.push_back(params_[piece.param].detach().view({-1}).narrow(0, piece.offset, piece.length));
  }
  const char* method = std::getenv("VORLEN_ZERO_GATHER");
  if (method && *method) {
    if (std::strcmp(method, "all_gather") == 0)
      use_all_gather_ = true;
    else if (std::strcmp(method, "all_reduce") != 0)
      throw ValueError(str_cat("VORLEN_ZERO_GATHER must be all_reduce or all_gather, got \"", method, "\""));
  }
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
    const int64_t lo = std::max(begin, start), hi = std::min(end, start + numels[i]);
    if (hi > lo) out.push_back({i, lo - start, hi - lo});
    start += numels[i];
  }
  return out;
}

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
    if (g.defined() && !g.is_contiguous()) {
      g = g.contiguous();
      p.mutable_grad() = g;
    }
    views_[k].mutable_grad() = g.defined() ? g.view({-1}).narrow(0, pieces_[k].offset, pieces_[k].length) : g;
  }
}

void ZeroShards::all_gather_flat(at::ScalarType dtype, const Read& read, const Write& write) const {
  const int64_t D = group_->size(), r = group_->rank(), N = numel_, S = stride_;
  if (S == 0 || D == 1) return;
  const int64_t elem = static_cast<int64_t>(c10::elementSize(dtype));
  // Each round moves C elements of every replica's shard: about bucket_bytes_ in all.
  const int64_t C = std::max<int64_t>(1, std::min(S, static_cast<int64_t>(bucket_bytes_) / elem / D));
  auto piece = [&](int64_t q, int64_t k) {  // flat range of replica q's shard in round k
    const int64_t lo = q * S + k * C, end = std::min(N, (q + 1) * S);
    return std::make_pair(lo, std::max<int64_t>(0, std::min(end, lo + C) - lo));
  };
  const auto options = at::TensorOptions().dtype(dtype);
  at::Tensor buf = at::empty({use_all_gather_ ? C : D * C}, options);
  for (int64_t k = 0; k * C < S; ++k) {
    const auto [lo, n] = piece(r, k);
    std::vector<at::Tensor> slots;
    if (use_all_gather_) {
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
  if (params_.empty()) return;
  all_gather_flat(
      params_[0].scalar_type(),
      [&](int64_t lo, at::Tensor& out) {
        for_each_overlap(piece_starts_, piece_lengths_, lo, out.numel(),
                         [&](size_t k, int64_t off, int64_t pos, int64_t n) {
                           out.narrow(0, pos, n).copy_(views_[k].narrow(0, off, n));
                         });
      },
      [&](int64_t lo, const at::Tensor& data) {
        if (lo >= begin_ && lo < end_) return;  // this replica's own, already in place
        for_each_overlap(param_starts_, param_lengths_, lo, data.numel(),
                         [&](size_t i, int64_t off, int64_t pos, int64_t n) {
                           params_[i].detach().view({-1}).narrow(0, off, n).copy_(data.narrow(0, pos, n));
                         });
      });
}

void ZeroShards::gather_moments(const AdamW& opt, bool keep, std::vector<at::Tensor>& exp_avg,
                                std::vector<at::Tensor>& exp_avg_sq) const {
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
    const at::ScalarType dtype =
        src.empty() ? (params_.empty() ? at::kFloat : params_[0].scalar_type()) : src[0].scalar_type();
    all_gather_flat(
        dtype,
        [&](int64_t lo, at::Tensor& out) {
          for_each_overlap(piece_starts_, piece_lengths_, lo, out.numel(),
                           [&](size_t k, int64_t off, int64_t pos, int64_t n) {
                             out.narrow(0, pos, n).copy_(src[k].narrow(0, off, n));
                           });
        },
        [&](int64_t lo, const at::Tensor& data) {
          if (!keep) return;
          for_each_overlap(param_starts_, param_lengths_, lo, data.numel(),
                           [&](size_t i, int64_t off, int64_t pos, int64_t n) {
                             full[i].view({-1}).narrow(0, off, n).copy_(data.narrow(0, pos, n));
                           });
        });
  }
}

void ZeroShards::load_moments(AdamW& opt, size_t i, const at::Tensor& m, const at::Tensor& v) const {
  const at::Tensor& p = params_.at(i);
  for (const at::Tensor* t : {&m, &v})
    if (!t->sizes().equals(p.sizes()))
      throw ValueError(
          str_cat("optimiser moment of shape ", t->sizes(), " for parameter ", i, " of shape ", p.sizes()));
  const int k = piece_of_param_[i];
  if (k < 0) return;  // no part of it in this shard
  torch::NoGradGuard no_grad;
  const Piece& piece = pieces_[static_cast<size_t>(k)];
  opt.exp_avg()[static_cast<size_t>(k)].copy_(m.reshape({-1}).narrow(0, piece.offset, piece.length));
  opt.exp_avg_sq()[static_cast<size_t>(k)].copy_(v.reshape({-1}).narrow(0, piece.offset, piece.length));
}

}  // namespace vorlen::pipe
