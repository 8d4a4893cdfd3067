// Decoder layers (whole and in halves) and the norm-and-output head: the residual structure,
// parameter names, argument handling, and the vocabulary-sharded head at tp = 2 on real ranks
// against the tp = 1 head.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/model/fixtures.h"
#include "tests/support/multirank.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/tensor_parallel/layers.h"
#include "vorlen/core/tensor_parallel/mappings.h"
#include "vorlen/model/llama/layers/decoder_layer.h"
#include "vorlen/model/llama/layers/head.h"
#include "vorlen/model/llama/pipeline_llama.h"

namespace ps = vorlen::core::parallel_state;
using namespace vorlen::model::llama;
using vorlen::testing::close;
using vorlen::testing::shard;

namespace {

// Lays the two settings over tiny_config and leaves the rest, so the tests below can rely on H 32,
// V 64, seq_len 17 and rms_norm_eps 1e-5.
std::shared_ptr<LlamaConfig> config_for(bool bias, const std::string& device) {
  return vorlen::testing::tiny_config({{"attention_bias", bias}, {"device", device}});
}

// The rotary pair and mask a stage would build for S positions.
struct Context {
  RotaryPair r;
  // Holds either a plain flag or a boolean tensor; context_for picks the form by the configured
  // device.
  Mask m;
};

// The rotary pair is cut to the S positions of x, but the tensor mask takes its side from the
// config. With seq_len 17 it is 16 x 16 even when x has 5 or 7 positions, so the layers are also
// exercised with a mask larger than the input.
Context context_for(const std::shared_ptr<LlamaConfig>& c, const at::Tensor& x) {
  LlamaRotaryEmbedding rope(c);
  auto [cos, sin] = rope.forward(x, x.size(1));
  Context ctx{{cos, sin}, true};
  // triu(1) keeps True strictly above the diagonal, so the True entries mark the positions after
  // the querying one; the diagonal itself stays False.
  if (c->device() != "cuda") ctx.m = torch::ones({c->seq_len() - 1, c->seq_len() - 1}, torch::kBool).triu(1);
  return ctx;
}

// Every parameter (norm weights and biases included) gets a random value, so no term of the
// layer can hide behind ones or zeros.
void randomise(torch::nn::Module& m, uint64_t seed) {
  // The parameters are leaves that require grad, and autograd rejects an in-place copy_ into such
  // a leaf while gradients are being recorded.
  torch::NoGradGuard g;
  // This resets the global generator, so the values depend on the seed and on the order of the
  // parameters. A caller that draws more tensors without reseeding continues the same stream and
  // is reproducible too.
  torch::manual_seed(seed);
  for (auto& p : m.named_parameters()) {
    const double centre = p.key().find("norm") != std::string::npos ? 1.0 : 0.0;  // norm weights near one
    p.value().copy_(torch::randn(p.value().sizes()) * 0.3 + centre);
  }
}

// Walks the parameters of dst, so src may hold more than dst needs: a half layer takes its share
// from the whole one by name.
void copy_from(torch::nn::Module& dst, torch::nn::Module& src) {
  torch::NoGradGuard g;
  auto from = src.named_parameters();
  for (auto& p : dst.named_parameters()) {
    // ASSERT_TRUE returns from this helper only, which is why the helper must return void; the
    // calling test carries on with the remaining parameters uncopied.
    ASSERT_TRUE(from.contains(p.key())) << p.key();
    p.value().copy_(from[p.key()]);
  }
}

// Builds the expected keys in registration order: attention, then MLP, then the norms last,
// although the input norm is applied first. The caller compares whole vectors, so a missing, extra
// or reordered name fails.
std::vector<std::string> layer_names(bool bias, bool attention, bool mlp, bool both_norms) {
  std::vector<std::string> n;
  if (attention) {
    n.push_back("self_attn.qkv_proj.weight");
    if (bias) n.push_back("self_attn.qkv_proj.bias");
    n.push_back("self_attn.o_proj.weight");
    if (bias) n.push_back("self_attn.o_proj.bias");
  }
  if (mlp) n.insert(n.end(), {"mlp.gate_up_proj.weight", "mlp.down_proj.weight"});
  // A half owns just the norm in front of its own block. For the attention half (attention true,
  // mlp false, both_norms false) this line adds the input norm and the next adds nothing; the MLP
  // half is the mirror case.
  if (attention && (both_norms || !mlp)) n.push_back("input_layernorm.weight");
  if (mlp && (both_norms || !attention)) n.push_back("post_attention_layernorm.weight");
  return n;
}

TEST(ParallelDecoderLayer, ParameterNamesInOrder) {
  auto pc = vorlen::testing::tiny_parallel_config();
  for (bool bias : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "bias " << bias);
    auto c = config_for(bias, "cpu");
    EXPECT_EQ(ParallelDecoderLayer(c, pc).named_parameters().keys(), layer_names(bias, true, true, true));
    EXPECT_EQ(ParallelAttentionOfDecoderLayer(c, pc).named_parameters().keys(), layer_names(bias, true, false, false));
    EXPECT_EQ(ParallelMLPOfDecoderLayer(c, pc).named_parameters().keys(), layer_names(bias, false, true, false));
  }
  // The norm weights are whole (H) and start at one.
  ParallelDecoderLayer layer(config_for(false, "cpu"), pc);
  EXPECT_TRUE(at::equal(layer.input_layernorm->weight, torch::ones({32})));
  EXPECT_TRUE(at::equal(layer.post_attention_layernorm->weight, torch::ones({32})));
  EXPECT_DOUBLE_EQ(layer.input_layernorm->eps, 1e-5);
}

