// The compute dtype of mixed precision: weights cast with autograd back into float32
// gradients, once per step inside a WeightCastScope, and the bfloat16 gradient all-reduce
// against a float32 sum rounded once, over shared memory and over Gloo.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <cstdlib>

#include "tests/support/multirank.h"
#include "vorlen/core/matmul.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/precision.h"

namespace ps = vorlen::core::parallel_state;
namespace precision = vorlen::core::precision;
using vorlen::testing::run_ranks;

TEST(Precision, ParsesNamesAndRefusesOthers) {
  EXPECT_FALSE(precision::parse_precision("fp32").has_value());
  EXPECT_EQ(precision::parse_precision("bf16"), at::kBFloat16);
  for (const char* bad : {"", "fp16", "bfloat16", "BF16"}) EXPECT_ANY_THROW(precision::parse_precision(bad)) << bad;
}

TEST(Precision, WithoutComputeDtypeWeightsPassUnchanged) {
  precision::ComputeDtypeGuard guard(c10::nullopt);
  at::Tensor w = torch::randn({4, 3});
  EXPECT_TRUE(precision::compute_weight(w).is_same(w));
  EXPECT_TRUE(precision::to_compute(w).is_same(w));
}

// Two uses of one weight in a step: with the scope each use gets the same bfloat16 cast, and
// the gradient lands in the float32 parameter as the float32 sum of both uses' gradients.
TEST(Precision, CastOncePerScopeAccumulatesFloat32Gradients) {
  precision::ComputeDtypeGuard guard(at::kBFloat16);
  torch::manual_seed(0);
  for (auto mode : {precision::CastMode::kPerStep, precision::CastMode::kPerUse}) {
    precision::set_cast_mode(mode);
    at::Tensor w = torch::randn({8, 16}).requires_grad_(true);
    at::Tensor x1 = torch::randn({5, 16}), x2 = torch::randn({5, 16});
    at::Tensor g1 = torch::randn({5, 8}), g2 = torch::randn({5, 8});
    {
      precision::WeightCastScope scope;
      at::Tensor a = precision::compute_weight(w), b = precision::compute_weight(w);
      EXPECT_EQ(a.scalar_type(), at::kBFloat16);
      EXPECT_EQ(a.is_same(b), mode == precision::CastMode::kPerStep);
      // Two micro-batches: each its own backward through the (shared) cast.
      at::linear(precision::to_compute(x1), a).backward(g1.to(at::kBFloat16));
      at::linear(precision::to_compute(x2), b).backward(g2.to(at::kBFloat16));
    }
    ASSERT_TRUE(w.grad().defined());
    EXPECT_EQ(w.grad().scalar_type(), at::kFloat);
    // Oracle: each micro-batch's gradient as bfloat16 computes it, summed in float32.
    const at::Tensor expected = at::mm(g1.to(at::kBFloat16).t(), x1.to(at::kBFloat16)).to(at::kFloat) +
                                at::mm(g2.to(at::kBFloat16).t(), x2.to(at::kBFloat16)).to(at::kFloat);
    EXPECT_TRUE(torch::allclose(w.grad(), expected, 1e-2, 1e-2)) << (w.grad() - expected).abs().max();
  }
  precision::set_cast_mode(precision::CastMode::kPerStep);
}

// A parameter changed in place inside the scope (an optimiser step) is cast anew; so is one
// used once without and once with grad.
TEST(Precision, CastFollowsInPlaceChangesAndGradMode) {
  precision::ComputeDtypeGuard guard(at::kBFloat16);
  at::Tensor w = torch::full({4}, 1.0f).requires_grad_(true);
  precision::WeightCastScope scope;
  at::Tensor first;
  {
    torch::NoGradGuard no_grad;
    first = precision::compute_weight(w);
    EXPECT_FALSE(first.requires_grad());
    w.add_(1.0);
  }
  at::Tensor second = precision::compute_weight(w);
  EXPECT_TRUE(second.requires_grad());
  EXPECT_FALSE(second.is_same(first));
  EXPECT_TRUE(second.to(at::kFloat).equal(torch::full({4}, 2.0f)));
  EXPECT_TRUE(precision::compute_weight(w).is_same(second));
}

