#include "vorlen/model/llama/pipeline/llama_pipe.h"

#include <torch/torch.h>

#include "vorlen/core/checkpoint.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/model/llama/loss/cross_entropy.h"
#include "vorlen/model/llama/stages/embedding_pipe.h"
#include "vorlen/model/llama/stages/fused_stages.h"
#include "vorlen/model/llama/stages/wrappers.h"
#include "vorlen/model/llama/tensors.h"

namespace vorlen::model::llama {

namespace ps = core::parallel_state;
using pipe::LayerSpec;

namespace {

bool fused_layout(const LlamaConfig& c) { return c.partition_method().is_array() && c.one_layerspec(); }

}  // namespace

LlamaForCausalLMPipe::LlamaForCausalLMPipe(LlamaConfigPtr cfg, ParallelConfigPtr pc,
                                           pipe::PipelineModuleOptions engine_options) {
  // Stage globals first: every stage built below reads them at its forward.
  RANK = ps::get_rank();
  SRC = ps::get_tensor_model_parallel_src_rank();
  BS = pc->batch_size();
  SLEN = pc->seq_length() - 1;
  LOW = pc->low_mem();
  config = std::move(cfg);
  parallel_config = std::move(pc);
  split_dlayer = config->split_dlayer();

  if (!engine_options.layers().empty()) throw ValueError("got multiple values for keyword argument 'layers'");
  if (engine_options.loss_fn()) throw ValueError("got multiple values for keyword argument 'loss_fn'");
  if (engine_options.activation_checkpoint_interval() != 0)
    throw ValueError("got multiple values for keyword argument 'activation_checkpoint_interval'");
  if (engine_options.activation_checkpoint_func())
    throw ValueError("got multiple values for keyword argument 'activation_checkpoint_func'");

  // Parameter counts per engine layer on this tensor-parallel rank, so "parameters"
  // partitioning needs no trial build.
  const UnitParameters counts = unit_parameters(*config, ps::get_tensor_model_parallel_world_size());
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
                           .num_parameters_hint(counts.head + halves_params(start, num)));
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
    layers.push_back(
        LayerSpec::make<ParallelRMSNormHeadPipe>(config, parallel_config).num_parameters_hint(counts.head));
  }

  pipe::PipelineModuleOptions options = std::move(engine_options);
  options.layers(std::move(layers));
  options.loss_fn([this](const pipe::Activations& out, const at::Tensor& labels) {
    if (on_last_stage_outputs) on_last_stage_outputs(out);
    return ParallelCrossEntropy(out, labels);
  });
  if (config->checkpoint_interval() > 0 && !fused) {
    options.activation_checkpoint_interval(static_cast<int>(config->checkpoint_interval()));
    options.activation_checkpoint_func(core::checkpoint);
  }
  init(std::move(options));

  Pipe2HF full = llama::get_pipe2hf(config->num_hidden_layers(), config->attention_bias(), split_dlayer, 1, boundaries);
  pipe2hf = restrict_to(full, state_dict().keys());

  const auto data_topo = topology().get_axis_comm_lists("data");
  const size_t dp_size = data_topo.front().size();
  for (size_t i = 0; i < data_topo.size(); ++i) save_rank.insert(data_topo[i][i % dp_size]);
}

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
