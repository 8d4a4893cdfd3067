// Sharded layers, mappings and the vocabulary-parallel cross entropy against the same
// computation on one rank (a group of one member built from the same seed).
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "tests/support/multirank.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/tensor_parallel/tensor_parallel.h"

namespace ps = vorlen::core::parallel_state;
namespace tpc = vorlen::core::tensor_parallel;
using vorlen::core::Group;
using vorlen::core::GroupPtr;
using vorlen::testing::run_ranks;

namespace {

// Checks that layers split over several ranks compute what one rank computes alone. Each test
// starts its ranks, initialises the model-parallel state and only then builds layers, since the
// helpers read the rank and world size from that state. compare_with_single_rank builds a
// reference layer on a one-member group and a sharded layer from the same options and seed, then
// cuts the reference's results with piece to get what this rank should hold. Random data must be
// drawn in the same order on every rank, or the shards would not belong to one common tensor. The
// mappings and the cross entropy are checked directly, without a layer.
struct TestConfig : tpc::ModelParallelConfig {
  c10::ScalarType params_dtype() const override { return c10::kFloat; }
  uint64_t init_seed() const override { return 7; }
  double init_method_std() const override { return 0.5; }
};
const tpc::ModelParallelConfigPtr kConfig = std::make_shared<TestConfig>();

// A group holding only the calling rank, so a layer built on it keeps its whole weight and can
// serve as the reference on every rank.
GroupPtr solo() {
  int r = ps::get_rank();
  return std::make_shared<Group>(std::vector<int>{r}, r, nullptr, std::chrono::seconds(30));
}

// This rank's piece of a full tensor along dim, for a fused tensor of the given blocks.
at::Tensor piece(const at::Tensor& full, int64_t dim, int rank, int world, std::vector<int64_t> blocks = {}) {
  if (blocks.empty()) blocks = {full.size(dim)};
  std::vector<at::Tensor> parts;
  // Each block is cut on its own and this rank's chunks are joined. With blocks {16, 16}, two
  // ranks and rank 1 that gives indices 8-15 and 24-31, not 16-31. Block sizes must divide by
  // world, because chunk otherwise returns uneven or fewer pieces.
  for (const auto& b : full.split_with_sizes(blocks, dim)) parts.push_back(b.chunk(world, dim)[rank]);
  return at::cat(parts, dim);
}

void expect_close(const at::Tensor& a, const at::Tensor& b, const std::string& what) {
  // A fatal assertion leaves only this helper, which keeps allclose from broadcasting or throwing
  // on unequal shapes; the caller carries on with its next check.
  ASSERT_EQ(a.sizes(), b.sizes()) << what;
  EXPECT_TRUE(at::allclose(a, b, 1e-5, 1e-5)) << what << ": max diff " << (a - b).abs().max().item<double>();
}

at::Tensor first(const std::pair<at::Tensor, at::Tensor>& p) { return p.first; }
at::Tensor first(const at::Tensor& t) { return t; }
template <class L>
at::Tensor bias_of(L& layer) {
  // The returned tensor is a handle on the layer's own parameter, so filling it changes the layer
  // and its grad is the layer's gradient.
  return layer.bias;
}
// Overload resolution prefers this non-template over the template above. The undefined tensor it
// returns makes the comparison skip its bias steps.
at::Tensor bias_of(tpc::VocabParallelEmbedding&) { return {}; }

// Runs the same random input through a parallel layer and its one-rank reference, with a
// fixed random upstream gradient, and compares output, input gradient and weight gradients.
template <class Layer, class Options>
void compare_with_single_rank(Options options, at::Tensor x_full, bool input_is_slice, int64_t weight_dim,
                              std::vector<int64_t> blocks = {}, int64_t bias_dim = -1) {
  const int tp = ps::get_tensor_model_parallel_world_size(), r = ps::get_tensor_model_parallel_rank();
  tpc::manual_seed(11);
  Layer ref(options, solo());
  // Seeded again so that building the reference cannot shift the random numbers the sharded layer
  // starts from.
  tpc::manual_seed(11);
  Layer par(options);
  // Initialisation: the parallel weight is this rank's piece of the single-rank weight.
  expect_close(par.weight, piece(ref.weight, weight_dim, r, tp, blocks), "initial weight");
  at::Tensor ref_bias = bias_of(ref), par_bias = bias_of(par);
  if (ref_bias.defined()) {
    // Autograd refuses in-place writes to a leaf that requires grad, so the fill runs with
    // gradients off.
    torch::NoGradGuard g;
    ref_bias.normal_();
    // A negative bias_dim means every rank holds the whole bias; otherwise the bias is cut like
    // the weight's blocks. Random values make a bias that is dropped or added once per rank show
    // up in the output.
    par_bias.copy_(bias_dim < 0 ? ref_bias : piece(ref_bias, 0, r, tp, blocks));
  }

  // Integer token ids cannot require a gradient, so for the embedding only the output and the
  // weight gradient are compared.
  at::Tensor x_ref = x_full.clone().requires_grad_(x_full.is_floating_point());
  at::Tensor y_ref = first(ref.forward(x_ref));
  at::Tensor x_par_full = x_full.clone().requires_grad_(x_full.is_floating_point());
  // Cut from the full leaf inside the graph, so backward fills x_par_full's gradient at this
  // rank's slice and leaves zeros elsewhere.
  at::Tensor x_par = input_is_slice ? piece(x_par_full, -1, r, tp) : x_par_full;
  at::Tensor y_par = first(par.forward(x_par));

  // Random weights give each output element its own upstream gradient, so swapped or misplaced
  // shards cannot cancel out as they could under a plain sum.
  at::Tensor w = torch::randn(y_ref.sizes(), torch::TensorOptions().dtype(torch::kFloat));
  // Told from the last dimension: an ungathered column layer of width 32 yields 16 on two ranks,
  // while a gathered or row layer yields the full width.
  const bool gathered = y_par.size(-1) == y_ref.size(-1);
  expect_close(y_par, gathered ? y_ref : piece(y_ref, -1, r, tp, blocks), "output");
  (y_ref * w).sum().backward();
  (y_par * (gathered ? w : piece(w, -1, r, tp, blocks))).sum().backward();
  if (x_full.is_floating_point()) {
    // A rank fed its own slice sees the gradient of that slice only.
    if (input_is_slice)
      expect_close(piece(x_par_full.grad(), -1, r, tp), piece(x_ref.grad(), -1, r, tp), "input grad");
    else
      expect_close(x_par_full.grad(), x_ref.grad(), "input grad");
  }
  expect_close(par.weight.grad(), piece(ref.weight.grad(), weight_dim, r, tp, blocks), "weight grad");
  if (ref_bias.defined())
    expect_close(par_bias.grad(), bias_dim < 0 ? ref_bias.grad() : piece(ref_bias.grad(), 0, r, tp, blocks),
                 "bias grad");
}

void layers_match_single_rank() {
  torch::manual_seed(3);  // same data on every rank
  // Both sizes divide by 2 and by 4, the rank counts used below, so all shards are equal.
  const int64_t H = 8, I = 16;
  at::Tensor x = torch::randn({2, 3, H});
  SCOPED_TRACE("tp=" + std::to_string(ps::get_tensor_model_parallel_world_size()));
  {
    // The weight has 32 rows in two blocks of 16. At four ranks, rank 1 holds rows 4-7 and 20-23.
    SCOPED_TRACE("column, fused blocks, bias, not gathered");
    compare_with_single_rank<tpc::ColumnParallelLinear>(
        tpc::ColumnParallelLinearOptions(H, 2 * I, kConfig).gather_output(false).fused_sizes({I, I}), x, false, 0,
        {I, I}, 0);
  }
  {
    SCOPED_TRACE("column, gathered, no bias");
    compare_with_single_rank<tpc::ColumnParallelLinear>(
        tpc::ColumnParallelLinearOptions(H, I, kConfig).bias(false).gather_output(true), x, false, 0);
  }
  at::Tensor h = torch::randn({2, 3, I});
  {
    SCOPED_TRACE("row, input parallel, bias whole");
    compare_with_single_rank<tpc::RowParallelLinear>(
        tpc::RowParallelLinearOptions(I, H, kConfig).input_is_parallel(true), h, true, 1);
  }
  {
    // Every rank passes the whole input and the layer takes its own slice, so the gradient must
    // come back whole on each rank.
    SCOPED_TRACE("row, input scattered, no bias");
    compare_with_single_rank<tpc::RowParallelLinear>(tpc::RowParallelLinearOptions(I, H, kConfig).bias(false), h, false,
                                                     1);
  }
  {
    SCOPED_TRACE("vocabulary embedding");
    at::Tensor ids = torch::randint(0, 16, {3, 5}, torch::kLong);
    compare_with_single_rank<tpc::VocabParallelEmbedding>(tpc::VocabParallelEmbeddingOptions(16, H, kConfig), ids,
                                                          false, 0);
  }
}

}  // namespace

