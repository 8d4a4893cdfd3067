// The model builder: ModelLayout's one validation (each refusal names the setting and its
// factors), its JSON form (the names trainer_state.json records), and two models of different
// settings in one process, each matching the independent Llama as if it were alone.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "tests/model/fixtures.h"
#include "tests/model/llama_reference.h"
#include "tests/support/multirank.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/model/llama/build.h"
#include "vorlen/model/llama/stages/protocol.h"

namespace ps = vorlen::core::parallel_state;
using namespace vorlen::model::llama;
using json = nlohmann::json;

namespace {

// Checks the settings object from three sides: what validation refuses, what its JSON keeps, and
// what the models and inputs made from it do. Each table row pairs a layout with a process count,
// a micro-batch count and a fragment the error text must contain. The model test passes one set of
// full weights through load into both models, then logits_of pads, runs, gathers and trims so that
// the result can be compared with the reference. Its body runs on two ranks, which must make the
// same calls in the same order because the gathering is collective.
struct Refusal {
  std::string name;
  ModelLayout layout;
  int world;
  int64_t micro_batches;
  std::string message;
};

TEST(ModelLayout, ValidateNamesTheSettingAndItsFactors) {
  // tiny_config: 2 layers, 4 query heads, 2 kv heads, I 48, V 64.
  const auto config = vorlen::testing::tiny_config();
  // The numbers come from the tiny model. Split into half-layers it has 1 + 4 + 1 = 6 units, fewer
  // than the 4 x 2 = 8 stages asked for, and a partition ending at 7 overshoots. With whole layers
  // it has 1 + 2 + 1 = 4 units, so {0, 5} has both the wrong count and the wrong end. The tp 4
  // case uses 4 processes so that the world size divides and the kv heads are what fails.
  const std::vector<Refusal> cases = {
      {"layout", ModelLayout().layout("interleaved"), 1, 0,
       "`layout` must be 'fused' or 'per-layer', got 'interleaved'"},
      {"attention form", ModelLayout().attention_form("tpu"), 1, 0,
       "`attention_form` must be 'cpu', 'cuda' or 'npu', got 'tpu'"},
      {"zero micro-batch", ModelLayout().micro_batch(0), 1, 0, "`micro_batch` must be at least 1, got 0"},
      {"negative interval", ModelLayout().recompute_interval(-1), 1, 0, "`recompute_interval` must not be negative"},
      {"bf16 over bf16", ModelLayout().precision("bf16").dtype("bfloat16"), 1, 0,
       "`precision` bf16 keeps float32 parameters and computes in bfloat16; it does not take `dtype` bfloat16"},
      {"whole layers fused", ModelLayout().split_dlayer(false), 1, 0, "`split_dlayer` false needs `layout` per-layer"},
      {"virtual stages, one rank", ModelLayout().virtual_stages(2), 1, 0,
       "`virtual_stages` 2 needs at least two pipeline stages (`pp` is 1)"},
      {"interleaved micro-batches", ModelLayout().pp(2).virtual_stages(2), 2, 3,
       "micro-batches (`grad_accum` 3) to be a multiple of `pp` (2)"},
      {"world", ModelLayout().tp(2), 3, 0,
       "tensor-parallel size 2 x pipeline-parallel size 1 = 2 does not divide the number of processes (3)"},
      {"kv heads", ModelLayout().tp(4), 4, 0, "the model's num_key_value_heads (2) is not divisible by 4"},
      {"too many stages", ModelLayout().pp(4).virtual_stages(2), 4, 0,
       "the model has 6 pipeline units, fewer than the 8 model stages (pp 4 x virtual stages 2)"},
      {"partition", ModelLayout().pp(2).partition({0, 3, 7}), 2, 0,
       "`partition` 0,3,7 does not fit the model: it needs 3 increasing boundaries from 0 to 6 (embedding, 4 "
       "half-layers, head)"},
      {"per-layer partition", ModelLayout().layout("per-layer").split_dlayer(false).pp(2).partition({0, 5}), 2, 0,
       "`partition` 0,5 does not fit the model: it needs 3 increasing boundaries from 0 to 4 (2 decoder layers plus "
       "embedding and head)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message has to be inspected, so the exception is caught by hand. An exception of another
    // type is not caught here and fails the test.
    try {
      c.layout.validate(*config, c.world, c.micro_batches);
      // Reached only when validate returns. The failure is non-fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const vorlen::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // 2 x 2 = 4 divides 8 processes. Three micro-batches are not a multiple of pp 2, but that is
  // accepted here because virtual_stages is 1.
  EXPECT_NO_THROW(ModelLayout().tp(2).pp(2).virtual_stages(1).validate(*config, 8, 3));
  // Whole layers give 4 units, so {0, 2, 4} has the required 3 boundaries and puts two units on
  // each stage.
  EXPECT_NO_THROW(
      ModelLayout().layout("per-layer").split_dlayer(false).pp(2).partition({0, 2, 4}).validate(*config, 2));
}

TEST(ModelLayout, JsonUsesTheTrainerStateNames) {
  // This layout is serialised but never validated, so the values need not fit a model. The seed is
  // the largest unsigned 64-bit value, which a signed integer or a double could not carry exactly.
  const ModelLayout layout = ModelLayout()
                                 .tp(2)
                                 .pp(3)
                                 .virtual_stages(2)
                                 .layout("per-layer")
                                 .partition({0, 1, 2, 3, 4, 5, 6})
                                 .split_dlayer(false)
                                 .seq_len(33)
                                 .micro_batch(5)
                                 .recompute_interval(2)
                                 .recompute_grad_step(3)
                                 .low_mem(true)
                                 .attention_form("cuda")
                                 .dtype("bfloat16")
                                 .precision("fp32")
                                 .grad_reduce_dtype("bfloat16")
                                 .seed(18446744073709551615ull);
  // Three keys differ from their setters: recompute_interval becomes
  // activation_checkpoint_interval, recompute_grad_step becomes checkpoint_grad_step, and
  // attention_form becomes device.
  const json j = layout.to_json();
  // The keys of the "job" settings of trainer_state.json written before ModelLayout existed.
  const json expected = {{"tp", 2},
                         {"pp", 3},
                         {"virtual_stages", 2},
                         {"layout", "per-layer"},
                         {"partition", {0, 1, 2, 3, 4, 5, 6}},
                         {"split_dlayer", false},
                         {"seq_len", 33},
                         {"micro_batch", 5},
                         {"activation_checkpoint_interval", 2},
                         {"checkpoint_grad_step", 3},
                         {"low_mem", true},
                         {"device", "cuda"},
                         {"dtype", "bfloat16"},
                         {"precision", "fp32"},
                         {"grad_reduce_dtype", "bfloat16"},
                         {"seed", 18446744073709551615ull}};
  // Object equality ignores key order but fails on a missing, renamed or additional key.
  EXPECT_EQ(j, expected);
  EXPECT_EQ(ModelLayout::from_json(j).to_json(), j);
  // Absent settings keep their defaults; unknown ones are ignored.
  const ModelLayout partial = ModelLayout::from_json({{"seq_len", 64}, {"zero", 1}});
  EXPECT_EQ(partial.seq_len(), 64);
  EXPECT_EQ(partial.to_json()["micro_batch"], 1);
  // Each value would turn into something plausible if converted carelessly: 1.5 would truncate to
  // 1, 4294967296 is 2^32 and would become 0 in 32 bits, and -1 would wrap to the largest seed.
  for (const json& bad : {json{{"tp", "2"}}, json{{"seq_len", 1.5}}, json{{"tp", 4294967296}}, json{{"seed", -1}},
                          json{{"partition", {0, "x"}}}, json{{"low_mem", 1}}}) {
    try {
      ModelLayout::from_json(bad);
      ADD_FAILURE() << bad.dump() << " accepted";
    } catch (const vorlen::ValueError& e) {
      // Each bad object has a single key, so the first key is the setting the error must name.
      EXPECT_NE(std::string(e.what()).find(bad.begin().key()), std::string::npos) << e.what();
    }
  }
}

// Loads the full Hugging Face weights into a built model, as from_pretrained does.
void load(LlamaForCausalLMPipe& model, const vorlen::testing::HFWeights& hf) {
  StateDict tmp, sd;
  // The clones keep the caller's tensors apart from the map handed to the model, since the same
  // weights are loaded into a second model later.
  for (const auto& kv : hf) tmp.insert(kv.key(), kv.value().clone());
  model.get_weights_(sd, tmp);
  // Without this guard, autograd rejects an in-place copy into a leaf parameter that requires
  // gradients.
  torch::NoGradGuard g;
  for (auto& p : model.named_parameters()) p.value().copy_(sd[p.key()]);
}

// The model's logits for `ids` [B, S] on the real positions, gathered over the tensor group; in
// low-memory mode only the source rank's input counts, the others are handed garbage.
at::Tensor logits_of(LlamaForCausalLMPipe& model, const ModelLayout& layout, const at::Tensor& ids) {
  at::Tensor in = ids;
  // The garbage differs from the real input in both shape and values, so a rank that used its own
  // input would not reproduce the reference.
  if (layout.low_mem() && ps::get_tensor_model_parallel_rank() != 0) in = torch::full({1, 3}, 5, torch::kLong);
  at::Tensor targets = torch::zeros_like(in);
  torch::NoGradGuard g;
  auto out = model.forward(stage_inputs(layout, in, targets));
  // Each rank holds a slice of the vocabulary dimension, so the parts are joined on the last axis
  // in rank order. Every rank of the group must reach this call.
  auto parts = ps::get_tensor_model_parallel_group()->all_gather(out[0].contiguous());
  // The width comes from ids, not from the possibly replaced input. For the first model this keeps
  // 12 of 16 positions and drops the padding.
  return at::cat(parts, -1).narrow(1, 0, ids.size(1));
}

// A training model and an evaluation model with another layout, sequence length and
// micro-batch, both in low-memory mode: before the stages kept their own settings, building the
// second overwrote the first's SLEN and BS (its receive buffers took the wrong shape).
void two_models_keep_their_settings() {
  auto config = vorlen::testing::tiny_config();
  const auto hf = vorlen::testing::random_hf_weights(*config, 5);
  const ModelLayout a = ModelLayout().tp(2).seq_len(16).micro_batch(2).low_mem(true);
  const ModelLayout b = ModelLayout().tp(2).layout("per-layer").seq_len(8).micro_batch(1).low_mem(true);
  // The same seed on both ranks gives them identical ids, and so identical reference logits to
  // compare with.
  torch::manual_seed(3);
  const at::Tensor ids_a = torch::randint(0, 64, {2, 12}, torch::kLong);  // 12 real positions of 16
  const at::Tensor ids_b = torch::randint(0, 64, {1, 8}, torch::kLong);
  const at::Tensor want_a = vorlen::testing::reference_logits(*config, hf, ids_a);
  const at::Tensor want_b = vorlen::testing::reference_logits(*config, hf, ids_b);

  auto model_a = build_model(a, *config);
  load(*model_a, hf);
  model_a->eval();
  // Checked before the second model exists, so a later mismatch points to interference between the
  // two.
  EXPECT_TRUE(vorlen::testing::close(logits_of(*model_a, a, ids_a), want_a, 1e-4, 1e-4));

  auto model_b = build_model(b, *config);
  load(*model_b, hf);
  model_b->eval();
  // The globals hold the latest construction's values, for callers that read them.
  EXPECT_EQ(SLEN, 8);
  EXPECT_EQ(BS, 1);
  // The first model's own context must still hold 16 and 2 although the globals now say 8 and 1.
  EXPECT_EQ(model_a->stage_context.slen, 16);
  EXPECT_EQ(model_a->stage_context.batch_size, 2);
  // The first round runs model_a after model_b was built, the second after model_b has also run
  // forward.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(vorlen::testing::close(logits_of(*model_a, a, ids_a), want_a, 1e-4, 1e-4));
    EXPECT_TRUE(vorlen::testing::close(logits_of(*model_b, b, ids_b), want_b, 1e-4, 1e-4));
  }
  // These globals outlive both models, so they are put back for whatever runs next in this
  // process.
  RANK = -1, SRC = -1, LOW = false, BS = 1, SLEN = 2047;
}

TEST(ModelBuilder, TwoModelsInOneProcessKeepTheirSettings) {
  vorlen::testing::run_ranks(2, two_models_keep_their_settings);
}

TEST(ModelBuilder, StageInputsCarryTheMarkerInTheFusedLayout) {
  // The batch is 2 and the width 3, so a marker of 3 can only match the row width, not the batch
  // size.
  const at::Tensor ids = torch::arange(6, torch::kLong).view({2, 3});
  const at::Tensor targets = ids + 10;
  auto fused = stage_inputs(ModelLayout(), ids, targets);
  EXPECT_TRUE(fused[1].equal(torch::tensor({{3, 10, 11, 12}, {3, 13, 14, 15}}, torch::kLong)));
  auto per_layer = stage_inputs(ModelLayout().layout("per-layer"), ids, targets);
  // Identity rather than equality: the per-layer layout must hand back the very same tensor, with
  // no marker column and no copy.
  EXPECT_TRUE(per_layer[1].is_same(targets));
}

}  // namespace
