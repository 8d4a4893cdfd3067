// The pipeline engine on real ranks against a plain single-process training loop with the
// same initialisation, data and AdamW (torch::optim::AdamW): same loss at every step and
// same parameters afterwards, for several (tp, pp, dp) layouts.
#include <gtest/gtest.h>
#include <torch/torch.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/pipe/toy_layers.h"
#include "tests/support/multirank.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/pipe/engine.h"
#include "vorlen/pipe/optimizer.h"

namespace {

using namespace vorlen::pipe;
using vorlen::pipe::testing::Dense;
using vorlen::pipe::testing::ShardedDense;
namespace ps = vorlen::core::parallel_state;

constexpr int kIn = 6, kWidth = 8, kClasses = 4, kLayers = 8;

// Widths 6 -> 8 -> ... -> 8 -> 4, the last layer without tanh. With `sharded`, layers 2 and
// 5 split their weights over the tensor-parallel group.
std::vector<LayerSpec> toy_layers(bool sharded = false) {
  std::vector<LayerSpec> specs;
  for (int i = 0; i < kLayers; ++i) {
    const int in = i == 0 ? kIn : kWidth, out = i == kLayers - 1 ? kClasses : kWidth;
    // The seed depends on the global layer index alone, so stages, tensor ranks and Reference
    // start layer i from the same full weights. With two uniform stages the split is {0, 4, 8},
    // which puts sharded layer 2 in the first stage and sharded layer 5 in the second.
    if (sharded && (i == 2 || i == 5))
      specs.push_back(LayerSpec::make<ShardedDense>(in, out, 1000 + i, true));
    else
      specs.push_back(LayerSpec::make<Dense>(in, out, 1000 + i, i != kLayers - 1));
  }
  return specs;
}

// (logits, labels int64, weights float without grad): weighted cross entropy.
at::Tensor toy_loss(const Activations& out, const at::Tensor& labels) {
  // Labels travel inside the activation tuple as out[1], so the separate argument has to arrive
  // undefined; Reference passes an undefined tensor for the same reason.
  EXPECT_FALSE(labels.defined());
  if (out.size() != 3) throw vorlen::ValueError("toy loss expects 3 tensors");
  auto per_sample = torch::nn::functional::cross_entropy(
      out[0], out[1], torch::nn::functional::CrossEntropyFuncOptions().reduction(torch::kNone));
  return (per_sample * out[2]).mean();
}

// Micro-batch `mb` of data replica `data` at `step`; the batch size varies, so activation
// shapes change from one micro-batch to the next.
Activations toy_inputs(int step, int data, int mb) {
  auto gen = at::detail::createCPUGenerator(static_cast<uint64_t>(step * 7919 + data * 131 + mb));
  const int64_t b = 2 + (step + mb) % 3;
  return {at::randn({b, kIn}, gen), at::randint(0, kClasses, {b}, gen, at::kLong), at::rand({b}, gen) + 0.5};
}

struct Layout {
  int tp, pp, dp;
  int micro_batches;
  int checkpoint_interval;
  std::string partition_method;
  bool sharded = false;
  int virtual_stages = 1;  // model chunks per pipeline rank
};

EngineOptions toy_engine_options(int micro_batches) {
  return EngineOptions()
      .micro_batches(micro_batches)
      .lr(0.05)
      .min_lr(0.005)
      .warmup_steps(2)
      .total_steps(6)
      .lr_schedule("cosine")
      .weight_decay(0.1)
      .clip_grad(0.3)
      .allreduce_bucket_mb(0.001);  // ~1 KB buckets: several per step
}

constexpr int kSteps = 5;

// The same training in one process: all layers, all replicas' micro-batches.
struct Reference {
  std::vector<std::shared_ptr<Dense>> layers;
  std::vector<double> losses, norms;

