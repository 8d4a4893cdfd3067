/*
 * Provides exact division and equal vocabulary ranges, and remembers which parameters are sharded
 * and along which dimension. The marks live in one process-wide table behind a mutex: layers write
 * them at construction, and later queries look them up by tensor identity, so a copy of a
 * parameter does not inherit its mark.
 */
#include "vorlen/core/tensor_parallel/utils.h"

#include <mutex>
#include <unordered_map>

#include "vorlen/common/errors.h"

namespace vorlen::core::tensor_parallel {
namespace {

// Keyed by the parameter's TensorImpl: LibTorch parameters carry no Python-style attributes.
// Entries hold a weak reference so that a freed parameter's address can be reused safely.
struct Registry {
  std::mutex mu;
  std::unordered_map<const c10::TensorImpl*, std::pair<c10::weak_intrusive_ptr<c10::TensorImpl>, int64_t>> dims;
};
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

int64_t divide(int64_t numerator, int64_t denominator, const char* what) {
  // Testing the denominator first also keeps the modulo from dividing by zero.
  if (denominator <= 0 || numerator % denominator != 0)
    throw ValueError(str_cat(what, " ", numerator, " is not divisible by ", denominator));
  return numerator / denominator;
}

std::pair<int64_t, int64_t> vocab_range_from_global_vocab_size(int64_t global_vocab_size, int rank, int world_size) {
  int64_t per = divide(global_vocab_size, world_size, "vocabulary size");
  // A vocabulary of 8 over 2 ranks gives [0, 4) and [4, 8).
  return {per * rank, per * (rank + 1)};
}

void set_tensor_model_parallel_attributes(const at::Tensor& param, bool is_parallel, int64_t partition_dim) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  const c10::TensorImpl* key = param.unsafeGetTensorImpl();
  if (!is_parallel) {
    r.dims.erase(key);
    return;
  }
  // emplace leaves an existing key untouched, so the old entry must go first for a new dimension
  // to take effect.
  r.dims.erase(key);
  r.dims.emplace(key, std::make_pair(c10::weak_intrusive_ptr<c10::TensorImpl>(param.getIntrusivePtr()), partition_dim));
}

int64_t param_partition_dim(const at::Tensor& param) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.dims.find(param.unsafeGetTensorImpl());
  if (it == r.dims.end()) return -1;
  // Yields null once the marked tensor has been released; such an entry is dropped and reads as
  // unmarked.
  auto alive = it->second.first.lock();
  if (!alive || alive.get() != param.unsafeGetTensorImpl()) {
    r.dims.erase(it);
    return -1;
  }
  return it->second.second;
}

bool param_is_tensor_parallel(const at::Tensor& param) { return param_partition_dim(param) >= 0; }

}  // namespace vorlen::core::tensor_parallel