TEST(TensorParallelLayers, MatchSingleRankAtTp2) {
  run_ranks(2, [] {
    ps::initialize_model_parallel(2, 1);
    layers_match_single_rank();
  });
}

TEST(TensorParallelLayers, MatchSingleRankAtTp4) {
  run_ranks(4, [] {
    ps::initialize_model_parallel(4, 1);
    layers_match_single_rank();
  });
}

TEST(TensorParallelLayers, MarksShardedParametersOnly) {
  tpc::RowParallelLinear row(tpc::RowParallelLinearOptions(4, 4, kConfig));
  tpc::ColumnParallelLinear col(tpc::ColumnParallelLinearOptions(4, 4, kConfig));
  EXPECT_TRUE(tpc::param_is_tensor_parallel(row.weight));
  // The row layer's bias is added to the full output and is whole on every rank, so it must not
  // carry the mark.
  EXPECT_FALSE(tpc::param_is_tensor_parallel(row.bias));
  EXPECT_TRUE(tpc::param_is_tensor_parallel(col.bias));
  EXPECT_EQ(tpc::param_partition_dim(row.weight), 1);
  // A tensor that was never marked reads as not parallel instead of raising an error.
  EXPECT_FALSE(tpc::param_is_tensor_parallel(torch::zeros({4})));
}

