// LlamaForCausalLMPipe on the pipeline engine: the layer lists both layouts build, the stage
// globals, the local key map and the saving ranks; then one model trained on one data stream
// at every (tp, pp, dp) layout and partitioning, compared with the single-process run step by
// step (loss, gradient norm) and in its final weights; the same with two model chunks per
// pipeline rank, whose saved files merge into the same checkpoint; and a rank dying mid-step.
#include <gtest/gtest.h>
#include <torch/torch.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "tests/model/fixtures.h"
#include "tests/model/llama_reference.h"
#include "tests/support/multirank.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/model/llama/hf_io/merge.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/model/llama/stages/fused_stages.h"
#include "vorlen/model/llama/stages/protocol.h"
#include "vorlen/model/llama/stages/wrappers.h"
#include "vorlen/pipe/engine.h"

namespace ps = vorlen::core::parallel_state;
namespace vp = vorlen::pipe;
using namespace vorlen::model::llama;
using vorlen::testing::HFWeights;
using vorlen::testing::run_ranks;
using vorlen::testing::tiny_config;
using vorlen::testing::tiny_parallel_config;
using json = nlohmann::json;

namespace {

using ModelPtr = std::shared_ptr<LlamaForCausalLMPipe>;

void reset_globals() { RANK = -1, SRC = -1, LOW = false, BS = 1, SLEN = 2047; }

std::vector<std::string> type_names(const vp::PipelineModule& m) {
  std::vector<std::string> out;
  for (const auto& spec : m.options().layers()) {
    const std::string& t = spec.type_name();
    out.push_back(t.substr(t.rfind(':') + 1));  // without the namespace
  }
  return out;
}

std::vector<std::string> param_names(const torch::nn::Module& m) {
  std::vector<std::string> out;
  for (const auto& p : m.named_parameters()) out.push_back(p.key());
  return out;
}

std::vector<std::string> keys(const Pipe2HF& map) {
  std::vector<std::string> out;
  for (const auto& kv : map) out.push_back(kv.key());
  return out;
}

// Half-layer index of a fused stage's list position j: attention halves have input_layernorm.
bool is_attention_half(ParallelMiddlePipe& stage, int64_t j) {
  for (const auto& p : stage.layer(j).named_parameters())
    if (p.key().find("input_layernorm") != std::string::npos) return true;
  return false;
}

// (start, num_layers) of a fused stage, read back from its built layer list: the parity of the
// first half-layer and the list length (the start parity is all a stage can show).
std::pair<int64_t, int64_t> parity_and_size(ParallelMiddlePipe& stage) {
  const int64_t n = static_cast<int64_t>(stage.layers->size());
  return {n == 0 ? -1 : (is_attention_half(stage, 0) ? 0 : 1), n};
}

// ---------------------------------------------------------------------------------------------
// Construction in one process: every built layer lives on the single stage.

struct FusedCase {
  std::vector<int64_t> boundaries;
  bool split;
  std::vector<std::string> types;
  std::vector<std::pair<int64_t, int64_t>> start_and_size;  // per layer: (start, num_layers)
};

TEST(PipelineModelConstruction, FusedLayoutLayerLists) {
  const std::vector<FusedCase> cases = {
      {{0, 3, 6}, true, {"ParallelStartPipe", "ParallelEndPipe"}, {{0, 2}, {2, 2}}},
      {{0, 2, 4, 6}, true, {"ParallelStartPipe", "ParallelMiddlePipe", "ParallelEndPipe"}, {{0, 1}, {1, 2}, {3, 1}}},
      {{0, 2, 3, 4, 6},
       true,
       {"ParallelStartPipe", "ParallelMiddlePipe", "ParallelMiddlePipe", "ParallelEndPipe"},
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
      {{0, 6}, true, {"ParallelLlamaPipe"}, {{0, 4}}},
      // Unsplit decoder layers: one whole-model stage sized from the first two boundaries.
      {{0, 3, 6}, false, {"ParallelLlamaPipe"}, {{0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.boundaries).dump() + (c.split ? " split" : " unsplit"));
    auto config = tiny_config({{"partition_method", c.boundaries}, {"one_layerspec", true}, {"split_dlayer", c.split}});
    auto model = std::make_shared<LlamaForCausalLMPipe>(config, tiny_parallel_config());
    EXPECT_EQ(type_names(*model), c.types);
    ASSERT_EQ(model->local_layers().size(), c.types.size());
    for (size_t i = 0; i < c.types.size(); ++i) {
      auto stage = std::dynamic_pointer_cast<ParallelMiddlePipe>(model->local_layers()[i].module);
      ASSERT_TRUE(stage) << "layer " << i;
      auto [parity, size] = parity_and_size(*stage);
      EXPECT_EQ(size, c.start_and_size[i].second) << "layer " << i;
      EXPECT_EQ(parity, c.start_and_size[i].first % 2) << "layer " << i;
    }
    EXPECT_EQ(model->split_dlayer, c.split);
    EXPECT_EQ(model->options().activation_checkpoint_interval(), 0);
    EXPECT_EQ(model->config.get(), config.get());  // shared, not copied
    if (c.split) {
      // Every parameter is mapped, in the key map's own order of stages and names.
      Pipe2HF full = get_pipe2hf(2, false, true, 1, c.boundaries);
      EXPECT_EQ(keys(model->pipe2hf), keys(full));
      std::vector<std::string> names = param_names(*model), mapped = keys(model->pipe2hf);
      std::sort(names.begin(), names.end());
      std::sort(mapped.begin(), mapped.end());
      EXPECT_EQ(names, mapped);
    }
  }
}

struct PerLayerCase {
  json overrides;
  std::vector<std::string> types;
};

TEST(PipelineModelConstruction, PerLayerLayoutLayerLists) {
  const std::vector<std::string> split = {"ParallelEmbeddingPipe",         "ParallelAttentionOfDecoderLayerPipe",
                                          "ParallelMLPOfDecoderLayerPipe", "ParallelAttentionOfDecoderLayerPipe",
                                          "ParallelMLPOfDecoderLayerPipe", "ParallelRMSNormHeadPipe"};
  const std::vector<std::string> whole = {"ParallelEmbeddingPipe", "ParallelDecoderLayerPipe",
                                          "ParallelDecoderLayerPipe", "ParallelRMSNormHeadPipe"};
  const std::vector<PerLayerCase> cases = {
      {{{"partition_method", "parameters"}, {"one_layerspec", false}}, split},
      // A method name selects the per-layer layout even with one_layerspec.
      {{{"partition_method", "uniform"}, {"one_layerspec", true}}, split},
      // A list without one_layerspec too.
      {{{"partition_method", {0, 3, 6}}, {"one_layerspec", false}}, split},
      {{{"partition_method", "parameters"}, {"split_dlayer", false}}, whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overrides.dump());
    auto config = tiny_config(c.overrides);
    auto model = std::make_shared<LlamaForCausalLMPipe>(config, tiny_parallel_config());
    EXPECT_EQ(type_names(*model), c.types);
    Pipe2HF full = get_pipe2hf(2, false, c.types.size() == 6);
    EXPECT_EQ(keys(model->pipe2hf), keys(full));
    EXPECT_EQ(model->pipe2hf.size(), model->named_parameters().size());
    EXPECT_EQ(model->save_rank, std::set<int64_t>{0});
  }
}

TEST(PipelineModelConstruction, StageGlobalsAndCheckpointSettings) {
  reset_globals();
  auto pc = tiny_parallel_config({{"batch_size", 3}, {"seq_length", 9}, {"low_mem", true}});
  auto model = std::make_shared<LlamaForCausalLMPipe>(tiny_config({{"checkpoint_interval", 2}}), pc);
  EXPECT_EQ(RANK, 0);
  EXPECT_EQ(SRC, 0);
  EXPECT_EQ(BS, 3);
  EXPECT_EQ(SLEN, 8);
  EXPECT_TRUE(LOW);
  EXPECT_EQ(model->parallel_config.get(), pc.get());
  // Per-layer layout: the engine checkpoints every 2 layers.
  EXPECT_EQ(model->options().activation_checkpoint_interval(), 2);
  reset_globals();

  // Fused layout: the stages checkpoint themselves; the engine is not asked to.
  auto fused = std::make_shared<LlamaForCausalLMPipe>(
      tiny_config({{"checkpoint_interval", 2}, {"partition_method", {0, 6}}, {"one_layerspec", true}}),
      tiny_parallel_config());
  EXPECT_EQ(fused->options().activation_checkpoint_interval(), 0);
  EXPECT_EQ(SLEN, 16);
  EXPECT_FALSE(LOW);
  reset_globals();
}

TEST(PipelineModelConstruction, RejectsOptionsTheModelChooses) {
  auto config = tiny_config();
  auto pc = tiny_parallel_config();
  std::vector<std::pair<std::string, vp::PipelineModuleOptions>> cases = {
      {"layers", vp::PipelineModuleOptions().layers({vp::LayerSpec::make<ParallelRMSNormHeadPipe>(config, pc)})},
      {"loss_fn",
       vp::PipelineModuleOptions().loss_fn([](const vp::Activations&, const at::Tensor&) { return at::zeros({}); })},
      {"activation_checkpoint_interval", vp::PipelineModuleOptions().activation_checkpoint_interval(1)},
      {"activation_checkpoint_func", vp::PipelineModuleOptions().activation_checkpoint_func(vorlen::core::recompute)},
  };
  for (const auto& [name, options] : cases) {
    try {
      LlamaForCausalLMPipe model(config, pc, options);
      ADD_FAILURE() << name << " accepted";
    } catch (const vorlen::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
  // The caller's engine options are the engine's: an explicit partition it cannot use fails there.
  EXPECT_THROW(std::make_shared<LlamaForCausalLMPipe>(config, pc, vp::PipelineModuleOptions().partition({0, 3})),
               vorlen::ValueError);
  reset_globals();
}

// ---------------------------------------------------------------------------------------------
// Training equivalence.

constexpr int kSteps = 3;
constexpr int kGlobalMicroBatches = 8;  // per step, over all data replicas
constexpr int64_t kB = 2, kS = 12;      // SLEN is 16: the fused stages pad 4 positions
constexpr double kClip = 2.45;          // the gradient norms are about 2.51, 2.37, 2.38: clips the first step

struct Variant {
  std::string name;
  json config;  // overrides of tiny_config
  vp::PipelineModuleOptions options;
  json parallel = json::object();  // overrides of tiny_parallel_config
  bool fused() const { return config.contains("one_layerspec") && config["one_layerspec"].get<bool>(); }
};

Variant fused(std::vector<int64_t> b, json extra = json::object()) {
  json c = {{"partition_method", b}, {"one_layerspec", true}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  return {"fused " + json(b).dump() + (extra.empty() ? "" : " " + extra.dump()), c, {}};
}

// V model chunks per pipeline rank (the fused boundaries must then cut pp V stages).
Variant interleaved(Variant v, int chunks = 2) {
  v.name += vorlen::str_cat(" V ", chunks);
  v.options.virtual_stages(chunks);
  return v;
}

// Low-memory input: only the tensor-parallel source rank's micro-batch counts.
Variant low_mem(Variant v) {
  v.name += " low_mem";
  v.parallel["low_mem"] = true;
  return v;
}

Variant per_layer(std::string method, bool split = true, std::vector<int> partition = {}, json extra = json::object()) {
  json c = {{"split_dlayer", split}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  auto o = vp::PipelineModuleOptions().partition_method(method);
  if (!partition.empty()) o.partition(partition);
  std::string name = "per-layer " + (partition.empty() ? method : json(partition).dump()) +
                     (split ? " split" : " unsplit") + (extra.empty() ? "" : " " + extra.dump());
  return {name, c, o};
}

// Micro-batch `index` of the global batch of `step`: ids, targets with one ignored position.
std::pair<at::Tensor, at::Tensor> micro_batch(int step, int index) {
  return vorlen::testing::random_micro_batch(step, index, kB, kS);
}

vp::Activations engine_inputs(int step, int index, bool fused) {
  return vorlen::testing::random_engine_inputs(step, index, fused, kB, kS);
}

// `model`: overrides of tiny_config that every variant of a run shares (its size).
HFWeights initial_weights(const json& model = json::object()) {
  return vorlen::testing::random_hf_weights(*tiny_config(model), 23);
}

ModelPtr build_loaded(const Variant& v, const HFWeights& hf) {
  auto model =
      std::make_shared<LlamaForCausalLMPipe>(tiny_config(v.config), tiny_parallel_config(v.parallel), v.options);
  vorlen::testing::load_hf_weights(*model, hf);
  return model;
}

struct History {
  std::vector<double> losses, grad_norms;
  vp::StepTimings last_timings;
};

// kSteps optimiser steps; data replica d takes micro-batches [d M, (d + 1) M) of each step.
// With low_mem, the tensor-parallel ranks other than the source are handed other data, which
// the broadcast from the source must replace.
History train(const ModelPtr& model, bool fused) {
  const int dp = ps::get_data_parallel_world_size(), d = ps::get_data_parallel_rank();
  const int offset = LOW && ps::get_tensor_model_parallel_rank() != 0 ? 1000 : 0;
  const int M = kGlobalMicroBatches / dp;
  vp::PipelineEngine engine(
      model,
      vp::EngineOptions().micro_batches(M).lr(1e-2).weight_decay(0.01).clip_grad(kClip).allreduce_bucket_mb(0.01));
  History h;
  for (int step = 0; step < kSteps; ++step) {
    h.losses.push_back(engine.train_batch([&](int i) { return engine_inputs(step + offset, d * M + i, fused); }));
    h.grad_norms.push_back(engine.last_grad_norm());
  }
  h.last_timings = engine.last_timings();
  return h;
}

std::string work_dir() {
  const char* d = std::getenv("VORLEN_PIPE_MODEL_DIR");
  if (d) return d;
  char tmpl[] = "/tmp/vorlen-pipe-model-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  setenv("VORLEN_PIPE_MODEL_DIR", dir.c_str(), 1);  // inherited by the rank processes
  return dir;
}

// The single-process result every layout must reproduce: losses, gradient norms and the
// trained weights under Hugging Face names (full tensors), in initial_weights() order.
struct Expected {
  std::vector<double> losses, grad_norms;
  HFWeights weights;
};

void save_expected(const std::string& path, const History& h, const ModelPtr& model,
                   const json& model_config = json::object()) {
  StateDict out;
  model->put_weights_(out);
  std::vector<at::Tensor> tensors;
  for (const auto& kv : initial_weights(model_config)) tensors.push_back(out[kv.key()].detach().clone());
  tensors.push_back(torch::tensor(h.losses, torch::kDouble));
  tensors.push_back(torch::tensor(h.grad_norms, torch::kDouble));
  torch::save(tensors, path + ".tmp");
  std::rename((path + ".tmp").c_str(), path.c_str());
}

Expected load_expected(const std::string& path, const json& model_config = json::object()) {
  std::vector<at::Tensor> tensors;
  torch::load(tensors, path);
  Expected e;
  const HFWeights names = initial_weights(model_config);
  if (tensors.size() != names.size() + 2) throw vorlen::ValueError("bad reference file");
  size_t i = 0;
  for (const auto& kv : names) e.weights.insert(kv.key(), tensors[i++]);
  for (int s = 0; s < kSteps; ++s) {
    e.losses.push_back(tensors[i][s].item<double>());
    e.grad_norms.push_back(tensors[i + 1][s].item<double>());
  }
  return e;
}

// Checks on this rank's local stage that hold for every layout.
void expect_local_stage(const ModelPtr& model, const std::string& label) {
  const int rank = ps::get_rank();
  EXPECT_EQ(RANK, rank) << label;
  EXPECT_EQ(SRC, rank - ps::get_tensor_model_parallel_rank()) << label;
  EXPECT_EQ(SLEN, 16) << label;
  // The key map is exactly the local parameters: no other stage's entries.
  std::vector<std::string> names = param_names(*model), mapped = keys(model->pipe2hf);
  std::sort(names.begin(), names.end());
  std::sort(mapped.begin(), mapped.end());
  EXPECT_EQ(names, mapped) << label;
  bool has_head = false, has_embedding = false;
  for (const auto& kv : model->pipe2hf) {
    has_head |= kv.value().front() == "lm_head.weight";
    has_embedding |= kv.value().front() == "model.embed_tokens.weight";
  }
  EXPECT_EQ(has_head, model->is_last_stage()) << label;
  EXPECT_EQ(has_embedding, model->is_first_stage()) << label;
}

void expect_matches(const ModelPtr& model, const History& h, const Expected& want, const std::string& label) {
  for (int s = 0; s < kSteps; ++s) {
    EXPECT_NEAR(h.losses[s], want.losses[s], 1e-5 * want.losses[s]) << label << ", step " << s;
    EXPECT_NEAR(h.grad_norms[s], want.grad_norms[s], 1e-5 * want.grad_norms[s]) << label << ", step " << s;
  }
  // The trained full weights, cut for this rank as loading cuts them.
  StateDict tmp, cut;
  for (const auto& kv : want.weights) tmp.insert(kv.key(), kv.value().clone());
  model->get_weights_(cut, tmp);
  for (const auto& p : model->named_parameters()) {
    ASSERT_TRUE(cut.contains(p.key())) << label << ": " << p.key();
    EXPECT_TRUE(vorlen::testing::close(p.value(), cut[p.key()], 1e-5, 1e-5)) << label << ": " << p.key();
  }
}

void run_layout(int tp, int pp, const std::vector<Variant>& variants, const std::string& expected_path,
                const std::function<void(const ModelPtr&, const History&)>& extra = nullptr,
                const json& model_config = json::object()) {
  ps::initialize_model_parallel(tp, pp);
  const Expected want = load_expected(expected_path, model_config);
  const HFWeights hf = initial_weights(model_config);
  for (Variant v : variants) {
    const std::string label = vorlen::str_cat(tp, "x", pp, "x", ps::get_data_parallel_world_size(), " ", v.name);
    for (auto& [k, value] : model_config.items()) v.config[k] = value;
    ModelPtr model = build_loaded(v, hf);
    expect_local_stage(model, label);
    History h = train(model, v.fused());
    expect_matches(model, h, want, label);
    if (extra) extra(model, h);
  }
}

std::set<int64_t> all_ranks() {
  std::set<int64_t> s;
  for (int r = 0; r < ps::get_world_size(); ++r) s.insert(r);
  return s;
}

TEST(PipelineModelTraining, EveryLayoutTrainsLikeOneProcess) {
  const std::string dir = work_dir();
  const std::string expected = dir + "/expected.pt";
  struct Cleanup {  // the parent removes the directory however the test ends
    std::string dir;
    ~Cleanup() {
      if (vorlen::testing::in_rank_process()) return;
      std::filesystem::remove_all(dir);
      unsetenv("VORLEN_PIPE_MODEL_DIR");
    }
  } cleanup{dir};

  // 1 x 1 x 1: the reference run, anchored to the plain single-process Llama at step 0, then
  // the other layouts of one process.
  run_ranks(1, [&] {
    ps::initialize_model_parallel(1, 1);
    const HFWeights hf = initial_weights();
    ModelPtr model = build_loaded(per_layer("parameters"), hf);
    History h = train(model, false);
    double plain = 0;
    for (int i = 0; i < kGlobalMicroBatches; ++i) {
      auto [ids, targets] = micro_batch(0, i);
      plain += vorlen::testing::reference_loss(vorlen::testing::reference_logits(*tiny_config(), hf, ids), targets)
                   .item<double>();
    }
    EXPECT_NEAR(h.losses[0], plain / kGlobalMicroBatches, 1e-5 * h.losses[0]);
    int clipped = 0;
    for (double n : h.grad_norms) clipped += n > kClip;
    EXPECT_GT(clipped, 0) << "clipping never triggered";
    EXPECT_LT(clipped, kSteps) << "clipping triggered at every step";
    EXPECT_LT(h.losses.back(), h.losses.front());
    save_expected(expected, h, model);
    run_layout(
        1, 1,
        {per_layer("parameters", false), fused({0, 6}), per_layer("uniform", true, {}, {{"checkpoint_interval", 1}}),
         fused({0, 6}, {{"checkpoint_interval", 1}})},
        expected);
  });
  ASSERT_FALSE(HasFailure()) << "the reference run failed";

  run_ranks(2, [&] {
    auto dp1 = [](const ModelPtr& m, const History&) { EXPECT_EQ(m->save_rank, all_ranks()); };
    run_layout(2, 1, {per_layer("parameters"), fused({0, 6}), low_mem(fused({0, 6}))}, expected, dp1);
    run_layout(1, 2,
               {fused({0, 3, 6}), per_layer("uniform"), per_layer("parameters", false),
                per_layer("parameters", true, {0, 2, 6}), fused({0, 4, 6}, {{"checkpoint_interval", 1}}),
                per_layer("uniform", true, {0, 3, 6}, {{"checkpoint_interval", 2}})},
               expected, dp1);
    run_layout(1, 1, {per_layer("parameters"), fused({0, 6})}, expected,
               [](const ModelPtr& m, const History&) { EXPECT_EQ(m->save_rank, std::set<int64_t>{0}); });
  });

  run_ranks(4, [&] {
    auto dp1 = [](const ModelPtr& m, const History&) { EXPECT_EQ(m->save_rank, all_ranks()); };
    run_layout(2, 2,
               {fused({0, 3, 6}), per_layer("parameters"), low_mem(fused({0, 2, 6})),
                interleaved(fused({0, 2, 3, 4, 6})), interleaved(per_layer("parameters"))},
               expected, dp1);
    // Data groups {0, 1} and {2, 3}: the first group saves from replica 0, the second from 1.
    run_layout(1, 2, {fused({0, 3, 6}), per_layer("parameters", false)}, expected,
               [](const ModelPtr& m, const History&) {
                 EXPECT_EQ(m->save_rank, (std::set<int64_t>{0, 3}));
               });
    const std::string timings = work_dir() + "/timings-" + std::to_string(ps::get_rank()) + ".txt";
    run_layout(1, 4, {per_layer("uniform", false), per_layer("uniform"), fused({0, 2, 3, 4, 6})}, expected,
               [&](const ModelPtr& m, const History& h) {
                 dp1(m, h);
                 const auto& t = h.last_timings;
                 std::ofstream(timings, std::ios::app)
                     << "stage " << m->stage_id() << " " << m->local_layers()[0].type_name << " schedule " << t.schedule
                     << " forward " << t.forward << " backward " << t.backward << " p2p " << t.p2p_wait << " bubble "
                     << t.bubble_fraction() << " live " << t.max_live_activations << "\n";
               });
  });
  for (int r = 0; r < 4 && !vorlen::testing::in_rank_process(); ++r) {
    std::ifstream f(dir + "/timings-" + std::to_string(r) + ".txt");
    std::stringstream ss;
    ss << f.rdbuf();
    std::cout << "1x4x1, " << kGlobalMicroBatches << " micro-batches, rank " << r << ":\n" << ss.str();
  }

  run_ranks(8, [&] {
    // 4 data groups of 2: {0,2}, {1,3}, {4,6}, {5,7} -> 0, 3, 4, 7.
    auto save = [](const ModelPtr& m, const History&) { EXPECT_EQ(m->save_rank, (std::set<int64_t>{0, 3, 4, 7})); };
    run_layout(2, 2, {fused({0, 3, 6}), per_layer("parameters")}, expected, save);
  });
}

// Two model chunks per pipeline rank, in both layouts, at pp 2 and pp 4 (tp 2 x pp 2 above):
// the same losses, gradient norms and weights as one process. A 4-layer model, so that pp 4 x
// 2 chunks has a unit for each of its 8 model stages. The files saved at pp 2 x 2 chunks are one
// per pipeline rank, holding both chunks, and merge into the checkpoint one process trains.
TEST(PipelineModelTraining, InterleavedChunksTrainLikeOneProcess) {
  const json four_layers = {{"num_hidden_layers", 4}};
  const std::string dir = work_dir();
  const std::string expected = dir + "/expected-4.pt";
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      if (vorlen::testing::in_rank_process()) return;
      std::filesystem::remove_all(dir);
      unsetenv("VORLEN_PIPE_MODEL_DIR");
    }
  } cleanup{dir};

  run_ranks(1, [&] {
    ps::initialize_model_parallel(1, 1);
    ModelPtr model = build_loaded(per_layer("parameters", true, {}, four_layers), initial_weights(four_layers));
    save_expected(expected, train(model, false), model, four_layers);
  });
  ASSERT_FALSE(HasFailure()) << "the reference run failed";

  const std::vector<std::string> saved = {dir + "/saved-fused", dir + "/saved-per-layer"};
  run_ranks(2, [&] {
    size_t variant = 0;
    auto save = [&](const ModelPtr& m, const History& h) {
      EXPECT_EQ(m->num_chunks(), 2);
      // The warm-up forwards, (pp - r - 1) 2 + (V - 1) pp, and one more.
      EXPECT_EQ(h.last_timings.max_live_activations, m->stage_id() == 0 ? 5 : 3);
      if (variant < saved.size()) m->save_pretrained(saved[variant]);
      ++variant;
    };
    run_layout(1, 2,
               {interleaved(fused({0, 3, 5, 7, 10})), interleaved(per_layer("parameters")),
                interleaved(per_layer("uniform", true, {}, {{"checkpoint_interval", 1}})),
                interleaved(per_layer("uniform", false))},
               expected, save, four_layers);
  });
  if (!vorlen::testing::in_rank_process()) {
    const Expected want = load_expected(expected, four_layers);
    for (const std::string& d : saved) {
      SCOPED_TRACE(d);
      const MergedCheckpoint merged = merge_rank_files(d, read_saved_config(d));
      EXPECT_EQ(merged.pp, 2);
      ASSERT_EQ(merged.tensors.size(), want.weights.size());
      for (const auto& kv : want.weights) {
        ASSERT_TRUE(merged.tensors.contains(kv.key())) << kv.key();
        EXPECT_TRUE(vorlen::testing::close(merged.tensors[kv.key()], kv.value(), 1e-5, 1e-5)) << kv.key();
      }
    }
  }

  run_ranks(4, [&] {
    run_layout(1, 4, {interleaved(fused({0, 2, 3, 4, 5, 6, 7, 8, 10})), interleaved(per_layer("uniform"))}, expected,
               nullptr, four_layers);
  });
}

// A rank that dies in the middle of a step makes every other rank's step fail, not hang.
TEST(PipelineModelTraining, DeadRankFailsTheOthersStep) {
  vorlen::testing::RankOptions o;
  o.timeout_s = 90;
  o.collective_timeout_s = 10;
  run_ranks(
      4,
      [] {
        ps::initialize_model_parallel(2, 2);
        ModelPtr model = build_loaded(fused({0, 3, 6}), initial_weights());
        vp::PipelineEngine engine(model, vp::EngineOptions().micro_batches(4));
        engine.train_batch([](int i) { return engine_inputs(0, i, true); });
        const bool dies = ps::get_rank() == 0;
        auto step = [&] {
          engine.train_batch([&](int i) {
            // Exit status 0: the harness judges the survivors, which have started this step.
            if (dies && i == 1) _exit(0);
            return engine_inputs(1, i, true);
          });
        };
        EXPECT_ANY_THROW(step()) << "rank " << ps::get_rank() << " finished a step with a dead peer";
      },
      o);
}

}  // namespace