// The whole layer is x + a, a = self_attn(norm1(x)), then h + mlp(norm2(h)), with the block
// inputs themselves added back; the attention half then the MLP half, given the same
// weights, is exactly the whole layer; neither modifies its input.
TEST(ParallelDecoderLayer, HalvesReproduceWholeLayer) {
  auto pc = vorlen::testing::tiny_parallel_config();
  for (bool bias : {false, true})
    for (const std::string device : {"cuda", "cpu"}) {
      SCOPED_TRACE(::testing::Message() << "bias " << bias << ", " << device);
      auto c = config_for(bias, device);
      ParallelDecoderLayer whole(c, pc);
      ParallelAttentionOfDecoderLayer first(c, pc);
      ParallelMLPOfDecoderLayer second(c, pc);
      randomise(whole, 5);
      copy_from(first, whole);
      copy_from(second, whole);
      // Reseeding here makes x and dy independent of how many numbers randomise drew, which
      // changes with the bias setting.
      torch::manual_seed(8);
      // dy serves as the gradient fed into the output: the backward pass of (y * dy).sum() starts
      // from dy at y. Random values weight each output element differently, so errors are unlikely
      // to cancel as they could under a plain sum.
      const at::Tensor x = torch::randn({2, 7, 32}), dy = torch::randn({2, 7, 32});
      const at::Tensor x_before = x.clone();
      Context ctx = context_for(c, x);

      // Two separate leaves keep the input gradients of the two paths apart; a shared leaf would
      // accumulate both.
      at::Tensor xw = x.clone().requires_grad_(true), xh = x.clone().requires_grad_(true);
      at::Tensor y = whole.forward(xw, &ctx.r, &ctx.m);
      at::Tensor h = first.forward(xh, &ctx.r, &ctx.m);
      // Cloned before the MLP half runs, since a detached tensor alone would share storage with h
      // and follow any in-place change.
      const at::Tensor h_before = h.detach().clone();
      at::Tensor y_halves = second.forward(h, &ctx.r, &ctx.m);
      // Exact equality, not a tolerance: splitting the layer must not change a single value.
      EXPECT_TRUE(at::equal(y, y_halves)) << "max abs diff " << (y - y_halves).abs().max().item<double>();
      EXPECT_TRUE(at::equal(x, x_before)) << "the layer changed its input";
      EXPECT_TRUE(at::equal(h, h_before)) << "the MLP half changed its input";

      // The same residual structure written out from the sub-modules.
      {
        torch::NoGradGuard g;
        const double eps = c->rms_norm_eps();
        at::Tensor a = whole.self_attn->forward(rms_norm(x, whole.input_layernorm->weight, eps), &ctx.r, &ctx.m);
        at::Tensor hh = x + a;
        at::Tensor expected = hh + whole.mlp->forward(rms_norm(hh, whole.post_attention_layernorm->weight, eps));
        EXPECT_TRUE(close(y, expected));
        EXPECT_TRUE(close(h, hh));
      }

      (y * dy).sum().backward();
      (y_halves * dy).sum().backward();
      // h was passed on undetached, so the backward pass of the second path runs through the MLP
      // half and on through the attention half to xh.
      EXPECT_TRUE(close(xw.grad(), xh.grad(), 1e-6, 1e-6)) << "input grad";
      auto grads_of_halves = first.named_parameters();
      // The halves have no parameter name in common, so the merged dictionary holds one gradient
      // for each parameter of the whole layer.
      grads_of_halves.update(second.named_parameters());
      for (auto& p : whole.named_parameters())
        EXPECT_TRUE(close(p.value().grad(), grads_of_halves[p.key()].grad(), 1e-6, 1e-6)) << p.key();
    }
}

// With o_proj and down_proj zero (and no bias) both residual branches vanish.
TEST(ParallelDecoderLayer, ZeroOutputProjectionsReturnInput) {
  for (const std::string device : {"cuda", "cpu"}) {
    SCOPED_TRACE(device);
    auto c = config_for(false, device);
    ParallelDecoderLayer layer(c, vorlen::testing::tiny_parallel_config());
    randomise(layer, 6);
    {
      torch::NoGradGuard g;
      layer.self_attn->o_proj->weight.zero_();
      layer.mlp->down_proj->weight.zero_();
    }
    const at::Tensor x = torch::randn({3, 5, 32});
    Context ctx = context_for(c, x);
    // With both projections zero, a is 0, h is x + 0 and the MLP adds 0 again, so the result
    // equals x exactly and needs no tolerance.
    EXPECT_TRUE(at::equal(layer.forward(x, &ctx.r, &ctx.m), x));
  }
}

