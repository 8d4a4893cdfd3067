// The fused SwiGLU against the composite silu(gate) * up in float64, forward and backward,
// across the kernel's chunk size; bfloat16 within one rounding of each result.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>

#include "vorlen/common/errors.h"
#include "vorlen/kernels/swiglu.h"

namespace vk = vorlen::kernels;

namespace {

TEST(Swiglu, MatchesTheCompositeForwardAndBackward) {
  struct Case {
    int64_t rows, I;
    torch::Dtype dtype;
  };
  // I below, at and above the 512-feature chunk; an odd width.
  for (const Case c : {Case{3, 8, torch::kFloat}, Case{5, 700, torch::kFloat}, Case{2, 1029, torch::kFloat},
                       Case{3, 8, torch::kBFloat16}, Case{5, 700, torch::kBFloat16}}) {
    SCOPED_TRACE(std::to_string(c.I) + " " + c10::toString(c.dtype));
    torch::manual_seed(c.I);
    // Gate values far into both tails of the sigmoid.
    at::Tensor gu0 = (torch::randn({c.rows, 2, 2 * c.I}) * 6).to(c.dtype);
    at::Tensor gu = gu0.select(1, 0).detach().requires_grad_(true);  // rows 2·2I apart: not contiguous
    at::Tensor dh = torch::randn({c.rows, c.I}).to(c.dtype);
    at::Tensor h = vk::swiglu(gu);
    h.backward(dh);
    EXPECT_EQ(h.scalar_type(), c.dtype);
    EXPECT_EQ(gu.grad().scalar_type(), c.dtype);

    at::Tensor g64 = gu.detach().to(at::kDouble).requires_grad_(true);
    const auto parts = g64.chunk(2, -1);
    at::Tensor want = at::silu(parts[0]) * parts[1];
    want.backward(dh.to(at::kDouble));
    // One rounding of each result (2^-8 for bfloat16) plus float32 arithmetic.
    const double u = c.dtype == torch::kBFloat16 ? std::ldexp(1.0, -8) : 0.0;
    auto within = [&](const at::Tensor& got, const at::Tensor& ref, const char* what) {
      const at::Tensor excess = (got.to(at::kDouble) - ref).abs() - ref.abs() * (u + 1e-5) - 1e-6;
      EXPECT_LE(excess.max().item<double>(), 0.0) << what;
    };
    within(h, want, "h");
    within(gu.grad(), g64.grad(), "d gate_up");
  }
  EXPECT_THROW(vk::swiglu(torch::randn({2, 3})), vorlen::ValueError);
}

}  // namespace
