// Llama-family checkpoints beyond the plain layout, over real ranks: a tied output projection
// (tie_word_embeddings, no lm_head.weight) at every tensor and pipeline layout, and an explicit
// head_dim that differs from hidden_size / num_attention_heads. Oracles: the plain reference
// Llama (llama_reference.h) and the single-process run.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <set>
#include <string>
#include <vector>

#include "tests/model/fixtures.h"
#include "tests/model/hf_checkpoint.h"
#include "tests/model/llama_reference.h"
#include "tests/support/multirank.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/model/llama/hf_io/merge.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/model/llama/stages/protocol.h"
#include "vorlen/model/llama/tensors.h"
#include "vorlen/pipe/engine.h"

namespace ps = vorlen::core::parallel_state;
namespace vp = vorlen::pipe;
using namespace vorlen::model::llama;
using namespace vorlen::testing;
using json = nlohmann::json;

namespace {

using ModelPtr = std::shared_ptr<LlamaForCausalLMPipe>;

constexpr int64_t kB = 2, kS = 12;  // SLEN is 16: the fused stages pad 4 positions
constexpr int kMicroBatches = 4;    // per step, over all data replicas
constexpr double kClip = 1.0;       // below the gradient norms: every step clips, so the norm counts

struct Layout {
  int tp, pp;
  bool fused;
  std::string name() const { return str(tp) + "x" + str(pp) + (fused ? " fused" : " per-layer"); }
  static std::string str(int n) { return std::to_string(n); }
};

// tiny_config with `extra`, cut for the layout: fused at the middle of the units, per-layer
// uniformly (pp 2: embedding and the first layer on stage 0, the rest and the head on stage 1).
LlamaConfigPtr layout_config(const Layout& l, const json& extra) {
  json o = {{"partition_method", "uniform"}, {"one_layerspec", false}};
  if (l.fused)
    o = {{"partition_method", l.pp == 1 ? json::array({0, 6}) : json::array({0, 3, 6})}, {"one_layerspec", true}};
  for (auto& [k, v] : extra.items()) o[k] = v;
  return tiny_config(o);
}

ModelPtr build(const Layout& l, const json& extra) {
  return std::make_shared<LlamaForCausalLMPipe>(layout_config(l, extra), tiny_parallel_config(),
                                                vp::PipelineModuleOptions().partition_method("uniform"));
}

// Micro-batch `index` of step `step`: ids and targets [B, S], one target ignored.
std::pair<at::Tensor, at::Tensor> micro_batch(int step, int index) {
  auto gen = at::detail::createCPUGenerator(static_cast<uint64_t>(104729 * step + index + 1));
  at::Tensor ids = at::randint(0, 64, {kB, kS}, gen, at::kLong);
  at::Tensor targets = at::randint(0, 64, {kB, kS}, gen, at::kLong);
  targets.index_put_({index % kB, (3 * index) % kS}, -100);
  return {ids, targets};
}

vp::Activations engine_inputs(const Layout& l, int step, int index) {
  auto [ids, targets] = micro_batch(step, index);
  if (!l.fused) return {ids, targets};
  return {ids, at::cat({at::full({kB, 1}, kS, at::kLong), targets}, 1)};  // column 0: seq_len
}

// The full-vocabulary logits [B, S, V] of micro-batch (0, 0) on the last stage (undefined on
// the others), gathered over the tensor group.
at::Tensor logits_of(const ModelPtr& model, const Layout& l) {
  at::Tensor logits;
  model->on_last_stage_outputs = [&](const vp::Activations& out) {
    auto parts = ps::get_tensor_model_parallel_group()->all_gather(out[0].detach().contiguous());
    logits = at::cat(parts, -1).narrow(1, 0, kS).contiguous();
  };
  vp::PipelineEngine engine(model, vp::EngineOptions().micro_batches(1).broadcast_parameters(false));
  engine.eval_batch([&](int) { return engine_inputs(l, 0, 0); });
  model->on_last_stage_outputs = nullptr;
  return logits;
}

struct History {
  std::vector<double> losses, grad_norms;
};

// `steps` optimiser steps; data replica d takes micro-batches [d M, (d + 1) M) of each step.
// After every step `each_step` runs (e.g. to compare tied copies).
History train(const ModelPtr& model, const Layout& l, int steps, const std::function<void()>& each_step = nullptr) {
  const int dp = ps::get_data_parallel_world_size(), d = ps::get_data_parallel_rank(), M = kMicroBatches / dp;
  vp::PipelineEngine engine(
      model,
      vp::EngineOptions().micro_batches(M).lr(1e-2).weight_decay(0.01).clip_grad(kClip).allreduce_bucket_mb(0.01));
  History h;
  for (int step = 0; step < steps; ++step) {
    h.losses.push_back(engine.train_batch([&](int i) { return engine_inputs(l, step, d * M + i); }));
    h.grad_norms.push_back(engine.last_grad_norm());
    if (each_step) each_step();
  }
  return h;
}

// The local parameters the key map files under the embedding's name (the tied copies).
std::vector<at::Tensor> embedding_copies(const ModelPtr& model) {
  std::vector<at::Tensor> out;
  const StateDict sd = model->state_dict();
  for (const auto& item : model->pipe2hf)
    if (item.value().front() == kEmbedTokensName) out.push_back(sd[item.key()]);
  return out;
}

// Across the embedding group the two copies are bit-identical (the first stage's embedding and
// the last stage's head).
void expect_copies_identical(const ModelPtr& model, const std::string& label) {
  const auto group = ps::get_embedding_group();
  if (!group) return;
  const auto copies = embedding_copies(model);
  ASSERT_EQ(copies.size(), 1u) << label;
  auto both = group->all_gather(copies[0].detach().contiguous());
  EXPECT_TRUE(torch::equal(both[0], both[1]))
      << label << ": the tied copies differ by " << (both[0] - both[1]).abs().max().item<double>();
}

const json kTied = {{"tie_word_embeddings", true}};

void expect_close_to(const History& h, const History& want, const std::string& label) {
  ASSERT_EQ(h.losses.size(), want.losses.size()) << label;
  for (size_t s = 0; s < want.losses.size(); ++s) {
    EXPECT_NEAR(h.losses[s], want.losses[s], 1e-5) << label << ", step " << s;
    EXPECT_NEAR(h.grad_norms[s], want.grad_norms[s], 1e-5 * want.grad_norms[s]) << label << ", step " << s;
  }
}

// ---------------------------------------------------------------------------------------------
// Tied embeddings.

// A tied checkpoint (model.safetensors without lm_head.weight), loaded through the stage cache at
// every layout, gives the reference's logits; the model holds the embedding once per stage.
TEST(TiedEmbeddings, EveryLayoutLoadsAndGivesTheReferenceLogits) {
  SharedTempDir tmp;
  const std::string hf = tmp / "tied";
  const HFWeights weights = random_hf_weights(*tiny_config(kTied), 29);
  ASSERT_FALSE(weights.contains(kLmHeadName));
  if (!in_rank_process()) write_hf_checkpoint(hf, *tiny_config(kTied), weights, Form::kSafetensors);
  const at::Tensor want = reference_logits(*tiny_config(kTied), weights, micro_batch(0, 0).first);

  auto check = [&](const Layout& l) {
    ps::initialize_model_parallel(l.tp, l.pp);
    const std::string label = l.name();
    ModelPtr model = build(l, kTied);
    // The head holds a weight of its own only on a stage without the embedding.
    if (model->is_first_stage()) {
      for (const auto& p : model->named_parameters())
        EXPECT_EQ(p.key().find("lm_head"), std::string::npos) << label << ": " << p.key() << " beside the embedding";
    }
    // One copy per stage that uses the embedding: stage 0's, and the head's on a later stage.
    EXPECT_EQ(embedding_copies(model).size(), model->is_first_stage() || model->is_last_stage() ? 1u : 0u) << label;
    for (const auto& item : model->pipe2hf) EXPECT_NE(item.value().front(), kLmHeadName) << label;
    model->from_pretrained(hf, tmp / ("cache-" + std::to_string(l.tp) + std::to_string(l.pp) + (l.fused ? "f" : "p")));
    expect_copies_identical(model, label);
    const at::Tensor logits = logits_of(model, l);
    if (model->is_last_stage()) {
      EXPECT_TRUE(close(logits, want, 1e-5, 1e-5)) << label;
    }
  };
  run_ranks(1, [&] {
    for (bool fused : {true, false}) {
      const Layout l{1, 1, fused};
      check(l);
      // On one stage the head reads the embedding: the model has the checkpoint's count.
      ModelPtr model = build(l, kTied);
      int64_t n = 0;
      for (const auto& p : model->parameters()) n += p.numel();
      EXPECT_EQ(n, model_parameters(*tiny_config(kTied))) << l.name();
    }
  });
  run_ranks(2, [&] {
    for (const Layout& l : {Layout{2, 1, true}, Layout{2, 1, false}, Layout{1, 2, true}, Layout{1, 2, false}}) check(l);
  });
  run_ranks(4, [&] {
    for (const Layout& l : {Layout{2, 2, true}, Layout{2, 2, false}}) check(l);
  });
}

// A stage cache whose head copy is not the embedding (written before the head was tied) loads
// as the tied model: the copies are made equal, the first stage's embedding wins.
TEST(TiedEmbeddings, StaleCacheHeadIsReplacedByTheEmbedding) {
  SharedTempDir tmp;
  const std::string hf = tmp / "tied", cache = tmp / "cache";
  const HFWeights weights = random_hf_weights(*tiny_config(kTied), 41);
  if (!in_rank_process()) write_hf_checkpoint(hf, *tiny_config(kTied), weights, Form::kSafetensors);
  // At tp 2: a tp 1 stage reads the checkpoint itself, with no cache.
  run_ranks(4, [&] {
    const Layout l{2, 2, true};
    ps::initialize_model_parallel(2, 2);
    build(l, kTied)->from_pretrained(hf, cache);
    ps::barrier();
    if (ps::get_pipeline_model_parallel_rank() == 1) {
      const std::string file = cache + "/" + model_file(ps::get_tensor_model_parallel_rank(), 2, 1, 2);
      StateDict stage = vorlen::io::load_file(file);
      stage["1.lm_head.weight"] = stage["1.lm_head.weight"] + 1;
      vorlen::io::save_file(stage, file);
    }
    ps::barrier();
    ModelPtr model = build(l, kTied);
    model->from_pretrained(hf, cache);
    expect_copies_identical(model, "stale cache");
    const at::Tensor logits = logits_of(model, l);
    if (model->is_last_stage()) {
      EXPECT_TRUE(close(logits, reference_logits(*tiny_config(kTied), weights, micro_batch(0, 0).first), 1e-5, 1e-5));
    }
  });
}

// Training across stages: the same losses and gradient norms as one process (clipping at every
// step, so a norm that counted the tied weight twice would change the updates), the copies
// bit-identical after every step, and the saved shards merge into a checkpoint without
// lm_head.weight whose reference logits are the trained model's.
TEST(TiedEmbeddings, PipelineTrainingMatchesOneProcessAndSavesTheEmbeddingOnce) {
  constexpr int kSteps = 6;
  SharedTempDir tmp;
  const HFWeights initial = random_hf_weights(*tiny_config(kTied), 31);
  auto load = [&](const Layout& l) {
    ModelPtr model = build(l, kTied);
    StateDict src, sd;
    for (const auto& kv : initial) src.insert(kv.key(), kv.value().clone());
    model->get_weights_(sd, src);
    torch::NoGradGuard g;
    for (auto& p : model->named_parameters()) p.value().copy_(sd[p.key()]);
    return model;
  };
  const std::string expected = tmp / "expected.pt";
  run_ranks(1, [&] {
    ps::initialize_model_parallel(1, 1);
    const Layout l{1, 1, true};
    History h = train(load(l), l, kSteps);
    // Anchored to the plain Llama: the first step's loss is the reference's on the initial weights.
    double plain = 0;
    for (int i = 0; i < kMicroBatches; ++i) {
      auto [ids, targets] = micro_batch(0, i);
      plain += reference_loss(reference_logits(*tiny_config(kTied), initial, ids), targets).item<double>();
    }
    EXPECT_NEAR(h.losses[0], plain / kMicroBatches, 1e-5);
    for (double n : h.grad_norms) EXPECT_GT(n, kClip) << "clipping did not engage";
    EXPECT_LT(h.losses.back(), h.losses.front());
    torch::save(
        std::vector<at::Tensor>{torch::tensor(h.losses, torch::kDouble), torch::tensor(h.grad_norms, torch::kDouble)},
        expected);
  });
  ASSERT_FALSE(HasFailure()) << "the reference run failed";
  auto reference = [&] {
    std::vector<at::Tensor> t;
    torch::load(t, expected);
    History h;
    for (int s = 0; s < kSteps; ++s) {
      h.losses.push_back(t[0][s].item<double>());
      h.grad_norms.push_back(t[1][s].item<double>());
    }
    return h;
  };

  run_ranks(2, [&] {
    const History want = reference();
    for (const Layout& l : {Layout{1, 2, true}, Layout{1, 2, false}}) {
      ps::initialize_model_parallel(l.tp, l.pp);
      ModelPtr model = load(l);
      expect_copies_identical(model, l.name() + " loaded");
      int step = 0;
      const History h = train(model, l, kSteps,
                              [&] { expect_copies_identical(model, l.name() + " step " + std::to_string(++step)); });
      expect_close_to(h, want, l.name());
      if (!l.fused) continue;

      // Save and merge: the embedding once, no lm_head.weight; its logits are the trained model's.
      const std::string saved = tmp / "saved";
      model->save_pretrained(saved);
      const at::Tensor trained = logits_of(model, l);
      ps::barrier();
      const LlamaConfig config = read_saved_config(saved);
      EXPECT_TRUE(config.tie_word_embeddings());
      const MergedCheckpoint merged = merge_rank_files(saved, config);
      EXPECT_FALSE(merged.tensors.contains(kLmHeadName));
      std::vector<std::string> names;
      for (const auto& t : llama_tensors(config)) names.push_back(t.name);
      EXPECT_EQ(merged.tensors.keys(), names);
      if (model->is_last_stage()) {
        EXPECT_TRUE(close(reference_logits(config, merged.tensors, micro_batch(0, 0).first), trained, 1e-5, 1e-5));
      }
    }
  });
  run_ranks(4, [&] {
    // With data replicas (pp 2 x dp 2) and with tensor parallelism (tp 2 x pp 2).
    const History want = reference();
    for (const Layout& l : {Layout{1, 2, true}, Layout{2, 2, false}}) {
      ps::initialize_model_parallel(l.tp, l.pp);
      const std::string label = l.name() + " dp " + std::to_string(ps::get_data_parallel_world_size());
      ModelPtr model = load(l);
      const History h = train(model, l, kSteps);
      expect_close_to(h, want, label);
      expect_copies_identical(model, label);
    }
  });
}

// The merge refuses a tied set whose saved head differs from its embedding (trained untied),
// and joins one whose head equals it without writing lm_head.weight.
TEST(TiedEmbeddings, MergeKeepsNoHeadAndRefusesADifferentOne) {
  SharedTempDir tmp;
  auto config = tiny_config(kTied);
  HFWeights full = random_hf_weights(*tiny_config(), 5);  // with lm_head.weight
  auto write = [&](const std::string& dir, const at::Tensor& head) {
    fs::create_directories(dir);
    config->to_json_file(dir + "/config.json");
    StateDict t;
    for (const auto& kv : full)
      if (kv.key() != kLmHeadName) t.insert(kv.key(), kv.value());
    t.insert(kLmHeadName, head);
    vorlen::io::save_file(t, dir + "/" + model_file(0, 1, 0, 1));
  };
  write(tmp / "equal", full[kEmbedTokensName].clone());
  const MergedCheckpoint merged = merge_rank_files(tmp / "equal", *config);
  EXPECT_FALSE(merged.tensors.contains(kLmHeadName));
  EXPECT_TRUE(torch::equal(merged.tensors[kEmbedTokensName], full[kEmbedTokensName]));
  write(tmp / "different", full[kLmHeadName]);
  try {
    merge_rank_files(tmp / "different", *config);
    ADD_FAILURE() << "merged a head that differs from the tied embedding";
  } catch (const vorlen::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("tie_word_embeddings"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("lm_head.weight"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------------------------
// head_dim.

// head_dim 12 with H 32 and 4 heads (Q 48, KV 24): the plain reference's logits at 1 x 1 and
// tp 2 on both back ends and layouts, and the same training losses at tp 2 as at tp 1.
TEST(HeadDim, ProjectionsRotaryAndScalingFollowHeadDim) {
  const json extra = {{"head_dim", 12}};
  const HFWeights weights = random_hf_weights(*tiny_config(extra), 37);
  ASSERT_EQ(weights["model.layers.0.self_attn.q_proj.weight"].sizes(), (c10::IntArrayRef{48, 32}));
  ASSERT_EQ(weights["model.layers.0.self_attn.o_proj.weight"].sizes(), (c10::IntArrayRef{32, 48}));
  const at::Tensor want = reference_logits(*tiny_config(extra), weights, micro_batch(0, 0).first);
  auto load = [&](const Layout& l, const json& more) {
    json e = extra;
    for (auto& [k, v] : more.items()) e[k] = v;
    ModelPtr model = build(l, e);
    StateDict src, sd;
    for (const auto& kv : weights) src.insert(kv.key(), kv.value().clone());
    model->get_weights_(sd, src);
    torch::NoGradGuard g;
    for (auto& p : model->named_parameters()) p.value().copy_(sd[p.key()]);
    return model;
  };
  auto losses_at = [&](int tp) {
    std::vector<std::vector<double>> out;
    for (bool fused : {true, false}) {
      const Layout l{tp, 1, fused};
      ps::initialize_model_parallel(tp, 1);
      for (const char* device : {"cpu", "cuda"})
        EXPECT_TRUE(close(logits_of(load(l, {{"device", device}}), l), want, 1e-5, 1e-5)) << l.name() << " " << device;
      out.push_back(train(load(l, {}), l, 3).losses);
    }
    return out;
  };
  SharedTempDir tmp;
  const std::string expected = tmp / "losses.pt";
  run_ranks(1, [&] {
    const auto losses = losses_at(1);
    double plain = 0;
    for (int i = 0; i < kMicroBatches; ++i) {
      auto [ids, targets] = micro_batch(0, i);
      plain += reference_loss(reference_logits(*tiny_config(extra), weights, ids), targets).item<double>();
    }
    EXPECT_NEAR(losses[0][0], plain / kMicroBatches, 1e-5);
    for (size_t s = 0; s < losses[0].size(); ++s) EXPECT_NEAR(losses[1][s], losses[0][s], 1e-5) << "step " << s;
    torch::save(std::vector<at::Tensor>{torch::tensor(losses[0], torch::kDouble)}, expected);
  });
  run_ranks(2, [&] {
    std::vector<at::Tensor> t;
    torch::load(t, expected);
    for (const auto& layout_losses : losses_at(2))
      for (size_t s = 0; s < layout_losses.size(); ++s)
        EXPECT_NEAR(layout_losses[s], t[0][static_cast<int64_t>(s)].item<double>(), 1e-5) << "step " << s;
  });
}

}  // namespace
