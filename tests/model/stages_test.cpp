// Pipeline stages of both layouts against an independent single-rank Llama, at tp = 1 in
// this process and at tp = 2 on real ranks: logits on the real positions, pads, label widths,
// the loss, activation checkpointing and the low-memory input broadcast.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "tests/model/fixtures.h"
#include "tests/model/llama_reference.h"
#include "tests/support/multirank.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/model/llama/loss/cross_entropy.h"
#include "vorlen/model/llama/pipeline/key_map.h"
#include "vorlen/model/llama/pipeline/weight_conversion.h"
#include "vorlen/model/llama/stages/embedding_pipe.h"
#include "vorlen/model/llama/stages/fused_stages.h"
#include "vorlen/model/llama/stages/wrappers.h"

namespace ps = vorlen::core::parallel_state;
using namespace vorlen::model::llama;
using vorlen::testing::close;
using vorlen::testing::HFWeights;

namespace {

using StageFn = std::function<Activations(const Activations&)>;

// The two vectors grow together, so forwards[0] is the first stage alone and modules[0] its
// parameters. The modules are held by base pointer, which is enough for train() and
// named_parameters().
struct Chain {
  std::vector<std::shared_ptr<torch::nn::Module>> modules;
  std::vector<StageFn> forwards;
  // x is taken by value and overwritten stage by stage, so the caller's input stays usable. The
  // tests rely on this when they probe forwards[0] and then run the whole chain on the same batch.
  Activations run(Activations x) const {
    for (const auto& f : forwards) x = f(x);
    return x;
  }
  void train(bool on) {
    for (auto& m : modules) m->train(on);
  }
};

template <class T>
void add(Chain& c, std::shared_ptr<T> m) {
  c.modules.push_back(m);
  // The lambda captures the concrete type T because the torch::nn::Module base offers no forward
  // to call. The shared_ptr copy also keeps the stage alive as long as the function.
  c.forwards.push_back([m](const Activations& in) { return m->forward(in); });
}

// Fills every parameter of engine layer `index` from the full Hugging Face weights through the
// key map and the loading conversion, exactly as checkpoint loading does.
void load_hf(torch::nn::Module& module, int index, const Pipe2HF& full_map, const HFWeights& hf) {
  // Key map entries start with the engine layer index, while named_parameters() knows nothing of
  // it, so every lookup below adds the prefix.
  const std::string prefix = std::to_string(index) + ".";
  std::vector<std::string> local;
  for (const auto& p : module.named_parameters()) local.push_back(prefix + p.key());
  Pipe2HF map = restrict_to(full_map, local);
  // Fatal assertions work only in void functions, which is why loading fills the module in place
  // and returns nothing. A stage without layers passes with 0 == 0.
  ASSERT_EQ(map.size(), local.size()) << "unmapped parameters in layer " << index;
  StateDict tmp, sd;
  for (const auto& kv : hf) tmp.insert(kv.key(), kv.value());
  // The rank and the world size choose this rank's shard, so all ranks start from the same full
  // weights and sd ends up with tensors of the local parameter sizes.
  get_weights_(sd, tmp, map, ps::get_tensor_model_parallel_rank(), ps::get_tensor_model_parallel_world_size());
  // Parameters are leaves that require gradients, and autograd rejects an in-place copy_ into them
  // outside no-grad mode.
  torch::NoGradGuard g;
  for (auto& p : module.named_parameters()) p.value().copy_(sd[prefix + p.key()]);
}

// The fused layout for unit boundaries b, built as the pipeline model builds it.
Chain fused_chain(const LlamaConfigPtr& c, const ParallelConfigPtr& pc, const std::vector<int64_t>& b,
                  const HFWeights& hf) {
  Chain chain;
  // Units count the embedding as 0, then attention and MLP halves in turn, then the head. Two
  // layers give 6 units and three give 8, so b has to end at 2 * layers + 2.
  Pipe2HF map = get_pipe2hf(c->num_hidden_layers(), c->attention_bias(), true, 1, b);
  const size_t n = b.size();
  if (n > 2) {
    // The start stage takes a first half-layer and a count. The embedding uses one unit, so {0, 3,
    // 6} gives 3 - 0 - 1 = 2 half-layers: attention and MLP of layer 0.
    auto start = std::make_shared<ParallelStartPipe>(c, pc, 0, b[1] - b[0] - 1);
    load_hf(*start, 0, map, hf);
    add(chain, start);
    for (size_t k = 1; k + 2 < n; ++k) {
      // Half-layers are numbered without the embedding, hence b[k] - 1. For {0, 2, 4, 6} this is
      // first 1, count 2: the MLP of layer 0 and the attention of layer 1. Equal boundaries give
      // count 0, an empty stage.
      auto mid = std::make_shared<ParallelMiddlePipe>(c, pc, b[k] - 1, b[k + 1] - b[k]);
      load_hf(*mid, static_cast<int>(k), map, hf);
      add(chain, mid);
    }
    // The head takes the last unit, so it is subtracted from the count. {0, 3, 6} gives first 2,
    // count 2, and {0, 5, 6} gives first 4, count 0, a stage with the head alone.
    auto end = std::make_shared<ParallelEndPipe>(c, pc, b[n - 2] - 1, b[n - 1] - b[n - 2] - 1);
    load_hf(*end, static_cast<int>(n - 2), map, hf);
    add(chain, end);
  } else {
    // Embedding and head both sit in this stage, so two units come off: {0, 6} leaves 4
    // half-layers and {0, 8} leaves 6.
    auto whole = std::make_shared<ParallelLlamaPipe>(c, pc, 0, b[1] - b[0] - 2);
    load_hf(*whole, 0, map, hf);
    add(chain, whole);
  }
  return chain;
}

// Builds one module per engine layer. The running index must follow the numbering of the key map:
// with two layers the head is 5 when layers are split into halves and 3 when they are whole.
Chain per_layer_chain(const LlamaConfigPtr& c, const ParallelConfigPtr& pc, bool split, const HFWeights& hf) {
  Chain chain;
  Pipe2HF map = get_pipe2hf(c->num_hidden_layers(), c->attention_bias(), split);
  int index = 0;
  auto emb = std::make_shared<ParallelEmbeddingPipe>(c, pc);
  load_hf(*emb, index++, map, hf);
  add(chain, emb);
  for (int64_t l = 0; l < c->num_hidden_layers(); ++l) {
    if (split) {
      auto attn = std::make_shared<ParallelAttentionOfDecoderLayerPipe>(c, pc);
      load_hf(*attn, index++, map, hf);
      add(chain, attn);
      auto mlp = std::make_shared<ParallelMLPOfDecoderLayerPipe>(c, pc);
      load_hf(*mlp, index++, map, hf);
      add(chain, mlp);
    } else {
      auto layer = std::make_shared<ParallelDecoderLayerPipe>(c, pc);
      load_hf(*layer, index++, map, hf);
      add(chain, layer);
    }
  }
  auto head = std::make_shared<ParallelRMSNormHeadPipe>(c, pc);
  load_hf(*head, index, map, hf);
  add(chain, head);
  return chain;
}

// Joins the vocabulary shards in group order along the last dimension, turning V / tp columns back
// into V. It is a collective call, so every rank of the tensor-parallel group has to reach it.
at::Tensor gather_vocab(const at::Tensor& logits) {
  auto parts = ps::get_tensor_model_parallel_group()->all_gather(logits.contiguous());
  return at::cat(parts, -1);
}

// ids and targets are [B, seq_len]; marked is one column wider, [B, seq_len + 1]. The fused layout
// is fed marked and the per-layer layout targets.
struct Batch {
  at::Tensor ids, targets, marked;  // marked: labels with the sequence-length marker column
};

Batch make_batch(int64_t B, int64_t seq_len, int64_t V) {
  // The fixed seed makes every rank draw the same batch, so each can compute the oracle by itself.
  // Adding seq_len gives each length its own data.
  torch::manual_seed(100 + seq_len);
  Batch b;
  b.ids = torch::randint(0, V, {B, seq_len}, torch::kLong);
  b.targets = torch::randint(0, V, {B, seq_len}, torch::kLong);
  // One real position is ignored in row 0, so the loss has to mask labels inside the sequence and
  // not only in the pads.
  b.targets.index_put_({0, 1}, -100);
  at::Tensor marker = torch::full({B, 1}, 999, torch::kLong);  // only row 0's marker is read
  // Row 0 carries the true length, for example 11, while the other rows keep 999, which is beyond
  // the stage width of 16 and so cannot pass for a valid length.
  marker[0][0] = seq_len;
  b.marked = torch::cat({marker, b.targets}, 1);
  return b;
}

// These are process-wide, so each scenario resets them on entry and on exit to keep settings from
// leaking between tests.
void reset_globals() { RANK = -1, SRC = -1, LOW = false, BS = 1, SLEN = 2047; }

// Every layout gives the oracle's logits on the real positions and its loss, with the pads
// and label widths of the activation protocol.
void layouts_match_reference() {
  auto c = vorlen::testing::tiny_config();
  auto pc = vorlen::testing::tiny_parallel_config();
  HFWeights hf = vorlen::testing::random_hf_weights(*c);
  const int64_t B = 2, V = c->vocab_size(), H = c->hidden_size();
  const int tp = ps::get_tensor_model_parallel_world_size();
  reset_globals();
  const int64_t SLEN = pc->seq_length() - 1;  // 16: the stages pad to their own SLEN
  // Length 11 leaves 5 pad positions and SLEN leaves none. In the second case the pad slices below
  // have width 0, and all() over an empty tensor is true.
  for (int64_t seq_len : {int64_t{11}, SLEN}) {
    SCOPED_TRACE("seq_len " + std::to_string(seq_len));
    Batch batch = make_batch(B, seq_len, V);
    at::Tensor oracle = vorlen::testing::reference_logits(*c, hf, batch.ids);
    at::Tensor oracle_loss = vorlen::testing::reference_loss(oracle, batch.targets);

    // The partitions cover a whole-model stage, two and three stages, an empty middle stage (2,
    // 2), an embedding alone (0, 1), a head alone (5, 6) and one unit per stage.
    for (std::vector<int64_t> b : {std::vector<int64_t>{0, 6},
                                   {0, 3, 6},
                                   {0, 2, 4, 6},
                                   {0, 2, 2, 6},
                                   {0, 1, 6},
                                   {0, 5, 6},
                                   {0, 1, 2, 3, 4, 5, 6}}) {
      std::string name = "partition";
      for (auto x : b) name += " " + std::to_string(x);
      SCOPED_TRACE(name);
      Chain chain = fused_chain(c, pc, b, hf);
      chain.train(false);
      Activations x{batch.ids, batch.marked};
      if (b.size() > 2) {
        // The start stage pads hidden states with zeros and labels with -100 to SLEN.
        Activations mid = chain.forwards[0](x);
        ASSERT_EQ(mid[0].sizes(), (std::vector<int64_t>{B, SLEN, H}));
        EXPECT_TRUE(mid[0].narrow(1, seq_len, SLEN - seq_len).eq(0).all().item<bool>());
        // The marker column still travels between stages, so labels are SLEN + 1 wide. For length
        // 11 the pads begin at column 12, and 5 of them fill up to 17.
        ASSERT_EQ(mid[1].sizes(), (std::vector<int64_t>{B, SLEN + 1}));
        EXPECT_TRUE(mid[1].narrow(1, seq_len + 1, SLEN - seq_len).eq(-100).all().item<bool>());
      }
      Activations out = chain.run(x);
      ASSERT_EQ(out.size(), 2u);
      // The last stage returns only this rank's part of the vocabulary, so the logits are gathered
      // before they are compared with the oracle.
      ASSERT_EQ(out[0].sizes(), (std::vector<int64_t>{B, SLEN, V / tp}));
      EXPECT_TRUE(out[0].narrow(1, seq_len, SLEN - seq_len).eq(0).all().item<bool>());
      EXPECT_TRUE(close(gather_vocab(out[0]).narrow(1, 0, seq_len), oracle, 1e-4, 1e-4));
      // The last stage drops the marker column, which lines the labels up with the logits: target
      // i belongs to position i.
      ASSERT_EQ(out[1].sizes(), (std::vector<int64_t>{B, SLEN}));
      EXPECT_TRUE(out[1].narrow(1, 0, seq_len).equal(batch.targets));
      EXPECT_TRUE(out[1].narrow(1, seq_len, SLEN - seq_len).eq(-100).all().item<bool>());
      // The loss takes the sharded logits directly. Pads carry -100 and must not enter the mean:
      // at length 11 it runs over 2 * 11 - 1 = 21 targets, not 32.
      EXPECT_TRUE(close(ParallelCrossEntropy(out), oracle_loss, 1e-5, 1e-5));
    }
    for (bool split : {true, false}) {
      SCOPED_TRACE(split ? "per-layer, split" : "per-layer, whole layers");
      Chain chain = per_layer_chain(c, pc, split, hf);
      chain.train(false);
      // This layout gets labels without a marker and does not pad, so the outputs keep the width
      // seq_len.
      Activations out = chain.run({batch.ids, batch.targets});
      ASSERT_EQ(out[0].sizes(), (std::vector<int64_t>{B, seq_len, V / tp}));
      EXPECT_TRUE(close(gather_vocab(out[0]), oracle, 1e-4, 1e-4));
      EXPECT_TRUE(out[1].is_same(batch.targets));  // labels travel as the same object
      EXPECT_TRUE(close(ParallelCrossEntropy(out), oracle_loss, 1e-5, 1e-5));
    }
  }
  reset_globals();
}

// LOW: only the source rank's micro-batch counts; the other rank is fed garbage.
void low_memory_inputs_follow_source() {
  auto c = vorlen::testing::tiny_config();
  const int64_t B = 2, V = c->vocab_size();
  // The stages take the low-memory mode, BS and SLEN from their parallel configuration; the
  // process-wide globals stay at their defaults.
  auto pc = vorlen::testing::tiny_parallel_config({{"low_mem", true}, {"batch_size", B}});
  HFWeights hf = vorlen::testing::random_hf_weights(*c);
  reset_globals();
  const int64_t SLEN = pc->seq_length() - 1;
  // The source is the rank whose batch the whole tensor-parallel group must end up with.
  const bool source = ps::get_rank() == ps::get_tensor_model_parallel_src_rank();
  // The garbage also differs in shape, one row of 3 ids against B = 2 rows, so a rank that used
  // its own input would fail on sizes as well as on values.
  const at::Tensor garbage_ids = torch::full({1, 3}, 5, torch::kLong);
  const at::Tensor garbage_labels = torch::tensor({{2, 7, 7, 7}}, torch::kLong);
  for (int64_t seq_len : {int64_t{9}, SLEN}) {
    SCOPED_TRACE("seq_len " + std::to_string(seq_len));
    Batch batch = make_batch(B, seq_len, V);
    at::Tensor oracle = vorlen::testing::reference_logits(*c, hf, batch.ids);
    for (std::vector<int64_t> b : {std::vector<int64_t>{0, 6}, {0, 3, 6}}) {
      SCOPED_TRACE(b.size() == 2 ? "whole-model stage" : "start -> end");
      Chain chain = fused_chain(c, pc, b, hf);
      chain.train(false);
      Activations in = source ? Activations{batch.ids, batch.marked} : Activations{garbage_ids, garbage_labels};
      if (b.size() > 2) {
        // Running the first stage alone broadcasts once, and chain.run below broadcasts again.
        // Both ranks must make the same calls in the same order.
        Activations mid = chain.forwards[0](in);
        // The broadcast labels already have width SLEN + 1: nothing is appended after the layers.
        ASSERT_EQ(mid[1].sizes(), (std::vector<int64_t>{B, SLEN + 1}));
        // Column 0 holds the marker, so the targets start at column 1.
        EXPECT_TRUE(mid[1].narrow(1, 1, seq_len).equal(batch.targets));
      }
      Activations out = chain.run(in);
      // Both ranks check against the oracle of the source's batch, which the other rank could not
      // match from its own input.
      EXPECT_TRUE(close(gather_vocab(out[0]).narrow(1, 0, seq_len), oracle, 1e-4, 1e-4));
      ASSERT_EQ(out[1].sizes(), (std::vector<int64_t>{B, SLEN}));
      EXPECT_TRUE(out[1].narrow(1, 0, seq_len).equal(batch.targets));
    }
  }
  {
    SCOPED_TRACE("per-layer layout");
    // Only the full width is tried here, since this layout does not pad and in low-memory mode
    // expects exactly SLEN tokens.
    Batch batch = make_batch(B, SLEN, V);
    at::Tensor oracle = vorlen::testing::reference_logits(*c, hf, batch.ids);
    Chain chain = per_layer_chain(c, pc, true, hf);
    chain.train(false);
    Activations in = source ? Activations{batch.ids, batch.targets} : Activations{garbage_ids, garbage_ids};
    Activations out = chain.run(in);
    EXPECT_TRUE(close(gather_vocab(out[0]), oracle, 1e-4, 1e-4));
    // The other rank receives the labels in a buffer of its own, so only the values can be
    // compared there; object identity is checked on the source alone.
    EXPECT_TRUE(out[1].equal(batch.targets));
    if (source) {
      EXPECT_TRUE(out[1].is_same(batch.targets));  // the source keeps its own labels
    }
  }
  reset_globals();
}

// Runs `f`, expecting an E whose message holds every one of `parts`.
template <class E, class F>
void expect_throw_containing(F f, const std::vector<std::string>& parts) {
  try {
    f();
    // Reached only when f returns normally. An exception of a type other than E is not caught here
    // and fails the test through the framework.
    ADD_FAILURE() << "no exception";
  } catch (const E& e) {
    const std::string what = e.what();
    for (const auto& p : parts) EXPECT_NE(what.find(p), std::string::npos) << what << "\nmissing: " << p;
  }
}

// LOW: the other ranks size their buffers from the layout, so the source refuses a micro-batch
// of another shape instead of sending what they would misread.
void low_memory_source_refuses_other_shapes() {
  auto c = vorlen::testing::tiny_config();
  const int64_t B = 2, V = c->vocab_size();
  auto pc = vorlen::testing::tiny_parallel_config({{"low_mem", true}, {"batch_size", B}});
  HFWeights hf = vorlen::testing::random_hf_weights(*c);
  reset_globals();
  const int64_t SLEN = pc->seq_length() - 1;
  // The text stops after the row count, so one string serves both layouts.
  const std::string want = "the layout expects [" + std::to_string(B) + ", ";
  {
    SCOPED_TRACE("fused layout, one row too many");
    // Three rows against a batch size of 2. The length 9 is not the cause, as the fused layout
    // accepts sequences shorter than SLEN.
    Batch batch = make_batch(B + 1, 9, V);
    Chain chain = fused_chain(c, pc, {0, 6}, hf);
    chain.train(false);
    expect_throw_containing<vorlen::ValueError>(
        [&] {
          chain.run({batch.ids, batch.marked});
        },
        {"low-memory input", "ids have shape [3, ", want});
  }
  {
    SCOPED_TRACE("per-layer layout, a sequence shorter than the stage width");
    // The row count is right and the length is 15 instead of 16, so the refusal comes from the
    // second dimension alone.
    Batch batch = make_batch(B, SLEN - 1, V);
    Chain chain = per_layer_chain(c, pc, true, hf);
    chain.train(false);
    expect_throw_containing<vorlen::ValueError>(
        [&] {
          chain.run({batch.ids, batch.targets});
        },
        {"ids have shape [2, " + std::to_string(SLEN - 1) + "]", want});
  }
  reset_globals();
}

// Checkpointed and plain training runs of the whole-model stage: identical loss and
// identical gradients for every parameter.
void checkpointing_is_exact() {
  auto pc = vorlen::testing::tiny_parallel_config();
  auto base = vorlen::testing::tiny_config({{"num_hidden_layers", 3}});
  HFWeights hf = vorlen::testing::random_hf_weights(*base);
  reset_globals();
  // Length 13 is below the stage width of 16, so padding is part of the compared runs.
  Batch batch = make_batch(2, 13, base->vocab_size());
  // Each run builds a new stage from the same weights, so gradients start undefined and cannot add
  // up across runs.
  auto run = [&](int64_t interval, int64_t grad_step, bool train) {
    auto c = vorlen::testing::tiny_config(
        {{"num_hidden_layers", 3}, {"checkpoint_interval", interval}, {"checkpoint_grad_step", grad_step}});
    // Three layers make 8 units, all in one stage, so modules[0] holds every parameter.
    Chain chain = fused_chain(c, pc, {0, 8}, hf);
    chain.train(train);
    at::Tensor loss = ParallelCrossEntropy(chain.run({batch.ids, batch.marked}));
    loss.backward();
    std::vector<at::Tensor> grads;
    // Gradients are collected in named_parameters() order, which is the same for each
    // configuration and lets the runs be compared by index.
    for (const auto& p : chain.modules[0]->named_parameters()) grads.push_back(p.value().grad().clone());
    return std::make_pair(loss.detach(), grads);
  };
  // Interval 0 turns checkpointing off and gives the baseline for all the combinations below.
  auto [plain_loss, plain_grads] = run(0, 1, true);
  for (int64_t interval : {1, 2, 3}) {
    for (int64_t grad_step : {1, 2}) {
      SCOPED_TRACE("interval " + std::to_string(interval) + ", grad_step " + std::to_string(grad_step));
      auto [loss, grads] = run(interval, grad_step, true);
      EXPECT_TRUE(close(loss, plain_loss, 1e-6, 1e-7));
      // Fatal, because the loop below indexes both lists with the same i.
      ASSERT_EQ(grads.size(), plain_grads.size());
      for (size_t i = 0; i < grads.size(); ++i) EXPECT_TRUE(close(grads[i], plain_grads[i], 1e-5, 1e-6)) << i;
    }
  }
  reset_globals();
}

}  // namespace

