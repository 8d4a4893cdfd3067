// The RMS norm kernels on their own (this binary links only the kernels): the fused kernel
// against the composite formula where it applies, and the formula itself where it does not.
// The module-level checks against a float64 oracle live with LlamaRMSNorm (tests/model).
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "vorlen/kernels/rms_norm.h"

namespace vk = vorlen::kernels;

namespace {

at::Tensor oracle(const at::Tensor& x, const at::Tensor& w, double eps) {
  at::Tensor xd = x.to(at::kDouble);
  return w.to(at::kDouble) * xd / (xd.pow(2).mean(-1, true) + eps).sqrt();
}

TEST(RmsNormKernel, FusedRowsAndFallbacks) {
  torch::manual_seed(3);
  // Rows of odd width across several parallel chunks, float32: the fused path.
  at::Tensor x = torch::randn({37, 129}) * 3, w = torch::rand({129}) + 0.5;
  EXPECT_TRUE(at::allclose(vk::fused_rms_norm(x, w, 1e-5).to(at::kDouble), oracle(x, w, 1e-5), 1e-5, 1e-6));
  // float64 is not fused: the composite formula's result, bit for bit, with its gradient.
  at::Tensor xd = x.to(at::kDouble).requires_grad_(true), wd = w.to(at::kDouble).requires_grad_(true);
  at::Tensor y = vk::fused_rms_norm(xd, wd, 1e-5);
  EXPECT_EQ(y.scalar_type(), at::kDouble);
  EXPECT_TRUE(at::equal(y, vk::composite_rms_norm(xd, wd, 1e-5)));
  y.sum().backward();
  EXPECT_TRUE(xd.grad().defined() && wd.grad().defined());
  // A weight of another dtype never promotes the activations.
  at::Tensor xb = x.to(at::kBFloat16);
  EXPECT_EQ(vk::composite_rms_norm(xb, w, 1e-5).scalar_type(), at::kBFloat16);
  EXPECT_EQ(vk::fused_rms_norm(xb, w, 1e-5).scalar_type(), at::kBFloat16);
}

}  // namespace
