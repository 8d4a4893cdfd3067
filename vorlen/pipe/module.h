// PipelineModule: a model described as a list of LayerSpecs, cut into consecutive stages; each
// process builds and runs only the layers of its own stage.
//
// With V virtual stages (model chunks) per pipeline rank the list is cut into R V model
// stages over the R pipeline ranks, and chunk c of rank r is model stage c R + r: with R = 2,
// V = 2, rank 0 holds stages 0 and 2, rank 1 stages 1 and 3. Layers keep their index in the
// full list as their name on every layout.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/Optional.h>
#include <torch/arg.h>
#include <torch/nn/module.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vorlen/core/group.h"
#include "vorlen/core/recompute.h"
#include "vorlen/pipe/layer_spec.h"
#include "vorlen/pipe/partition.h"
#include "vorlen/pipe/topology.h"

namespace vorlen::pipe {

/// Loss of the last stage: (its outputs, labels) -> scalar. The engine passes an undefined
/// labels tensor when the labels travel inside the activation tuple.
using LossFn = std::function<at::Tensor(const Activations& outputs, const at::Tensor& labels)>;
/// Same signature as vorlen::core::recompute.
using RecomputeFn = std::function<std::vector<at::Tensor>(core::RecomputeChunk, const std::vector<at::Tensor>&)>;

struct PipelineModuleOptions {
  PipelineModuleOptions() = default;
  explicit PipelineModuleOptions(std::vector<LayerSpec> layers) : layers_(std::move(layers)) {}

  /// The whole model, in order; every process sees the same list.
  TORCH_ARG(std::vector<LayerSpec>, layers);
  TORCH_ARG(LossFn, loss_fn);
  /// Checkpoint every this many local layers in training mode; 0 disables.
  TORCH_ARG(int, activation_checkpoint_interval) = 0;
  /// Empty: vorlen::core::recompute.
  TORCH_ARG(RecomputeFn, activation_checkpoint_func);
  /// 0: the pipeline-parallel world size (the topology's pipe dimension).
  TORCH_ARG(int, num_stages) = 0;
  /// Model chunks per pipeline rank (V); more than one needs at least two pipeline ranks.
  TORCH_ARG(int, virtual_stages) = 1;
  /// "parameters" (balance parameter counts), "uniform" (balance layer counts) or
  /// "type:<regex>" (balance the layers whose type name matches). Ignored when `partition`
  /// is given.
  TORCH_ARG(std::string, partition_method) = "parameters";
  /// Explicit model-stage boundaries: num_stages * virtual_stages + 1 entries, 0 first,
  /// layers.size() last.
  TORCH_ARG(std::vector<int>, partition);
  /// Default: ProcessTopology::from_parallel_state().
  TORCH_ARG(c10::optional<ProcessTopology>, topology);
};

/// The local stage of a pipelined model.
///
///   PipelineModule model(PipelineModuleOptions({LayerSpec::make<Embed>(cfg), ...})
///                            .loss_fn(cross_entropy)
///                            .partition_method("uniform"));
///   // parameters are named "<layer index>.<path>", e.g. "3.self_attn.qkv_proj.weight"
///
/// A derived model that must compute its options first default-constructs the base and
/// calls init() in its own constructor.
class PipelineModule : public torch::nn::Module {
 public:
  explicit PipelineModule(PipelineModuleOptions options);

  /// Runs the local layers in order (one chunk per rank only: forward_chunk otherwise).
  virtual Activations forward(Activations inputs);
  /// Runs the layers of local chunk `chunk` in order. In training mode with grad enabled and
  /// an interval I > 0, every run of I consecutive layers of the chunk goes through
  /// activation_checkpoint_func.
  Activations forward_chunk(int chunk, Activations inputs);

  /// Model-stage boundaries: num_model_stages() + 1 entries.
  const std::vector<int>& parts() const { return parts_; }
  /// [first, last) indices of the local layers in the full list (one chunk per rank only).
  std::pair<int, int> local_layer_range() const;
  /// [first, last) indices of the layers of local chunk `chunk` in the full list.
  std::pair<int, int> chunk_layer_range(int chunk) const;
  /// This rank's index in the pipeline (R ranks).
  int stage_id() const { return stage_id_; }
  /// Pipeline ranks (R).
  int num_stages() const { return num_stages_; }
  /// Model chunks per rank (V).
  int num_chunks() const { return num_chunks_; }
  /// R V.
  int num_model_stages() const { return num_stages_ * num_chunks_; }
  /// The model stage local chunk `chunk` holds: chunk R + stage_id().
  int model_stage(int chunk) const { return chunk * num_stages_ + stage_id_; }
  /// This rank holds the first model stage (as chunk 0) / the last one (as chunk V - 1).
  bool is_first_stage() const { return stage_id_ == 0; }
  bool is_last_stage() const { return stage_id_ == num_stages_ - 1; }
  const ProcessTopology& topology() const { return *topology_; }
  const LossFn& loss_fn() const { return options_.loss_fn(); }
  const PipelineModuleOptions& options() const { return options_; }
  /// The built local layers of all chunks, in order (chunk 0 first).
  const std::vector<BuiltLayer>& local_layers() const { return local_; }

  /// A weight that several stages hold as copies (a tied weight, e.g. an input embedding that
  /// is also the output projection). Each copy is registered on its own stage with the group of
  /// ranks holding the copies and the global rank of the owner, whose copy is the reference:
  /// synchronize_tied_weights copies it to the others, and only it counts toward the global
  /// gradient norm.
  struct TiedWeight {
    at::Tensor parameter;
    core::GroupPtr group;
    int owner;
  };
  void add_tied_weight(at::Tensor parameter, core::GroupPtr group, int owner);
  const std::vector<TiedWeight>& tied_weights() const { return tied_; }
  /// Sums each tied weight's gradient over its group (zeros stand in for a missing one), so
  /// that equal copies take equal steps. The engine calls it once per step, after the backward
  /// passes and the data-parallel average, before clipping. Collective over every group. A
  /// frozen weight (requires_grad false, as on every rank of an adapter run) is skipped.
  void allreduce_tied_weight_gradients();
  /// Copies every owner's values to the other copies (collective over every group). With
  /// `when_different`, the members first compare a digest of their copy's bytes and the
  /// values move only when the copies differ (after each loaded the same tensor, they do not).
  void synchronize_tied_weights(bool when_different = false);
  /// False for a tied copy owned by another rank: the global gradient norm counts a tied
  /// weight once.
  bool counts_in_grad_norm(const at::Tensor& parameter) const;

 protected:
  /// For derived classes: construct with PipelineModule() and call init() exactly once.
  PipelineModule() = default;
  void init(PipelineModuleOptions options);

 private:
  Activations run_layers(size_t first, size_t last, Activations x) const;

  PipelineModuleOptions options_;
  c10::optional<ProcessTopology> topology_;
  std::vector<int> parts_;
  int stage_id_ = 0;
  int num_stages_ = 1;
  int num_chunks_ = 1;
  std::vector<BuiltLayer> local_;
  std::vector<size_t> chunk_begin_;  // chunk c is local_[chunk_begin_[c], chunk_begin_[c + 1])
  std::vector<TiedWeight> tied_;
  bool initialized_ = false;
};

}  // namespace vorlen::pipe