TEST(Stages, LayoutsMatchReferenceAtTp1) { layouts_match_reference(); }

// The two ranks form one tensor-parallel group, so each runs every stage of a chain on its own
// shards. The group has to exist before any stage is built or loaded.
TEST(Stages, LayoutsMatchReferenceAtTp2) {
  vorlen::testing::run_ranks(2, [] {
    ps::initialize_model_parallel(2, 1);
    layouts_match_reference();
  });
}

TEST(Stages, LowMemoryInputFollowsSourceAtTp2) {
  vorlen::testing::run_ranks(2, [] {
    ps::initialize_model_parallel(2, 1);
    low_memory_inputs_follow_source();
  });
}

// One process is enough: at tp = 1 this rank is the source, and the source is the one that
// refuses.
TEST(Stages, LowMemorySourceRefusesMicroBatchesOfAnotherShape) { low_memory_source_refuses_other_shapes(); }

TEST(Stages, CheckpointedTrainingEqualsPlainAtTp1) { checkpointing_is_exact(); }

// Each rank compares the gradients of its own shards, so nothing has to be gathered.
TEST(Stages, CheckpointedTrainingEqualsPlainAtTp2) {
  vorlen::testing::run_ranks(2, [] {
    ps::initialize_model_parallel(2, 1);
    checkpointing_is_exact();
  });
}

