#include "vorlen/model/llama/pipeline/llama_pipe.h"

#include <torch/torch.h>

#include "vorlen/core/parallel_state.h"
#include "vorlen/core/recompute.h"
#include "vorlen/model/llama/config/supported.h"
#include "vorlen/model/llama/loss/cross_entropy.h"
#include "vorlen/model/llama/stages/embedding_pipe.h"
#include "vorlen/model/llama/stages/fused_stages.h"
#include "vorlen/model/llama/stages/wrappers.h"
#include "vorlen/model/llama/tensors.h"

namespace vorlen::model::llama {

namespace ps = core::parallel_state;
using pipe::LayerSpec;

namespace {

// A list alone is not enough: without one_layerspec the per-layer specs are built and the
// boundaries stay empty.
bool fused_layout(const LlamaConfig& c) { return c.partition_method().is_array() && c.one_layerspec(); }

}  // namespace

LlamaForCausalLMPipe::LlamaForCausalLMPipe(LlamaConfigPtr cfg, ParallelConfigPtr pc,
                                           pipe::PipelineModuleOptions engine_options) {
  // The stage settings first (a missing field fails before anything is built). The stages
  // built below take the same settings from pc; the process-wide globals are written for
  // callers that read them.
  stage_context = StageContext::of(*pc);
  stage_context.publish();
  config = std::move(cfg);
  parallel_config = std::move(pc);
  check_supported(*config, "model config");
  split_dlayer = config->split_dlayer();
  const bool tied = config->tie_word_embeddings();

  if (!engine_options.layers().empty()) throw ValueError("got multiple values for keyword argument 'layers'");
  if (engine_options.loss_fn()) throw ValueError("got multiple values for keyword argument 'loss_fn'");
  if (engine_options.activation_checkpoint_interval() != 0)
    throw ValueError("got multiple values for keyword argument 'activation_checkpoint_interval'");
  if (engine_options.activation_checkpoint_func())
    throw ValueError("got multiple values for keyword argument 'activation_checkpoint_func'");

  // Parameter counts per engine layer on this tensor-parallel rank, so "parameters"
  // partitioning needs no trial build.
  const UnitParameters counts = unit_parameters(*config, ps::get_tensor_model_parallel_world_size());
  // A tied head on another stage than the embedding holds a copy of it.
  const int64_t head_params = counts.head + (tied ? counts.embedding : 0);
  std::vector<int64_t> boundaries;
  std::vector<LayerSpec> layers;
  const bool fused = fused_layout(*config);
  if (fused) {
    for (const auto& b : config->partition_method()) {
      if (!b.is_number_integer()) throw ValueError(str_cat("partition boundary ", b.dump(), " is not an integer"));
      boundaries.push_back(b.get<int64_t>());
    }
    const auto& b = boundaries;
    const size_t n = b.size();
    if (n < 2) throw IndexError(str_cat("partition_method needs at least two boundaries, got ", n));
    auto halves_params = [&](int64_t start, int64_t num) {
      int64_t s = 0;
      for (int64_t i = start; i < start + num; ++i) s += i % 2 == 0 ? counts.attention : counts.mlp;
      return s;
    };
    if (n > 2 && split_dlayer) {
      layers.push_back(LayerSpec::make<ParallelStartPipe>(config, parallel_config, int64_t{0}, b[1] - b[0] - 1)
                           .num_parameters_hint(counts.embedding + halves_params(0, b[1] - b[0] - 1)));
      for (size_t k = 1; k + 2 < n; ++k)
        layers.push_back(LayerSpec::make<ParallelMiddlePipe>(config, parallel_config, b[k] - 1, b[k + 1] - b[k])
                             .num_parameters_hint(halves_params(b[k] - 1, b[k + 1] - b[k])));
      const int64_t start = b[n - 2] - 1, num = b[n - 1] - b[n - 2] - 1;
      layers.push_back(LayerSpec::make<ParallelEndPipe>(config, parallel_config, start, num)
                           .num_parameters_hint(head_params + halves_params(start, num)));
    } else {
      layers.push_back(LayerSpec::make<ParallelLlamaPipe>(config, parallel_config, int64_t{0}, b[1] - b[0] - 2));
    }
  } else {
    layers.push_back(
        LayerSpec::make<ParallelEmbeddingPipe>(config, parallel_config).num_parameters_hint(counts.embedding));
    const int64_t L = config->num_hidden_layers();
    if (split_dlayer) {
      for (int64_t i = 0; i < 2 * L; ++i) {
        if (i % 2 == 0)
          layers.push_back(LayerSpec::make<ParallelAttentionOfDecoderLayerPipe>(config, parallel_config)
                               .num_parameters_hint(counts.attention));
        else
          layers.push_back(
              LayerSpec::make<ParallelMLPOfDecoderLayerPipe>(config, parallel_config).num_parameters_hint(counts.mlp));
      }
    } else {
      for (int64_t i = 0; i < L; ++i)
        layers.push_back(
            LayerSpec::make<ParallelDecoderLayerPipe>(config, parallel_config).num_parameters_hint(counts.layer()));
    }
    layers.push_back(head_spec().num_parameters_hint(head_params));
  }

  pipe::PipelineModuleOptions options = std::move(engine_options);
  options.layers(std::move(layers));
  options.loss_fn([this](const pipe::Activations& out, const at::Tensor& labels) {
    if (on_last_stage_outputs) on_last_stage_outputs(out);
    return ParallelCrossEntropy(out, labels);
  });
  if (config->checkpoint_interval() > 0 && !fused) {
    options.activation_checkpoint_interval(static_cast<int>(config->checkpoint_interval()));
    options.activation_checkpoint_func(core::recompute);
  }
  init(std::move(options));

  Pipe2HF full =
      llama::get_pipe2hf(config->num_hidden_layers(), config->attention_bias(), split_dlayer, 1, boundaries, tied);
  pipe2hf = restrict_to(full, state_dict().keys());
  if (tied) tie_embedding_copies();

  const auto data_topo = topology().get_axis_comm_lists("data");
  const size_t dp_size = data_topo.front().size();
  for (size_t i = 0; i < data_topo.size(); ++i) save_rank.insert(data_topo[i][i % dp_size]);
}

pipe::LayerSpec LlamaForCausalLMPipe::head_spec() {
  // With tied embeddings, the head built on the embedding's stage reads the embedding's weight
  // (layer 0, which the engine builds before it on this process); on any other stage it holds a
  // copy. The layer list is built once, in init(), so the lookup sees exactly this stage.
  LlamaConfigPtr cfg = config;
  ParallelConfigPtr pc = parallel_config;
  const std::string type_name = pipe::demangled_type_name(typeid(ParallelRMSNormHeadPipe));
  return LayerSpec(type_name, [this, cfg, pc, type_name] {
    at::Tensor embedding;
    if (cfg->tie_word_embeddings())
      for (const auto& built : local_layers())
        if (auto e = std::dynamic_pointer_cast<ParallelEmbeddingPipe>(built.module)) embedding = e->weight;
    auto head = std::make_shared<ParallelRMSNormHeadPipe>(cfg, pc, embedding);
    pipe::BuiltLayer built;
    built.forward = [head](const pipe::Activations& in) { return head->forward(in); };
    built.module = head;
    built.type_name = type_name;
    return built;
  });
}

void LlamaForCausalLMPipe::tie_embedding_copies() {
  // Every local parameter the key map files under the embedding's name is a copy of it. On one
  // stage there is a single one (the head reads the embedding's weight); across stages the
  // first stage's embedding and the last stage's head each hold one, and the first stage owns.
  std::vector<at::Tensor> copies;
  const StateDict params = state_dict();
  for (const auto& item : pipe2hf)
    if (!item.value().is_group() && item.value().front() == kEmbedTokensName) copies.push_back(params[item.key()]);
  if (num_stages() == 1 || copies.empty()) return;
  core::GroupPtr group = ps::get_embedding_group();
  if (!group || ps::get_pipeline_model_parallel_world_size() != num_stages())
    throw ValueError(
        str_cat("tied embeddings over ", num_stages(),
                " pipeline stages need the process groups of that pipeline size (initialize_model_parallel "
                "with pp ",
                num_stages(), "; it has pp ", ps::get_pipeline_model_parallel_world_size(), ")"));
  for (auto& copy : copies) add_tied_weight(copy, group, group->ranks().front());
  synchronize_tied_weights();  // a fresh model starts with equal copies too
}

// Destroying a thread that is still joinable would terminate the process, so the join cannot be
// dropped.
LlamaForCausalLMPipe::~LlamaForCausalLMPipe() { wait_for_saves(); }

void LlamaForCausalLMPipe::wait_for_saves() {
  for (auto& t : saves_)
    if (t.joinable()) t.join();
  saves_.clear();
}

StateDict LlamaForCausalLMPipe::state_dict() const {
  StateDict sd;
  for (const auto& p : named_parameters()) sd.insert(p.key(), p.value());
  for (const auto& b : named_buffers()) sd.insert(b.key(), b.value());
  return sd;
}

// The parameter hides the method of the same name: shards go into the caller's map, not into the
// model's parameters.
void LlamaForCausalLMPipe::get_weights_(StateDict& state_dict, StateDict& tmp) const {
  llama::get_weights_(state_dict, tmp, pipe2hf, ps::get_tensor_model_parallel_rank(),
                      ps::get_tensor_model_parallel_world_size());
}

void LlamaForCausalLMPipe::put_weights_(StateDict& out) const {
  llama::put_weights_(out, state_dict(), pipe2hf, *config, ps::get_tensor_model_parallel_world_size());
}

std::pair<std::string, at::Tensor> LlamaForCausalLMPipe::lora_weights_(const std::string& k,
                                                                       const at::Tensor& v) const {
  return llama::lora_weights_(k, v, state_dict(), *config);
}

}  // namespace vorlen::model::llama
