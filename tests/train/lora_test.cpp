// LoRA adapters on the pipeline model. Every layout (1 x 1, tp 2 x pp 2, dp 2 with sharded
// moments; fused and per-layer) trains like a plain composite LoRA on the unsharded model (the
// reference Llama with adapters and LibTorch's AdamW): losses, gradient norms and trained
// adapters within 1e-5 over several clipped steps, the base weights bit for bit unchanged and
// without gradients or moments. Fresh adapters of tp 2 x pp 2 are exactly the one-process draw.
// A trained adapter's files are PEFT's layout and merge into weights whose logits are the live
// adapter's; adapter_config.json is refused where the adapter cannot be reproduced.
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <set>

#include "tests/model/fixtures.h"
#include "tests/model/hf_checkpoint.h"
#include "tests/model/llama_reference.h"
#include "tests/support/multirank.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/precision.h"
#include "vorlen/io/json_file.h"
#include "vorlen/io/safetensors.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/pipe/engine.h"
#include "vorlen/train/adapter_files.h"
#include "vorlen/train/lora.h"

namespace {

namespace ps = vorlen::core::parallel_state;
namespace vp = vorlen::pipe;
namespace vt = vorlen::train;
using namespace vorlen::model::llama;
using vorlen::io::TensorDict;
using vorlen::testing::close;
using vorlen::testing::HFWeights;
using vorlen::testing::run_ranks;
using vorlen::testing::SharedTempDir;
using vorlen::testing::tiny_config;
using vorlen::testing::tiny_parallel_config;
using json = nlohmann::json;
using ModelPtr = std::shared_ptr<LlamaForCausalLMPipe>;

constexpr int kSteps = 3;
constexpr int kGlobalMicroBatches = 4;  // per step, over all data replicas
constexpr int64_t kB = 2, kS = 12;      // SLEN is 16: the fused stages pad 4 positions
constexpr double kLr = 1e-2;
constexpr double kBf16Tolerance = 5e-3;  // relative, on a loss
constexpr double kClip = 1.75;           // the gradient norms are about 1.72, 1.73, 1.78: clips the last step

vt::LoraConfig lora() { return vt::LoraConfig().rank(4).alpha(8.0); }

std::pair<at::Tensor, at::Tensor> micro_batch(int step, int index) {
  return vorlen::testing::random_micro_batch(step, index, kB, kS);
}

vp::Activations engine_inputs(int step, int index, bool fused) {
  return vorlen::testing::random_engine_inputs(step, index, fused, kB, kS);
}

// `model`: overrides of tiny_config (tie_word_embeddings).
HFWeights base_weights(const json& model = json::object()) {
  return vorlen::testing::random_hf_weights(*tiny_config(model), 23);
}

// The adapters every run starts from, under PEFT keys: B is not zero, so they shape the loss
// from the first step.
TensorDict start_adapter() {
  torch::manual_seed(5);
  TensorDict out;
  for (const auto& p : vt::adapter_pairs(lora(), *tiny_config())) {
    out.insert(p.key_a, torch::randn(p.shape_a) * 0.1);
    out.insert(p.key_b, torch::randn(p.shape_b) * 0.1);
  }
  return out;
}

struct Layout {
  std::string name;
  json config;
  vp::PipelineModuleOptions options;
  bool fused() const { return config.value("one_layerspec", false); }
};

Layout fused(std::vector<int64_t> b) {
  return {"fused " + json(b).dump(), {{"partition_method", b}, {"one_layerspec", true}}, {}};
}

Layout per_layer() {
  return {"per-layer", {{"split_dlayer", true}}, vp::PipelineModuleOptions().partition_method("parameters")};
}

ModelPtr build_loaded(const Layout& v, const HFWeights& hf) {
  auto model = std::make_shared<LlamaForCausalLMPipe>(tiny_config(v.config), tiny_parallel_config(), v.options);
  vorlen::testing::load_hf_weights(*model, hf);
  return model;
}

struct TrainingRun {
  std::vector<double> losses, grad_norms;
  TensorDict adapter;  // full tensors (on global rank 0)
};

// The plain composite run: the reference Llama with adapters on every projection, LibTorch's
// AdamW, clipping to kClip as the engine clips (coefficient clip / (norm + 1e-6) below 1).
TrainingRun reference_run(const HFWeights& base, const TensorDict& start, const json& model = json::object()) {
  const std::string prefix = "base_model.model.";
  HFWeights adapters;
  std::vector<at::Tensor> params;
  for (const auto& item : start) {
    at::Tensor t = item.value().clone().requires_grad_(true);
    adapters.insert(item.key().substr(prefix.size()), t);
    params.push_back(t);
  }
  torch::optim::AdamW opt(params, torch::optim::AdamWOptions(kLr).betas({0.9, 0.999}).eps(1e-8).weight_decay(0.01));
  TrainingRun run;
  for (int step = 0; step < kSteps; ++step) {
    opt.zero_grad();
    double total = 0;
    for (int i = 0; i < kGlobalMicroBatches; ++i) {
      auto [ids, targets] = micro_batch(step, i);
      at::Tensor logits =
          vorlen::testing::reference_logits(*tiny_config(model), base, ids, &adapters, lora().scaling());
      at::Tensor loss = vorlen::testing::reference_loss(logits, targets) / kGlobalMicroBatches;
      loss.backward();
      total += loss.item<double>();
    }
    double sq = 0;
    for (const auto& p : params) sq += p.grad().pow(2).sum().item<double>();
    const double norm = std::sqrt(sq), coef = kClip / (norm + 1e-6);
    if (coef < 1.0) {
      torch::NoGradGuard g;
      for (auto& p : params) p.grad().mul_(coef);
    }
    opt.step();
    run.losses.push_back(total);
    run.grad_norms.push_back(norm);
  }
  for (const auto& item : start) run.adapter.insert(item.key(), adapters[item.key().substr(prefix.size())].detach());
  return run;
}

// The engine's run at the current process groups: adapters attached to the loaded base and set
// to `start`. Checks on every rank that the base stays bit for bit what was loaded, with no
// gradient and no optimiser moments.
TrainingRun engine_run(const Layout& v, const HFWeights& base, const TensorDict& start, int zero,
                       const std::string& label) {
  ModelPtr model = build_loaded(v, base);
  std::vector<std::pair<std::string, at::Tensor>> loaded;
  for (const auto& p : model->named_parameters()) loaded.emplace_back(p.key(), p.value().detach().clone());
  auto adapters = vt::LoraAdapters::attach(*model, lora(), /*seed=*/11);
  adapters->load(start, "start");
  const int dp = ps::get_data_parallel_world_size(), d = ps::get_data_parallel_rank(), M = kGlobalMicroBatches / dp;
  vp::PipelineEngine engine(
      model,
      vp::EngineOptions().micro_batches(M).lr(kLr).weight_decay(0.01).clip_grad(kClip).zero(zero).allreduce_bucket_mb(
          0.001));
  EXPECT_EQ(engine.trainable_parameters().size(), adapters->matrices().size()) << label;
  TrainingRun run;
  for (int step = 0; step < kSteps; ++step) {
    run.losses.push_back(engine.train_batch([&](int i) { return engine_inputs(step, d * M + i, v.fused()); }));
    run.grad_norms.push_back(engine.last_grad_norm());
  }
  // The base: frozen, bit for bit, never given a gradient; the moments are the adapters' only.
  auto params = model->named_parameters();
  for (const auto& [name, before] : loaded) {
    const std::string now = name.substr(0, name.rfind('.')) + "." + kLoraBaseLayer + name.substr(name.rfind('.'));
    const at::Tensor* p = params.find(name);
    if (!p) p = params.find(now);  // a wrapped projection's weight
    if (!p) {
      ADD_FAILURE() << label << ": no parameter " << name;
      continue;
    }
    EXPECT_TRUE(at::equal(*p, before)) << label << ": " << name;
    EXPECT_FALSE(p->requires_grad()) << label << ": " << name;
    EXPECT_FALSE(p->grad().defined()) << label << ": " << name;
  }
  int64_t adapter_numel = 0, moment_numel = 0;
  for (const auto& m : adapters->matrices()) adapter_numel += m.value.numel();
  for (const auto& m : engine.optimizer().exp_avg()) moment_numel += m.numel();
  if (engine.sharded())
    EXPECT_LE(moment_numel, (adapter_numel + dp - 1) / dp) << label;
  else
    EXPECT_EQ(moment_numel, adapter_numel) << label;
  run.adapter = adapters->gather();
  return run;
}

void expect_matches(const TrainingRun& got, const TrainingRun& want, const std::string& label) {
  for (int s = 0; s < kSteps; ++s) {
    EXPECT_NEAR(got.losses[s], want.losses[s], 1e-5 * want.losses[s]) << label << ", step " << s;
    EXPECT_NEAR(got.grad_norms[s], want.grad_norms[s], 1e-5 * want.grad_norms[s]) << label << ", step " << s;
  }
  if (ps::get_rank() != 0) return;
  ASSERT_EQ(got.adapter.size(), want.adapter.size()) << label;
  for (const auto& item : want.adapter) {
    ASSERT_TRUE(got.adapter.contains(item.key())) << label << ": " << item.key();
    EXPECT_TRUE(close(got.adapter[item.key()], item.value(), 1e-5, 1e-6)) << label << ": " << item.key();
  }
}

void save_tensors(const TensorDict& t, const std::string& path) { vorlen::io::save_file(t, path); }

TEST(LoraTraining, EveryLayoutTrainsLikeThePlainCompositeLora) {
  SharedTempDir tmp("VORLEN_LORA_TEST_DIR");
  run_ranks(1, [&] {
    ps::initialize_model_parallel(1, 1);
    const HFWeights base = base_weights();
    const TrainingRun want = reference_run(base, start_adapter());
    int clipped = 0;
    for (double n : want.grad_norms) clipped += n > kClip;
    EXPECT_GT(clipped, 0) << "clipping never triggered";
    EXPECT_LT(clipped, kSteps) << "clipping triggered at every step";
    for (const Layout& v : {fused({0, 6}), per_layer()})
      expect_matches(engine_run(v, base, start_adapter(), 0, v.name), want, "1x1 " + v.name);

    // Fresh adapters: A within the Kaiming-uniform bound 1 / sqrt(in), not all alike; B zero.
    auto model = build_loaded(fused({0, 6}), base);
    const TensorDict fresh = vt::LoraAdapters::attach(*model, lora(), 11)->gather();
    for (const auto& item : fresh) {
      const at::Tensor& t = item.value();
      if (item.key().find("lora_B") != std::string::npos) {
        EXPECT_EQ(t.abs().max().item<double>(), 0.0) << item.key();
      } else {
        const double bound = 1.0 / std::sqrt(static_cast<double>(t.size(1)));
        EXPECT_LE(t.abs().max().item<double>(), bound) << item.key();
        EXPECT_GT(t.abs().max().item<double>(), 0.8 * bound) << item.key();
      }
    }
    EXPECT_FALSE(at::equal(fresh[vt::peft_key("model.layers.0.self_attn.q_proj", 'A')],
                           fresh[vt::peft_key("model.layers.1.self_attn.q_proj", 'A')]));
    save_tensors(fresh, tmp / "fresh.safetensors");
    save_tensors(want.adapter, tmp / "trained.safetensors");
  });
  ASSERT_FALSE(HasFailure()) << "the one-process runs failed";

  run_ranks(4, [&] {
    const HFWeights base = base_weights();
    const TrainingRun want = reference_run(base, start_adapter());
    ps::initialize_model_parallel(2, 2);
    for (const Layout& v : {fused({0, 3, 6}), per_layer()}) {
      const TrainingRun got = engine_run(v, base, start_adapter(), 0, "2x2x1 " + v.name);
      expect_matches(got, want, "2x2x1 " + v.name);
      if (ps::get_rank() == 0 && v.fused()) vt::write_adapter(tmp / "adapter", lora(), "/models/base", got.adapter);
    }
    // The fresh draw at tp 2 x pp 2 is the one-process draw, cut.
    auto model = build_loaded(fused({0, 3, 6}), base);
    const TensorDict fresh = vt::LoraAdapters::attach(*model, lora(), 11)->gather();
    if (ps::get_rank() == 0) {
      const TensorDict one = vorlen::io::load_file(tmp / "fresh.safetensors");
      ASSERT_EQ(fresh.size(), one.size());
      for (const auto& item : one) EXPECT_TRUE(at::equal(fresh[item.key()], item.value())) << item.key();
    }
    // Tied embeddings: the frozen embedding and its copy on the last stage take no gradient.
    const json tied = {{"tie_word_embeddings", true}};
    Layout tied_layout = fused({0, 3, 6});
    tied_layout.config.update(tied);
    expect_matches(engine_run(tied_layout, base_weights(tied), start_adapter(), 0, "2x2x1 tied"),
                   reference_run(base_weights(tied), start_adapter(), tied), "2x2x1 tied");
    // Data-parallel replicas with the moments sharded over them.
    ps::initialize_model_parallel(2, 1);
    expect_matches(engine_run(fused({0, 6}), base, start_adapter(), 1, "2x1x2 zero"), want, "2x1x2 zero 1");
  });
  ASSERT_FALSE(HasFailure()) << "the parallel runs failed";

  // The adapter trained at tp 2 x pp 2, as PEFT writes it (checked by the test process).
  const std::string dir = tmp / "adapter";
  if (!vorlen::testing::in_rank_process()) {
    const json config = vorlen::io::read_json_file(dir + "/adapter_config.json", vorlen::io::kConfigJson);
    EXPECT_EQ(config["peft_type"], "LORA");
    EXPECT_EQ(config["task_type"], "CAUSAL_LM");
    EXPECT_EQ(config["r"], 4);
    EXPECT_EQ(config["lora_alpha"], 8.0);
    EXPECT_EQ(config["lora_dropout"], 0.0);
    EXPECT_EQ(config["bias"], "none");
    EXPECT_EQ(config["fan_in_fan_out"], false);
    EXPECT_EQ(config["base_model_name_or_path"], "/models/base");
    EXPECT_EQ(config["target_modules"],
              json({"q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "up_proj", "down_proj"}));
    const TensorDict file = vorlen::io::load_file(dir + "/adapter_model.safetensors");
    const TensorDict trained = vorlen::io::load_file(tmp / "trained.safetensors");
    std::set<std::string> keys;
    for (const auto& item : file) keys.insert(item.key());
    EXPECT_EQ(keys.size(), 2u * 7 * 2);  // A and B of 7 projections in 2 layers
    EXPECT_TRUE(keys.count("base_model.model.model.layers.1.self_attn.q_proj.lora_A.weight"));
    EXPECT_TRUE(keys.count("base_model.model.model.layers.0.mlp.down_proj.lora_B.weight"));
    EXPECT_EQ(file["base_model.model.model.layers.1.self_attn.k_proj.lora_B.weight"].sizes(),
              (std::vector<int64_t>{16, 4}));  // KV = 2 heads x 8, whole
    EXPECT_EQ(file["base_model.model.model.layers.0.self_attn.o_proj.lora_A.weight"].sizes(),
              (std::vector<int64_t>{4, 32}));
    for (const auto& item : trained) EXPECT_TRUE(close(file[item.key()], item.value(), 1e-5, 1e-6)) << item.key();
  }

  // Merged into the base, its logits are those of the live adapter; saving the live model
  // writes the same merged weights.
  run_ranks(1, [&] {
    ps::initialize_model_parallel(1, 1);
    const vt::Adapter adapter = vt::read_adapter(dir);
    vt::check_adapter(adapter, *tiny_config());
    HFWeights merged = base_weights();
    vt::merge_adapter(merged, adapter, *tiny_config());
    auto model = build_loaded(fused({0, 6}), base_weights());
    vt::LoraAdapters::attach(*model, adapter.config, 0)->load(adapter.tensors, dir);
    model->eval();
    torch::NoGradGuard g;
    auto [ids, targets] = micro_batch(7, 0);
    const at::Tensor live = model->forward(engine_inputs(7, 0, true))[0].narrow(1, 0, kS);
    EXPECT_TRUE(close(live, vorlen::testing::reference_logits(*tiny_config(), merged, ids), 1e-4, 1e-5));
    EXPECT_FALSE(close(live, vorlen::testing::reference_logits(*tiny_config(), base_weights(), ids), 1e-2, 1e-2));
    StateDict saved;
    model->put_weights_(saved);
    for (const auto& item : merged) EXPECT_TRUE(close(saved[item.key()], item.value(), 1e-5, 1e-6)) << item.key();
  });
}

// With bfloat16 products the adapters stay float32 master weights and train close to the
// float32 reference: bfloat16 keeps 8 significant bits (0.2 % per rounding), and the losses of
// this model stay within 0.1 % of float32; kBf16Tolerance allows 0.5 %.
TEST(LoraTraining, Bf16PrecisionTrainsFloat32Adapters) {
  run_ranks(1, [] {
    ps::initialize_model_parallel(1, 1);
    const HFWeights base = base_weights();
    const TrainingRun want = reference_run(base, start_adapter());
    vorlen::core::precision::ComputeDtypeGuard bf16(at::kBFloat16);
    ModelPtr model = build_loaded(fused({0, 6}), base);
    auto adapters = vt::LoraAdapters::attach(*model, lora(), 11);
    adapters->load(start_adapter(), "start");
    vp::PipelineEngine engine(model, vp::EngineOptions().micro_batches(kGlobalMicroBatches).lr(kLr).clip_grad(kClip));
    for (int step = 0; step < kSteps; ++step) {
      const double loss = engine.train_batch([&](int i) { return engine_inputs(step, i, true); });
      EXPECT_NEAR(loss, want.losses[step], kBf16Tolerance * want.losses[step]) << "step " << step;
    }
    const TensorDict start = start_adapter();
    for (const auto& m : adapters->matrices()) {
      EXPECT_EQ(m.value.scalar_type(), at::kFloat) << m.parameter;
      EXPECT_FALSE(at::equal(m.value, start[m.key])) << m.parameter << " did not train";
    }
  });
}

// Dropping the start adapters moves the reference's loss by several bf16 tolerances, so the
// bf16 comparison sees them.
TEST(LoraTraining, TheStartAdaptersShapeTheLoss) {
  const HFWeights base = base_weights();
  HFWeights adapters;
  for (const auto& item : start_adapter()) adapters.insert(item.key().substr(17), item.value());
  auto [ids, targets] = micro_batch(0, 0);
  const double with =
      vorlen::testing::reference_loss(
          vorlen::testing::reference_logits(*tiny_config(), base, ids, &adapters, lora().scaling()), targets)
          .item<double>();
  const double without =
      vorlen::testing::reference_loss(vorlen::testing::reference_logits(*tiny_config(), base, ids), targets)
          .item<double>();
  EXPECT_GT(std::abs(with - without), 3 * kBf16Tolerance * without);
}

// Dropout acts on the adapters' input only: fresh adapters (B zero) leave the base model's logits
// as they are (to rounding) even while dropout draws; with trained ones, training mode draws a mask
// per forward (and the gradient is the slope of the masked loss) and evaluation mode none.
TEST(LoraTraining, DropoutIsOnTheAdapterInputOnly) {
  run_ranks(1, [] {
    ps::initialize_model_parallel(1, 1);
    const vp::Activations in = engine_inputs(0, 0, true);
    torch::NoGradGuard g;
    ModelPtr plain = build_loaded(fused({0, 6}), base_weights());
    const at::Tensor base_logits = plain->forward(in)[0];
    ModelPtr model = build_loaded(fused({0, 6}), base_weights());
    auto adapters = vt::LoraAdapters::attach(*model, lora().dropout(0.5), 11);
    model->train();
    // (the zero B still enters the products, so the sums may round in another order)
    EXPECT_TRUE(close(model->forward(in)[0], base_logits, 1e-5, 1e-6));
    adapters->load(start_adapter(), "start");
    const at::Tensor a = model->forward(in)[0], b = model->forward(in)[0];
    EXPECT_FALSE(at::equal(a, b));
    // With the masks of one random state, the adapters' gradient is the loss's slope: a central
    // difference along it gives its norm (float32 rounding of the loss: far below 2 %).
    {
      torch::AutoGradMode grad(true);
      auto rng = at::detail::getDefaultCPUGenerator();
      at::Tensor state;
      {
        std::lock_guard<std::mutex> lock(rng.mutex());
        state = rng.get_state();
      }
      auto loss_at = [&] {
        {
          std::lock_guard<std::mutex> lock(rng.mutex());
          rng.set_state(state);
        }
        return model->loss_fn()(model->forward(in), at::Tensor());
      };
      loss_at().backward();
      double sq = 0;
      std::vector<at::Tensor> dir;
      for (const auto& m : adapters->matrices()) {
        dir.push_back(m.value.grad().clone());
        sq += dir.back().pow(2).sum().item<double>();
      }
      const double norm = std::sqrt(sq), eps = 1e-2;
      auto shifted = [&](double by) {
        torch::NoGradGuard no_grad;
        std::vector<at::Tensor> kept;
        for (size_t i = 0; i < dir.size(); ++i) {
          kept.push_back(adapters->matrices()[i].value.clone());
          adapters->matrices()[i].value.add_(dir[i], by / norm);
        }
        const double l = loss_at().item<double>();
        for (size_t i = 0; i < dir.size(); ++i) adapters->matrices()[i].value.copy_(kept[i]);
        return l;
      };
      const double slope = (shifted(eps) - shifted(-eps)) / (2 * eps);
      EXPECT_NEAR(slope, norm, 2e-2 * norm);
      for (const auto& m : adapters->matrices()) m.value.mutable_grad() = at::Tensor();
    }
    model->eval();
    ModelPtr undropped = build_loaded(fused({0, 6}), base_weights());
    vt::LoraAdapters::attach(*undropped, lora(), 11)->load(start_adapter(), "start");
    undropped->eval();
    EXPECT_TRUE(at::equal(model->forward(in)[0], undropped->forward(in)[0]));
  });
}

// adapter_config.json: what this LoRA cannot reproduce is refused, naming the key.
TEST(AdapterConfig, RoundTripsAndRefusesWhatItCannotReproduce) {
  const vt::LoraConfig c = vt::LoraConfig().rank(16).alpha(32).dropout(0.05).targets(vt::parse_lora_targets("v,q"));
  const json j = vt::adapter_config_json(c, "/m");
  const vt::LoraConfig back = vt::lora_config_from_json(j, "a.json");
  EXPECT_EQ(back.rank(), 16);
  EXPECT_EQ(back.alpha(), 32.0);
  EXPECT_EQ(back.dropout(), 0.05);
  EXPECT_EQ(back.targets(), (std::vector<std::string>{"q_proj", "v_proj"}));
  json all = j;
  all["target_modules"] = "all-linear";
  EXPECT_EQ(vt::lora_config_from_json(all, "a.json").targets(), vt::lora_projections());

  struct Case {
    const char* key;
    json value;  // null: the key removed
  };
  const Case cases[] = {{"peft_type", "IA3"},
                        {"use_dora", true},
                        {"use_rslora", true},
                        {"fan_in_fan_out", true},
                        {"bias", "all"},
                        {"rank_pattern", {{"q_proj", 8}}},
                        {"layers_to_transform", {0}},
                        {"modules_to_save", {"lm_head"}},
                        {"target_modules", {"q_proj", "lm_head"}},
                        {"target_modules", ".*proj"},
                        {"r", nullptr},
                        {"r", 0},
                        {"lora_alpha", "16"}};
  for (const Case& k : cases) {
    json bad = j;
    if (k.value.is_null())
      bad.erase(k.key);
    else
      bad[k.key] = k.value;
    try {
      vt::lora_config_from_json(bad, "dir/adapter_config.json");
      ADD_FAILURE() << k.key << " = " << k.value.dump() << " accepted";
    } catch (const vorlen::FormatError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("dir/adapter_config.json"), std::string::npos) << what;
      EXPECT_TRUE(what.find(k.key) != std::string::npos || std::string(k.key) == "r") << what;
    }
  }
  EXPECT_THROW(vt::parse_lora_targets("q,lm_head"), vorlen::ValueError);
  EXPECT_EQ(vt::parse_lora_targets("down_proj, q ,all"), vt::lora_projections());
}

}  // namespace