// Each mapping's forward and backward, with each rank feeding its own rank number.
TEST(TensorParallelMappings, ForwardAndBackwardCommunicate) {
  run_ranks(4, [] {
    ps::initialize_model_parallel(4, 1);
    const float r = static_cast<float>(ps::get_tensor_model_parallel_rank());
    auto check = [&](auto fn, at::Tensor in, const at::Tensor& fwd, const at::Tensor& grad_out, const at::Tensor& bwd,
                     const char* name) {
      SCOPED_TRACE(name);
      in.requires_grad_(true);
      // The null group stands for the tensor-parallel group set up above, as the four-rank sums
      // expected below show.
      at::Tensor out = fn(in, nullptr);
      EXPECT_TRUE(out.allclose(fwd)) << out;
      out.backward(grad_out);
      EXPECT_TRUE(in.grad().allclose(bwd)) << in.grad();
    };
    at::Tensor ones = torch::ones({2, 4});
    // Forward is the identity; backward sums the ranks' gradients, 1 + 2 + 3 + 4 = 10.
    check(tpc::copy_to_tensor_model_parallel_region, ones * r, ones * r, ones * (r + 1), ones * 10, "copy_to");
    // The reverse: forward sums 0 + 1 + 2 + 3 = 6, and backward hands each rank its own gradient
    // unchanged.
    check(tpc::reduce_from_tensor_model_parallel_region, ones * r, ones * 6, ones * (r + 1), ones * (r + 1),
          "reduce_from");
    at::Tensor row = torch::arange(4, torch::kFloat).repeat({2, 1});
    // Cloned because check turns on requires_grad for its input, and row is used again below as an
    // expected value. Backward joins the ranks' r + 1 into 1, 2, 3, 4.
    check(tpc::scatter_to_tensor_model_parallel_region, row.clone(), torch::full({2, 1}, r), torch::full({2, 1}, r + 1),
          torch::arange(1, 5, torch::kFloat).repeat({2, 1}), "scatter_to");
    // All ranks feed back the same gradient 0, 2, 4, 6 and each keeps its own column, 2r. Summing
    // over the ranks as well would give 8r.
    check(tpc::gather_from_tensor_model_parallel_region, torch::full({2, 1}, r), row,
          torch::arange(4, torch::kFloat).repeat({2, 1}) * 2, torch::full({2, 1}, 2 * r), "gather_from");
  });
}