TEST(Stages, ChunksAndEvaluationBypass) {
  auto pc = vorlen::testing::tiny_parallel_config();
  auto c = vorlen::testing::tiny_config({{"checkpoint_interval", 2}, {"checkpoint_grad_step", 2}});
  // The stage starts at half-layer 3 and holds 5, so it begins in the middle of a layer, on an
  // MLP.
  ParallelMiddlePipe stage(c, pc, 3, 5);
  // Half-layers 3..7: MLP, attention, MLP, attention, MLP.
  for (int64_t j = 0; j < 5; ++j) {
    bool attention = dynamic_cast<ParallelAttentionOfDecoderLayer*>(&stage.layer(j)) != nullptr;
    // Even half-layers are attention. j = 1 is half-layer 4, the attention of layer 2.
    EXPECT_EQ(attention, (3 + j) % 2 == 0) << j;
  }
  ASSERT_EQ(stage.ckpts.size(), 3u);  // {0, 1}, {2, 3}, {4}
  // Chunks count from the start of the stage: the last one begins at local index 4, which is
  // half-layer 7 of the model.
  EXPECT_EQ(stage.ckpts[2].first, 4);
  EXPECT_EQ(stage.named_parameters().keys()[0], "layers.0.mlp.gate_up_proj.weight");
  // The rotary module and the mask add nothing to the state dict.
  for (const auto& k : stage.named_parameters().keys()) EXPECT_EQ(k.rfind("layers.", 0), 0u) << k;
  EXPECT_TRUE(stage.named_buffers().is_empty());
  // The CPU back end's mask: bool [seq_len - 1, seq_len - 1], true exactly above the diagonal.
  const auto& mask = std::get<at::Tensor>(stage.mask);
  EXPECT_TRUE(mask.equal(torch::ones({16, 16}, torch::kBool).triu(1)));
  // For the cuda device the mask is a flag instead of a tensor, and std::get throws if the variant
  // holds the other type. With a count of 0 no layers are built.
  EXPECT_TRUE(std::get<bool>(ParallelMiddlePipe(vorlen::testing::tiny_config({{"device", "cuda"}}), pc, 0, 0).mask));

  // The input requires gradients so that both outputs have a grad_fn to inspect.
  at::Tensor x = torch::randn({1, 6, 32}, torch::requires_grad());
  auto [cos, sin] = stage.rotary_emb->forward(x, 6);
  RotaryPair r{cos, sin};
  stage.train(true);
  at::Tensor y_train = stage.ckpt_forward(x, r, stage.mask);
  stage.train(false);
  at::Tensor y_eval = stage.ckpt_forward(x, r, stage.mask);
  EXPECT_TRUE(close(y_train, y_eval, 1e-6, 1e-6));
  // Chunk 2 ({4}) is checkpointed in training mode; evaluation runs the plain layer loop.
  ASSERT_TRUE(y_train.grad_fn());
  // The first letter is left out so that the match works whether the name is written with a
  // capital or not.
  EXPECT_NE(y_train.grad_fn()->name().find("heckpoint"), std::string::npos) << y_train.grad_fn()->name();
  EXPECT_EQ(y_eval.grad_fn()->name().find("heckpoint"), std::string::npos) << y_eval.grad_fn()->name();

  // Empty stage: hidden states and labels pass through.
  ParallelMiddlePipe empty(c, pc, 2, 0);
  at::Tensor labels = torch::tensor({{3, 1, 1, 1, 1, 1}}, torch::kLong);
  Activations out = empty.forward({x.detach(), labels});
  EXPECT_TRUE(out[0].equal(x.detach()));
  EXPECT_TRUE(out[1].is_same(labels));
  // A stage takes two or three tensors: hidden states, labels and optional positions. One or four
  // are refused, even when there are no layers to run.
  EXPECT_THROW(empty.forward({x}), vorlen::ValueError);
  EXPECT_THROW(empty.forward({x, labels, labels, labels}), vorlen::ValueError);
  // Packed input: the positions pass through too.
  at::Tensor positions = torch::tensor({{0, 1, 0, 1, 2, 0}}, torch::kLong);
  out = empty.forward({x.detach(), labels, positions});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[2].is_same(positions));
}