// The product paths against a float64 oracle on the same values, forward and both backward
// products, with float32 master weights as training uses them and with weights in the
// operands' dtype. A bfloat16 product accumulated in float32 and rounded once errs by at most
// one bfloat16 unit of |A|.|B| per element (2^-8 of the sum of absolute terms), whatever
// cancellation does to the result itself; a float32 product by K float32 units (2^-24 each).
// A dropped or doubled term (about 1/K of |A|.|B|) exceeds either bound. Every path the CPU
// offers is run; the shapes cross the small and large block sizes of the libraries.
TEST(Precision, EveryProductPathIsWithinOneRounding) {
  using vorlen::core::matmul::ModeGuard;
  using vorlen::kernels::GemmMode;
  using vorlen::kernels::GemmPath;
  struct Shape {
    int64_t m, k, n;
  };
  for (const Shape sh : {Shape{6, 40, 9}, Shape{67, 300, 129}}) {
    for (const auto dtype : {at::kFloat, at::kBFloat16}) {
      torch::manual_seed(3);
      const at::Tensor x0 = torch::randn({sh.m, sh.k}).to(dtype), w0 = torch::randn({sh.n, sh.k}).to(dtype);
      const at::Tensor b0 = torch::randn({sh.n}).to(dtype), dy = torch::randn({sh.m, sh.n}).to(dtype);
      const at::Tensor x64 = x0.to(at::kDouble), w64 = w0.to(at::kDouble), dy64 = dy.to(at::kDouble);
      const at::Tensor b64 = b0.to(at::kDouble);
      // Each result with its oracle, |A|.|B| and inner dimension.
      struct Product {
        const char* name;
        at::Tensor want, magnitude;
        int64_t inner;
      };
      const std::vector<Product> products = {
          {"y", at::linear(x64, w64, b64), at::linear(x64.abs(), w64.abs(), b64.abs()), sh.k},
          {"dx", at::mm(dy64, w64), at::mm(dy64.abs(), w64.abs()), sh.n},
          {"dw", at::mm(dy64.t(), x64), at::mm(dy64.abs().t(), x64.abs()), sh.m},
      };
      for (const GemmPath path : vorlen::kernels::available_paths(dtype)) {
        ModeGuard mode(path == GemmPath::kOneDnn ? GemmMode::kOneDnn
                       : path == GemmPath::kBlas ? GemmMode::kBlas
                                                 : GemmMode::kWiden);
        for (const bool master : {false, true}) {
          // master: float32 parameters read through the compute dtype's cast.
          c10::optional<precision::ComputeDtypeGuard> compute;
          if (master) compute.emplace(dtype);
          const auto wtype = master ? at::kFloat : dtype;
          at::Tensor x = x0.clone().requires_grad_(true), w = w0.to(wtype).clone().requires_grad_(true);
          at::Tensor b = b0.to(wtype).clone().requires_grad_(true);
          at::Tensor y = precision::linear(x, w, b);
          y.backward(dy);
          const at::Tensor got[] = {y, x.grad(), w.grad()};
          const at::ScalarType want_type[] = {dtype, dtype, wtype};
          for (size_t i = 0; i < products.size(); ++i) {
            const Product& p = products[i];
            SCOPED_TRACE(std::string(vorlen::kernels::path_name(path)) + (dtype == at::kFloat ? " fp32 " : " bf16 ") +
                         (master ? "master " : "") + p.name + " m" + std::to_string(sh.m));
            EXPECT_EQ(got[i].scalar_type(), want_type[i]);
            // A float32 result of bfloat16 operands (the master weight's gradient) is not rounded
            // to bfloat16: float32 accumulation alone.
            const bool rounded = dtype == at::kBFloat16 && got[i].scalar_type() == at::kBFloat16;
            const double unit = dtype == at::kFloat || !rounded ? p.inner * std::ldexp(1.0, -24) : std::ldexp(1.0, -8);
            const at::Tensor excess = (got[i].to(at::kDouble) - p.want).abs() - p.magnitude * unit - 1e-12;
            EXPECT_LE(excess.max().item<double>(), 0.0);
          }
          EXPECT_TRUE(b.grad().to(at::kDouble).allclose(dy64.sum(0), 1e-2, 1e-2));
        }
      }
    }
  }
}

// Each member sends its own values; every member gets sum over members in float32, rounded
// to bfloat16 once: bit-equal to the oracle and across members, over shared memory and Gloo.
TEST(Precision, Bfloat16AllReduceSumsInFloat32) {
  for (const char* shm : {"1", "0"}) {
    run_ranks(3, [shm] {
      ::setenv("VORLEN_SHM_ALLREDUCE", shm, 1);
      ps::initialize_model_parallel(1, 1);
      const int rank = ps::get_rank();
      auto values = [](int r) {
        at::Generator gen = at::detail::createCPUGenerator(100 + r);
        return at::randn({70001}, gen) * (r + 1);
      };
      at::Tensor mine = values(rank).to(at::kBFloat16);
      ps::get_data_parallel_group()->all_reduce_bf16(mine);
      at::Tensor sum = values(0).to(at::kBFloat16).to(at::kFloat);
      for (int r = 1; r < 3; ++r) sum += values(r).to(at::kBFloat16).to(at::kFloat);
      EXPECT_TRUE(mine.equal(sum.to(at::kBFloat16))) << "shm " << shm;
      at::Tensor wrong = torch::zeros({3});
      EXPECT_ANY_THROW(ps::get_data_parallel_group()->all_reduce_bf16(wrong));
    });
  }
}
