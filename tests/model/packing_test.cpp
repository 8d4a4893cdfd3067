// Packed sequences through the whole pipeline model: several examples per row, each with
// positions restarting at 0 and prompt tokens ignored by the loss, must give the loss and
// gradient that the examples give run one by one through the plain reference Llama — at
// 1 x 1 and at tp 2 x pp 2 (real ranks), in the fused and the per-layer layouts, with and
// without the low-memory input broadcast.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <vector>

#include "tests/model/fixtures.h"
#include "tests/model/llama_reference.h"
#include "tests/support/multirank.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/model/llama/build.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/model/llama/stages/protocol.h"
#include "vorlen/pipe/engine.h"

namespace packing_test {

namespace ps = vorlen::core::parallel_state;
namespace vp = vorlen::pipe;
using namespace vorlen::model::llama;
using json = nlohmann::json;
using vorlen::testing::HFWeights;

constexpr int64_t kB = 2, kS = 12;  // SLEN is 16 (tiny_parallel_config)

// One example: ids and targets of its own length; its first `prompt` targets are ignored.
struct Example {
  at::Tensor ids, targets;
};

std::vector<Example> examples() {
  const std::vector<std::pair<int64_t, int64_t>> shapes = {{5, 2}, {3, 1}, {4, 0}, {7, 3}, {1, 0}, {2, 1}};
  auto gen = at::detail::createCPUGenerator(99);
  std::vector<Example> out;
  for (auto [n, prompt] : shapes) {
    Example e{at::randint(0, 64, {1, n}, gen, at::kLong), at::randint(0, 64, {1, n}, gen, at::kLong)};
    if (prompt > 0) e.targets.narrow(1, 0, prompt).fill_(kIgnoreIndex);
    out.push_back(e);
  }
  return out;
}

// Rows of kS tokens: row 0 holds examples 0, 1, 2 (12 tokens), row 1 examples 3, 4, 2 more
// of example 5 and 2 pad tokens (ids 0, ignored, positions running on as one more example).
struct Packed {
  at::Tensor ids, targets, positions;
};

Packed pack(const std::vector<Example>& ex) {
  const std::vector<std::vector<int>> rows = {{0, 1, 2}, {3, 4, 5}};
  Packed p{at::zeros({kB, kS}, at::kLong), at::full({kB, kS}, kIgnoreIndex, at::kLong), at::zeros({kB, kS}, at::kLong)};
  for (int64_t b = 0; b < kB; ++b) {
    int64_t t = 0;
    for (int i : rows[b]) {
      const int64_t n = ex[i].ids.size(1);
      p.ids[b].narrow(0, t, n).copy_(ex[i].ids[0]);
      p.targets[b].narrow(0, t, n).copy_(ex[i].targets[0]);
      p.positions[b].narrow(0, t, n).copy_(at::arange(n, at::kLong));
      t += n;
    }
    p.positions[b].narrow(0, t, kS - t).copy_(at::arange(kS - t, at::kLong));
  }
  return p;
}

// The oracle: mean cross entropy over the counted targets of all examples, each run alone
// through the plain Llama, and the L2 norm of its gradient over every weight.
struct Expected {
  double loss = 0, grad_norm = 0;
};

Expected alone(const HFWeights& weights, const std::vector<Example>& ex) {
  HFWeights w;
  for (const auto& kv : weights) w.insert(kv.key(), kv.value().clone().requires_grad_());
  at::Tensor sum = at::zeros({}, at::kFloat);
  int64_t counted = 0;
  for (const Example& e : ex) {
    const int64_t n = (e.targets != kIgnoreIndex).sum().item<int64_t>();
    if (n == 0) continue;
    sum = sum + vorlen::testing::reference_loss(
                    vorlen::testing::reference_logits(*vorlen::testing::tiny_config(), w, e.ids), e.targets) *
                    static_cast<double>(n);
    counted += n;
  }
  at::Tensor loss = sum / static_cast<double>(counted);
  loss.backward();
  double sq = 0;
  for (const auto& kv : w) sq += kv.value().grad().pow(2).sum().item<double>();
  return {loss.item<double>(), std::sqrt(sq)};
}

struct Variant {
  std::string name;
  json config, parallel;
};

// The fused variants are cut into pp stages of the 6 units (embedding, 4 half-layers, head).
std::shared_ptr<LlamaForCausalLMPipe> build(const Variant& v, const HFWeights& hf, int pp = 1) {
  json config = v.config;
  if (config.value("one_layerspec", false)) config["partition_method"] = pp == 1 ? json{0, 6} : json{0, 3, 6};
  auto model = std::make_shared<LlamaForCausalLMPipe>(vorlen::testing::tiny_config(config),
                                                      vorlen::testing::tiny_parallel_config(v.parallel));
  StateDict tmp, sd;
  for (const auto& kv : hf) tmp.insert(kv.key(), kv.value().clone());
  model->get_weights_(sd, tmp);
  torch::NoGradGuard g;
  for (auto& p : model->named_parameters()) p.value().copy_(sd[p.key()]);
  return model;
}

// One step of the engine on the packed micro-batch (no update: lr 0, no clipping) against the
// oracle, then on its rows as two micro-batches weighted by their counted targets. With low_mem, ranks other than the
// tensor-parallel source are handed other tokens and positions, which the broadcast must replace.
void expect_packed_as_alone(int tp, int pp, const std::vector<Variant>& variants) {
  ps::initialize_model_parallel(tp, pp);
  const HFWeights hf = vorlen::testing::random_hf_weights(*vorlen::testing::tiny_config(), 31);
  const std::vector<Example> ex = examples();
  const Expected want = alone(hf, ex);
  for (const Variant& v : variants) {
    SCOPED_TRACE(vorlen::str_cat(tp, "x", pp, " ", v.name));
    auto model = build(v, hf, pp);
    const bool fused = v.config.value("one_layerspec", false);
    ModelLayout layout;
    layout.layout(fused ? "fused" : "per-layer");
    Packed p = pack(ex);
    if (v.parallel.value("low_mem", false) && ps::get_tensor_model_parallel_rank() != 0)
      p = {at::randint(0, 64, {kB, kS}, at::kLong), at::zeros({kB, kS}, at::kLong), at::zeros({kB, kS}, at::kLong)};
    {
      vp::PipelineEngine engine(model, vp::EngineOptions().micro_batches(1).lr(0.0).weight_decay(0));
      const double loss = engine.train_batch([&](int) { return stage_inputs(layout, p.ids, p.targets, p.positions); });
      EXPECT_NEAR(loss, want.loss, 1e-5 * want.loss);
      EXPECT_NEAR(engine.last_grad_norm(), want.grad_norm, 1e-5 * want.grad_norm);
    }
    // A micro-batch per row, weighted by its share of the counted targets (9 and 6 of 15). (Not
    // with low_mem, whose receive buffers hold the configured batch_size of 2 rows.)
    if (v.parallel.value("low_mem", false)) continue;
    const Packed q = pack(ex);
    const double n0 = (q.targets[0] != kIgnoreIndex).sum().item<double>();
    const double n1 = (q.targets[1] != kIgnoreIndex).sum().item<double>();
    vp::PipelineEngine engine(model, vp::EngineOptions().micro_batches(2).lr(0.0).weight_decay(0));
    const double loss = engine.train_batch(
        [&](int m) {
          return stage_inputs(layout, p.ids.narrow(0, m, 1), p.targets.narrow(0, m, 1), p.positions.narrow(0, m, 1));
        },
        {n0 / (n0 + n1), n1 / (n0 + n1)});
    EXPECT_NEAR(loss, want.loss, 1e-5 * want.loss);
    EXPECT_NEAR(engine.last_grad_norm(), want.grad_norm, 1e-5 * want.grad_norm);
  }
}

const std::vector<Variant> kVariants = {
    {"per-layer", {{"split_dlayer", true}}, json::object()},
    {"fused", {{"one_layerspec", true}}, json::object()},
    {"fused low_mem", {{"one_layerspec", true}}, {{"low_mem", true}}},
};

TEST(PackedTraining, EachExampleGetsItsLossAlone) {
  vorlen::testing::run_ranks(1, [] { expect_packed_as_alone(1, 1, kVariants); });
  vorlen::testing::run_ranks(4, [] { expect_packed_as_alone(2, 2, kVariants); });
}

// The oracle is not blind to packing: the same rows without positions (attention across the
// examples) give another loss.
TEST(PackedTraining, WithoutPositionsExamplesSeeEachOther) {
  vorlen::testing::run_ranks(1, [] {
    ps::initialize_model_parallel(1, 1);
    const HFWeights hf = vorlen::testing::random_hf_weights(*vorlen::testing::tiny_config(), 31);
    const std::vector<Example> ex = examples();
    const Expected want = alone(hf, ex);
    auto model = build(kVariants[0], hf);
    const Packed p = pack(ex);
    vp::PipelineEngine engine(model, vp::EngineOptions().micro_batches(1).lr(0.0).weight_decay(0));
    const double loss =
        engine.train_batch([&](int) { return stage_inputs(ModelLayout().layout("per-layer"), p.ids, p.targets); });
    EXPECT_GT(std::abs(loss - want.loss), 1e-3 * want.loss);
  });
}

}  // namespace packing_test
