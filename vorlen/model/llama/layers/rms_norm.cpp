/*
 * Checks sizes and hands the normalisation to the kernels: the module goes through the fused one,
 * the free function through the composite one.
 */
#include "vorlen/model/llama/layers/rms_norm.h"

#include <torch/torch.h>

#include "vorlen/common/errors.h"

namespace vorlen::model::llama {

at::Tensor rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps) {
  return kernels::composite_rms_norm(x, weight, eps);
}

LlamaRMSNorm::LlamaRMSNorm(int64_t hidden_size, double eps, c10::optional<c10::ScalarType> dtype)
    : hidden_size(hidden_size), eps(eps) {
  if (hidden_size <= 0) throw ValueError(str_cat("LlamaRMSNorm: hidden_size must be positive, got ", hidden_size));
  // Written as a negated comparison so that NaN is rejected too; eps < 0 would let it through.
  if (!(eps >= 0)) throw ValueError(str_cat("LlamaRMSNorm: eps must be non-negative, got ", eps));
  weight = register_parameter("weight", torch::ones({hidden_size}, torch::dtype(dtype.value_or(at::kFloat))));
}

at::Tensor LlamaRMSNorm::forward(const at::Tensor& x) {
  // The rank test comes first because size(-1) throws its own error on a 0-dimensional tensor.
  if (x.dim() == 0 || x.size(-1) != hidden_size)
    throw ValueError(
        str_cat("LlamaRMSNorm: expected input with last dimension ", hidden_size, ", got shape ", x.sizes()));
  return fused_rms_norm(x, weight, eps);
}

}  // namespace vorlen::model::llama
