/*
 * Cuts a tensor into pieces along one dimension, going through a custom autograd function when
 * gradients are being recorded. Its forward saves the sizes and the dimension, and its backward
 * uses them to join the pieces' gradients in the same order.
 */
#include "vorlen/model/llama/layers/split.h"

#include <torch/torch.h>

namespace vorlen::model::llama {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

struct SplitFusedGrad : torch::autograd::Function<SplitFusedGrad> {
  static variable_list forward(AutogradContext* ctx, const at::Tensor& x, std::vector<int64_t> sizes, int64_t dim) {
    ctx->saved_data["sizes"] = c10::IValue(sizes);
    ctx->saved_data["dim"] = dim;
    ctx->saved_data["shape"] = c10::IValue(x.sizes().vec());
    ctx->saved_data["dtype"] = static_cast<int64_t>(x.scalar_type());
    return x.split_with_sizes(sizes, dim);
  }
  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    const auto sizes = ctx->saved_data["sizes"].toIntVector();
    const int64_t dim = ctx->saved_data["dim"].toInt();
    auto shape = ctx->saved_data["shape"].toIntVector();
    const auto dtype = static_cast<at::ScalarType>(ctx->saved_data["dtype"].toInt());
    std::vector<at::Tensor> parts;
    for (size_t i = 0; i < grads.size(); ++i) {
      if (grads[i].defined()) {
        parts.push_back(grads[i]);
      } else {
        auto s = shape;
        s[dim] = sizes[i];
        parts.push_back(at::zeros(s, at::TensorOptions(dtype)));
      }
    }
    // One result for each argument of forward after ctx; sizes and dim are not tensors, so theirs
    // are undefined.
    return {at::cat(parts, dim), at::Tensor(), at::Tensor()};
  }
};

}  // namespace

std::vector<at::Tensor> split_with_sizes_fused_grad(const at::Tensor& x, const std::vector<int64_t>& sizes,
                                                    int64_t dim) {
  // Made non-negative here because backward indexes the saved shape with it: -1 on a 3-D x becomes
  // 2.
  if (dim < 0) dim += x.dim();
  if (!at::GradMode::is_enabled() || !x.requires_grad()) return x.split_with_sizes(sizes, dim);
  return SplitFusedGrad::apply(x, sizes, dim);
}

}  // namespace vorlen::model::llama