TEST(ParallelCrossEntropyLoss, MaskedMeanOfTokenLosses) {
  torch::manual_seed(4);
  at::Tensor logits = torch::randn({2, 5, 11}, torch::requires_grad());
  at::Tensor labels = torch::randint(0, 11, {2, 5}, torch::kLong);
  at::Tensor all_ignored = torch::full({2, 5}, -100, torch::kLong);
  // With no token left the mean would be 0 / 0, so the loss has to return 0 rather than NaN.
  EXPECT_EQ(ParallelCrossEntropy({logits, all_ignored}).item<float>(), 0.0f);

  at::Tensor one = all_ignored.clone();
  one[1][3] = 7;
  // A single counted token means a divisor of 1. Dividing by all 10 positions would give a tenth
  // of this value.
  at::Tensor expected_one = torch::nn::functional::cross_entropy(logits[1][3].unsqueeze(0), torch::tensor({7}));
  EXPECT_TRUE(close(ParallelCrossEntropy({logits, one}), expected_one));

  labels[0][2] = -100;
  at::Tensor loss = ParallelCrossEntropy({logits, labels}, torch::ones({3}));  // engine labels unused
  EXPECT_TRUE(close(loss, vorlen::testing::reference_loss(logits.detach(), labels)));
  // Flattening batch and sequence into 10 rows must not change the result at all, hence zero
  // tolerance.
  EXPECT_TRUE(close(ParallelCrossEntropy({logits.view({10, 11}), labels.view({10})}), loss, 0, 0));
  loss.backward();
  ASSERT_TRUE(logits.grad().defined());
  EXPECT_TRUE(logits.grad()[0][2].eq(0).all().item<bool>());  // ignored position: no gradient
  // Rules out the case where the zero check above passes only because no gradient arrived
  // anywhere.
  EXPECT_GT(logits.grad().abs().sum().item<float>(), 0);
  EXPECT_THROW(ParallelCrossEntropy({logits}), vorlen::ValueError);
}