  Reference(int dp, int micro_batches) {
    for (int i = 0; i < kLayers; ++i)
      layers.push_back(std::make_shared<Dense>(i == 0 ? kIn : kWidth, i == kLayers - 1 ? kClasses : kWidth, 1000 + i,
                                               i != kLayers - 1));
    std::vector<at::Tensor> params;
    for (auto& l : layers)
      for (auto& p : l->parameters()) params.push_back(p);
    EngineOptions o = toy_engine_options(micro_batches);
    torch::optim::AdamW adamw(
        params,
        torch::optim::AdamWOptions(o.lr()).betas({o.beta1(), o.beta2()}).eps(o.eps()).weight_decay(o.weight_decay()));
    LrSchedule sched{o.lr(), o.min_lr(), o.warmup_steps(), o.total_steps(), o.lr_schedule()};
    for (int step = 0; step < kSteps; ++step) {
      double loss_sum = 0;
      for (int d = 0; d < dp; ++d)
        for (int mb = 0; mb < micro_batches; ++mb) {
          Activations x = toy_inputs(step, d, mb);
          for (auto& l : layers) x = l->forward(x);
          at::Tensor loss = toy_loss(x, at::Tensor());
          loss_sum += loss.item<double>();
          (loss / double(micro_batches * dp)).backward();
        }
      losses.push_back(loss_sum / (micro_batches * dp));
      norms.push_back(torch::nn::utils::clip_grad_norm_(params, o.clip_grad()));
      for (auto& g : adamw.param_groups())
        static_cast<torch::optim::AdamWOptions&>(g.options()).lr(scheduled_lr(sched, step + 1));
      adamw.step();
      adamw.zero_grad();
    }
  }
};

void train_and_compare(const Layout& l) {
  vorlen::testing::run_ranks(l.tp * l.pp * l.dp, [l] {
    ps::initialize_model_parallel(l.tp, l.pp);
    auto model = std::make_shared<PipelineModule>(PipelineModuleOptions(toy_layers(l.sharded))
                                                      .loss_fn(toy_loss)
                                                      .partition_method(l.partition_method)
                                                      .activation_checkpoint_interval(l.checkpoint_interval)
                                                      .virtual_stages(l.virtual_stages));
    const int data = ps::get_data_parallel_rank();
    if (data > 0) {  // replicas that start apart are made equal by the engine
      torch::NoGradGuard no_grad;
      for (auto& p : model->parameters()) p.add_(torch::randn_like(p));
    }
    if (l.virtual_stages > 1) {  // interleaving needs whole groups of pp micro-batches
      EXPECT_THROW(PipelineEngine(model, toy_engine_options(l.micro_batches + 1)), vorlen::ValueError);
    }
    PipelineEngine engine(model, toy_engine_options(l.micro_batches));
    EXPECT_EQ(engine.train_schedule().chunks, l.virtual_stages);
    Reference ref(l.dp, l.micro_batches);
    int calls = 0;
    for (int step = 0; step < kSteps; ++step) {
      double loss = engine.train_batch([&](int mb) {
        EXPECT_TRUE(model->is_first_stage());
        EXPECT_EQ(mb, calls % l.micro_batches);
        ++calls;
        return toy_inputs(step, data, mb);
      });
      EXPECT_NEAR(loss, ref.losses[step], 1e-5 * std::abs(ref.losses[step])) << "step " << step;
      EXPECT_NEAR(engine.last_grad_norm(), ref.norms[step], 1e-5 * ref.norms[step]) << "step " << step;
      // 1F1B keeps at most (stages - stage) micro-batches alive, not M; interleaved, what
      // its warm-up holds.
      const auto& t = engine.last_timings();
      if (l.virtual_stages == 1) {
        EXPECT_EQ(t.max_live_activations, std::min(l.pp - model->stage_id(), l.micro_batches));
      }
      EXPECT_EQ(t.max_live_activations, max_in_flight(engine.train_schedule().steps[model->stage_id()]));
    }
    EXPECT_EQ(calls, model->is_first_stage() ? kSteps * l.micro_batches : 0);
    EXPECT_EQ(engine.global_steps(), kSteps);
    EXPECT_GT(*std::max_element(ref.norms.begin(), ref.norms.end()), 0.3);  // clipping was active

    auto ref_params = std::make_shared<torch::nn::Module>();
    for (int i = 0; i < kLayers; ++i) ref_params->register_module(std::to_string(i), ref.layers[i]);
    auto expected = ref_params->named_parameters();
    auto actual = model->named_parameters();
    ASSERT_GT(actual.size(), 0u);
    for (const auto& kv : actual) {
      ASSERT_TRUE(expected.contains(kv.key())) << kv.key();
      at::Tensor e = expected[kv.key()];
      if (e.size(0) != kv.value().size(0)) {  // a tensor-parallel shard of the full weight
        const int64_t rows = kv.value().size(0);
        e = e.narrow(0, ps::get_tensor_model_parallel_rank() * rows, rows);
      }
      EXPECT_TRUE(kv.value().allclose(e, 1e-5, 1e-5))
          << kv.key() << " max diff " << (kv.value() - e).abs().max().item<double>();
    }
    // Evaluation matches a plain forward of the trained reference and changes nothing.
    double ref_eval = 0;
    {
      torch::NoGradGuard no_grad;
      for (int d = 0; d < l.dp; ++d)
        for (int mb = 0; mb < l.micro_batches; ++mb) {
          Activations x = toy_inputs(99, d, mb);
          for (auto& layer : ref.layers) x = layer->forward(x);
          ref_eval += toy_loss(x, at::Tensor()).item<double>();
        }
      ref_eval /= l.micro_batches * l.dp;
    }
    const double eval = engine.eval_batch([&](int mb) { return toy_inputs(99, data, mb); });
    EXPECT_NEAR(eval, ref_eval, 1e-5 * std::abs(ref_eval));
    EXPECT_TRUE(model->is_training());
    EXPECT_EQ(engine.global_steps(), kSteps);
  });
}

TEST(PipelineEngine, MatchesSingleProcessTraining) {
  for (const Layout& l : std::vector<Layout>{
           {1, 1, 1, 3, 0, "parameters"},
           {1, 2, 1, 4, 0, "uniform"},
           {1, 4, 1, 6, 0, "parameters"},
           {1, 4, 1, 2, 1, "uniform"},     // fewer micro-batches than stages
           {1, 2, 2, 3, 2, "parameters"},  // with activation checkpointing
           {1, 1, 2, 2, 0, "uniform"},
           {2, 2, 1, 3, 3, "uniform"},        // tensor ranks hold replicated layers
           {2, 2, 1, 3, 0, "uniform", true},  // ... and layers sharded over them
           {2, 1, 2, 2, 2, "uniform", true},
           // Two model chunks per rank: both directions between two ranks; a ring of four.
           {1, 2, 1, 4, 0, "uniform", false, 2},
           {1, 4, 1, 8, 0, "parameters", false, 2},
           {1, 2, 2, 2, 1, "parameters", false, 2},
           {2, 2, 1, 4, 0, "uniform", true, 2},
       }) {
    SCOPED_TRACE(vorlen::str_cat("tp ", l.tp, " pp ", l.pp, " dp ", l.dp, " M ", l.micro_batches, " checkpoint ",
                                 l.checkpoint_interval, " V ", l.virtual_stages));
    train_and_compare(l);
  }
}

// A rank that dies (or stalls) mid-step makes the others throw within their collective
// timeout rather than hang.
TEST(PipelineEngine, DeadOrStalledPeerThrows) {
  vorlen::testing::RankOptions o;
  o.collective_timeout_s = 4;
  for (bool dies : {true, false}) {
    SCOPED_TRACE(dies ? "peer exits" : "peer stalls");
    vorlen::testing::run_ranks(
        2,
        [dies] {
          ps::initialize_model_parallel(1, 2);
          int losses = 0;
          auto loss = [&losses, dies](const Activations& out, const at::Tensor& labels) {
            if (++losses == 5) {  // second step, second micro-batch
              if (dies) _exit(0);
              std::this_thread::sleep_for(std::chrono::seconds(15));
              _exit(0);
            }
            return toy_loss(out, labels);
          };
          auto model = std::make_shared<PipelineModule>(
              PipelineModuleOptions(toy_layers()).loss_fn(loss).partition_method("uniform"));
          PipelineEngine engine(model, EngineOptions().micro_batches(3));
          engine.train_batch([](int mb) { return toy_inputs(0, 0, mb); });
          const auto start = std::chrono::steady_clock::now();
          EXPECT_ANY_THROW(engine.train_batch([](int mb) { return toy_inputs(1, 0, mb); }));
          EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
          _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        o);
  }
}

TEST(PipelineEngine, RejectsBadOptions) {
  auto model = std::make_shared<PipelineModule>(PipelineModuleOptions(toy_layers()).loss_fn(toy_loss));
  EXPECT_THROW(PipelineEngine(model, EngineOptions().micro_batches(0)), vorlen::ValueError);
  EXPECT_THROW(PipelineEngine(model, EngineOptions().lr_schedule("linear")), vorlen::ValueError);
  EXPECT_THROW(PipelineEngine(model, EngineOptions().lr_schedule("cosine").total_steps(0)), vorlen::ValueError);
  EXPECT_THROW(PipelineEngine(model, EngineOptions().clip_grad(-1)), vorlen::ValueError);
  // A loss that is not a scalar is named as such.
  auto bad = std::make_shared<PipelineModule>(
      PipelineModuleOptions(toy_layers()).loss_fn([](const Activations& out, const at::Tensor&) { return out[0]; }));
  PipelineEngine engine(bad, EngineOptions());
  EXPECT_THROW(engine.train_batch([](int mb) { return toy_inputs(0, 0, mb); }), vorlen::ValueError);
}

// The fused update against torch::optim::AdamW, and the schedule's shape.
TEST(AdamW, MatchesTorchAdamWAndSchedule) {
  torch::manual_seed(3);
  std::vector<at::Tensor> ours{torch::randn({37, 5}), torch::randn({3}, torch::kDouble)};
  std::vector<at::Tensor> theirs;
  for (auto& p : ours) {
    p.requires_grad_(true);
    theirs.push_back(p.detach().clone().requires_grad_(true));
  }
  AdamWOptions o{0.8, 0.95, 1e-6, 0.2};
  AdamW adamw(ours, o);
  torch::optim::AdamW ref(theirs, torch::optim::AdamWOptions(0.01).betas({0.8, 0.95}).eps(1e-6).weight_decay(0.2));
  for (int step = 0; step < 6; ++step) {
    for (size_t i = 0; i < ours.size(); ++i) {
      auto g = torch::randn(ours[i].sizes(), ours[i].options());
      ours[i].mutable_grad() = g.clone();
      theirs[i].mutable_grad() = g.clone();
    }
    adamw.step(0.01);
    ref.step();
  }
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_TRUE(ours[i].allclose(theirs[i], 1e-6, 1e-7)) << "parameter " << i;

  LrSchedule cos{1.0, 0.1, 2, 6, "cosine"};
  EXPECT_DOUBLE_EQ(scheduled_lr(cos, 1), 0.5);
  EXPECT_DOUBLE_EQ(scheduled_lr(cos, 2), 1.0);
  EXPECT_NEAR(scheduled_lr(cos, 4), 0.55, 1e-12);  // half-way down the cosine
  EXPECT_NEAR(scheduled_lr(cos, 6), 0.1, 1e-12);
  EXPECT_NEAR(scheduled_lr(cos, 60), 0.1, 1e-12);
  LrSchedule flat{0.3, 0.0, 0, 0, "constant"};
  EXPECT_DOUBLE_EQ(scheduled_lr(flat, 1), 0.3);
  EXPECT_DOUBLE_EQ(scheduled_lr(flat, 1000), 0.3);
}

}  // namespace