TEST(ParallelDecoderLayer, RotaryAndMaskArguments) {
  auto pc = vorlen::testing::tiny_parallel_config();
  auto c = config_for(false, "cpu");
  const at::Tensor x = torch::randn({2, 5, 32});
  Context ctx = context_for(c, x);
  ParallelDecoderLayer whole(c, pc);
  EXPECT_THROW(whole.forward(x), vorlen::ValueError);
  // Supplying the mask does not excuse a missing rotary pair; the attention half below is checked
  // with each argument missing in turn.
  EXPECT_THROW(whole.forward(x, nullptr, &ctx.m), vorlen::ValueError);
  ParallelAttentionOfDecoderLayer first(c, pc);
  EXPECT_THROW(first.forward(x, nullptr, &ctx.m), vorlen::ValueError);
  EXPECT_THROW(first.forward(x, &ctx.r, nullptr), vorlen::ValueError);
  ParallelMLPOfDecoderLayer second(c, pc);
  randomise(second, 2);
  // The MLP half takes the same arguments as the other layers but its result must not depend on
  // them, so leaving them out is allowed.
  EXPECT_TRUE(at::equal(second.forward(x), second.forward(x, &ctx.r, &ctx.m)));
}

// ---- head --------------------------------------------------------------------------------

TEST(ParallelRMSNormHead, SingleRankIsNormThenProjection) {
  auto c = config_for(false, "cpu");
  ParallelRMSNormHead head(c, vorlen::testing::tiny_parallel_config());
  EXPECT_EQ(head.named_parameters().keys(), (std::vector<std::string>{"norm.weight", "lm_head.weight"}));
  // One row per vocabulary entry, [V, H], which is why the expected logits below multiply by the
  // transpose.
  EXPECT_EQ(head.lm_head->weight.sizes(), (std::vector<int64_t>{64, 32}));
  randomise(head, 4);
  // The factor 3 brings the root mean square of x to about 3, so a head that skipped the
  // normalisation would be clearly off.
  const at::Tensor x = torch::randn({2, 5, 32}) * 3;
  const at::Tensor before = x.clone();
  at::Tensor xd = x.to(torch::kDouble);
  // The reference is computed in double to keep its own rounding out of the comparison. The mean
  // runs over H with the dimension kept for broadcasting, and eps is added inside the square root.
  at::Tensor normed = head.norm->weight.to(torch::kDouble) * xd / (xd.pow(2).mean(-1, true) + 1e-5).sqrt();
  // Cast back to float because allclose requires both tensors to have the same dtype.
  at::Tensor expected = torch::matmul(normed, head.lm_head->weight.to(torch::kDouble).t()).to(torch::kFloat);
  EXPECT_TRUE(close(head.forward(x), expected));
  EXPECT_TRUE(at::equal(x, before));
}

// Runs on every rank. The reference head has to be built before initialize_model_parallel so that
// it holds the full vocabulary; the head under test is built after it and holds only this rank's
// rows.
void head_matches_single_rank(int tp) {
  auto c = config_for(false, "cpu");
  auto pc = vorlen::testing::tiny_parallel_config();
  vorlen::core::tensor_parallel::manual_seed(12);
  ParallelRMSNormHead ref(c, pc);
  ps::initialize_model_parallel(tp, 1);
  const int r = ps::get_tensor_model_parallel_rank();
  vorlen::core::tensor_parallel::manual_seed(12);
  ParallelRMSNormHead par(c, pc);
  // Same seed: rank r holds vocabulary rows [r V/tp, (r+1) V/tp).
  ASSERT_TRUE(close(par.lm_head->weight, shard(ref.lm_head->weight, 0, r, tp), 0, 0));
  {
    torch::NoGradGuard g;
    // The norm weight is not sharded, so a fixed seed gives every rank the same w, here in [0.5,
    // 1.5). Values other than one make the norm weight count in the result.
    torch::manual_seed(13);
    at::Tensor w = torch::rand({32}) + 0.5;
    ref.norm->weight.copy_(w);
    par.norm->weight.copy_(w);
  }
  // All ranks need the same x, or the gathered pieces would belong to different inputs.
  torch::manual_seed(14);
  const at::Tensor x = torch::randn({2, 7, 32});
  at::Tensor logits = par.forward(x);
  ASSERT_EQ(logits.sizes(), (std::vector<int64_t>{2, 7, 64 / tp}));
  // A collective call that every rank must reach; it joins the pieces along the last dimension,
  // from [2, 7, 32] per rank to [2, 7, 64] at tp = 2.
  at::Tensor gathered = vorlen::core::tensor_parallel::gather_from_tensor_model_parallel_region(logits);
  EXPECT_TRUE(close(gathered, ref.forward(x)));
}

TEST(ParallelRMSNormHead, ConcatenatedLogitsMatchSingleRankAtTp2) {
  vorlen::testing::run_ranks(2, [] { head_matches_single_rank(2); });
}

}  // namespace