// Against the unsharded cross entropy, in value and logits gradient, with ignored rows
// and logits of +-1e4.
TEST(VocabParallelCrossEntropy, MatchesUnshardedAtTp2) {
  run_ranks(2, [] {
    ps::initialize_model_parallel(2, 1);
    const int tp = 2, r = ps::get_tensor_model_parallel_rank();
    torch::manual_seed(5);
    const int64_t N = 7, V = 12;
    at::Tensor logits = torch::randn({N, V}) * 3;
    // exp(1e4) overflows a float, so a softmax that does not first subtract the row's maximum
    // gives inf or nan here. Rows 2 and 3 have losses near 1e4, row 4 a loss near 0.
    logits[2][5] = 1e4;  // extreme, target elsewhere
    logits[3][1] = -1e4;
    logits[4][9] = 1e4;  // extreme, target here
    // With 12 classes on two ranks, rank 0 owns targets 0, 3 and 1, and rank 1 owns 11, 9 and 6.
    at::Tensor labels = torch::tensor({0, 11, 3, 1, 9, -100, 6}, torch::kLong);
    // The sharded function is not told about -100. The mask drops that row from value and
    // gradient, as ignore_index does for the reference.
    at::Tensor valid = (labels != -100).to(torch::kFloat);

    at::Tensor full = logits.clone().requires_grad_(true);
    at::Tensor ref = torch::nn::functional::cross_entropy(
        full, labels, torch::nn::functional::CrossEntropyFuncOptions().reduction(torch::kNone).ignore_index(-100));
    (ref * valid).sum().backward();

    at::Tensor local = piece(logits, 1, r, tp).contiguous().requires_grad_(true);
    at::Tensor ours = tpc::vocab_parallel_cross_entropy(local, labels);
    ASSERT_EQ(ours.sizes(), (std::vector<int64_t>{N}));
    // Checked before masking and on the ignored row too: inf or nan times zero is nan and would
    // spoil the masked sum.
    EXPECT_TRUE(torch::isfinite(ours).all().item<bool>());
    EXPECT_TRUE(at::allclose(ours * valid, ref * valid, 1e-5, 1e-4)) << ours << ref;
    (ours * valid).sum().backward();
    expect_close(local.grad(), piece(full.grad(), 1, r, tp), "logits grad");
  });
}

TEST(VocabParallelCrossEntropy, SingleRankEqualsCrossEntropy) {
  at::Tensor logits = torch::randn({5, 9}, torch::kDouble).to(torch::kFloat);
  // Covers the first and last class and a repeated one.
  at::Tensor labels = torch::tensor({0, 8, 4, 4, 2}, torch::kLong);
  at::Tensor ref = torch::nn::functional::cross_entropy(
      logits, labels, torch::nn::functional::CrossEntropyFuncOptions().reduction(torch::kNone));
  EXPECT_TRUE(at::allclose(tpc::vocab_parallel_cross_entropy(logits, labels), ref, 1e-6, 1e-6));
  // Three labels for five rows must be refused, not broadcast or read past the end.
  EXPECT_THROW(tpc::vocab_parallel_cross_entropy(logits, labels.narrow(0, 0, 3)), std::invalid_argument);
}
