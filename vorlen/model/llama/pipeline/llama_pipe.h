// LlamaForCausalLMPipe: the Llama model as a pipeline of stages, built from the model and
// parallel configurations, with the key map of its local stage and the ranks that write its
// checkpoint files.
//
//   auto model = std::make_shared<LlamaForCausalLMPipe>(config, parallel_config,
//                                                       pipe::PipelineModuleOptions().partition_method("uniform"));
//   model->from_pretrained("/ckpt/llama");
//   pipe::PipelineEngine engine(model, engine_options);
//   ...
//   model->save_pretrained("/out");
//
// Layouts: with a list `partition_method` and `one_layerspec`, one fused stage per pipeline
// rank (start, middles, end; or one whole-model stage), cut at those unit boundaries;
// otherwise one engine layer for the embedding, one per decoder layer (or half-layer with
// split_dlayer) and one for the head, distributed by the engine.
//
// With engine_options.virtual_stages(V) every pipeline rank holds V model chunks of a
// pp x V-stage pipeline (chunk c of rank r is stage c pp + r): the fused layout's
// partition_method then gives pp V + 1 boundaries, and its stage s (start for s = 0, end for
// s = pp V - 1, middle otherwise) is engine layer s. Names and the key map are those of the
// pp V-stage pipeline restricted to the rank's chunks; cache and checkpoint files stay one
// per (tensor rank, pipeline rank), each holding all V chunks of that rank.
// Tied embeddings (tie_word_embeddings): on the embedding's stage the head reads the embedding's
// weight, one parameter. When the head sits on another stage it holds a copy: both copies are
// loaded from model.embed_tokens.weight, start equal (construction copies the first stage's
// into the last's, over the embedding group of parallel_state), take the same summed gradient
// every step (PipelineModule::allreduce_tied_weight_gradients) and so stay equal; the gradient
// norm counts the weight once, and saving writes it once, as model.embed_tokens.weight.
// Construction is then collective over the embedding group.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/hf_io/model_file.h"
#include "vorlen/model/llama/pipeline/key_map.h"
#include "vorlen/model/llama/pipeline/weight_conversion.h"
#include "vorlen/model/llama/stages/stage_context.h"
#include "vorlen/pipe/module.h"

namespace vorlen::model::llama {

/// A background save task and its arguments: saver(rank, host-memory tensors, output file).
using SaveTask = std::function<void(int64_t, StateDict, std::string)>;
/// A worker factory: given the task and its arguments, returns something that starts it
/// (the "start" of the worker); the model keeps no handle to it.
using BackgroundExecutor =
    std::function<std::function<void()>(SaveTask target, int64_t rank, StateDict state, std::string output_file)>;

class LlamaForCausalLMPipe : public pipe::PipelineModule {
 public:
  /// engine_options are the pipeline engine's own settings (number of stages, partition
  /// method, topology); it must not set layers, loss_fn or the activation-checkpoint options,
  /// which the model chooses (a ValueError names the duplicate).
  LlamaForCausalLMPipe(LlamaConfigPtr config, ParallelConfigPtr parallel_config,
                       pipe::PipelineModuleOptions engine_options = pipe::PipelineModuleOptions());
  ~LlamaForCausalLMPipe() override;

  /// The key map (see key_map.h).
  static Pipe2HF get_pipe2hf(int64_t num_hidden_layers, bool bias = false, bool split_dlayer = true,
                             int64_t num_partitions = 1, const std::vector<int64_t>& partitions = {},
                             bool tie_word_embeddings = false) {
    return llama::get_pipe2hf(num_hidden_layers, bias, split_dlayer, num_partitions, partitions, tie_word_embeddings);
  }

  /// Full Hugging Face tensors in tmp -> this rank's shards in state_dict (consumes tmp).
  void get_weights_(StateDict& state_dict, StateDict& tmp) const;
  /// This stage's parameters -> Hugging Face names, LoRA adapters merged, shard form.
  void put_weights_(StateDict& state_dict) const;
  std::pair<std::string, at::Tensor> lora_weights_(const std::string& k, const at::Tensor& v) const;

  /// Fills the local stage from a Hugging Face checkpoint directory through the per-stage
  /// cache (collective over all ranks).
  void from_pretrained(const std::string& model_path, const std::string& cached_dir = "");
  /// Writes this rank's shard under Hugging Face names (members of save_rank only), on the
  /// calling thread, or on the caller's worker when background_executor is given.
  void save_pretrained(const std::string& output_path, bool safe_serialization = true,
                       const BackgroundExecutor& background_executor = nullptr);
  /// Same; with background, on a worker the model owns (joined by wait_for_saves and on
  /// destruction, so process exit never cuts a file short).
  void save_pretrained(const std::string& output_path, bool safe_serialization, bool background);
  /// Waits for background saves started with the model's own worker.
  void wait_for_saves();

  /// The model's state dict: parameters then buffers, under engine names.
  StateDict state_dict() const;

  /// Called with the last stage's (logits, labels) before each loss (e.g. to keep logits).
  std::function<void(const pipe::Activations&)> on_last_stage_outputs;

  LlamaConfigPtr config;
  ParallelConfigPtr parallel_config;
  bool split_dlayer = true;
  /// The settings this model's first stages run with (the stage globals' values at its
  /// construction; later constructions do not change them).
  StageContext stage_context;
  Pipe2HF pipe2hf;
  std::set<int64_t> save_rank;

 private:
  pipe::LayerSpec head_spec();
  void tie_embedding_copies();
  void save_pretrained_impl(const std::string& output_path, const BackgroundExecutor& executor, bool own_worker);
  std::vector<std::thread> saves_;
};

}  // namespace vorlen::model::llama
