// LoRA adapters on a pipeline Llama model, as PEFT's per-projection LoRA: every targeted Hugging
// Face projection W (out, in) of a decoder layer computes
//   y = x W^T + s · dropout(x) A^T B^T,    A (r, in), B (out, r), s = alpha / r,
// the dropout on the adapter's input only; A is drawn Kaiming-uniform with a = sqrt(5) (bound
// 1 / sqrt(in)) and B is zero, so training starts from the base model. Every other parameter of
// the model is frozen: no gradient, no optimiser moments, no all-reduce.
//
// Placement. The model fuses q/k/v into one column-parallel qkv_proj and gate/up into
// gate_up_proj; each Hugging Face projection keeps its own adapter, on its rows of the fused
// output. Adapters live on their layer's pipeline stage and are cut like their base layer:
//   column-parallel base (q, k, v, gate, up): A (r, in) whole on every rank, B's rows cut
//     (out/tp, r); u = x A^T goes through copy-to-region (forward identity, backward all-reduce),
//     so A's gradient sums every rank's rows, the same on every rank.
//   row-parallel base (o, down): A's columns cut (r, in/tp), B (out, r) whole; u = the sum over
//     ranks of x_r A_r^T, then u B^T, the same on every rank.
// A is drawn whole from a stream seeded by (seed, the projection's Hugging Face name), so the
// adapters of a tp x pp job are exactly those of one process, cut.
//
// Names. The projection becomes a wrapper that holds the base layer as base_layer and the
// adapters beside it (weight_conversion.h), so save_pretrained writes merged weights:
//   3.self_attn.qkv_proj.base_layer.weight              (frozen, q | k | v rows)
//   3.self_attn.qkv_proj.q_proj.lora_A.default.weight   (r, H)
//   3.self_attn.qkv_proj.q_proj.lora_B.default.weight   (Q/tp, r)
//   3.self_attn.o_proj.lora_A.default.weight            (r, Q/tp)
// In PEFT's files (adapter_files.h) the same matrices are full tensors under
//   base_model.model.model.layers.1.self_attn.q_proj.lora_A.weight
//
// The layer-side hook is the tensor-parallel layers' `adapter` (layers.h): every forward of the
// projection adds the adapter, in training, recomputation, evaluation and generation alike.
//
//   auto lora = LoraAdapters::attach(*model, LoraConfig().rank(16).alpha(32), /*seed=*/0);
//   pipe::PipelineEngine engine(model, options);   // trains the adapters only
//   io::TensorDict full = lora->gather();          // collective; full tensors on rank 0
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorlen/io/tensor_dict.h"
#include "vorlen/train/lora_config.h"

namespace vorlen::model::llama {
class LlamaForCausalLMPipe;
class LlamaConfig;
struct TensorRow;
}  // namespace vorlen::model::llama

namespace vorlen::train {

/// "base_model.model.model.layers.1.self_attn.q_proj.lora_A.weight" for the module
/// "model.layers.1.self_attn.q_proj" and matrix 'A' (or 'B').
std::string peft_key(const std::string& hf_module, char matrix);

/// The adapter of one projection (a tensor-table row, with its layer): PEFT's keys and the full
/// shapes, A (r, in) and B (out, r) for the projection's (out, in) weight.
struct AdapterPair {
  std::string hf_module;  // "model.layers.1.self_attn.q_proj"
  std::string key_a, key_b;
  std::vector<int64_t> shape_a, shape_b;
};
AdapterPair adapter_pair(const model::llama::TensorRow& row, int64_t layer, const model::llama::LlamaConfig& config,
                         int64_t rank);

class LoraAdapters {
 public:
  /// One adapter matrix of the local stage.
  struct Matrix {
    std::string parameter;            // the model's name: "0.layers.3.self_attn.qkv_proj.q_proj.lora_A.default.weight"
    std::string key;                  // PEFT's: "base_model.model.model.layers.1.self_attn.q_proj.lora_A.weight"
    std::vector<int64_t> full_shape;  // (r, in) or (out, r), whole
    int64_t cut_dim = -1;             // the tensor-parallel cut: -1 whole on every rank, else 0 or 1
    at::Tensor value;                 // the parameter: this rank's piece
  };

  /// Wraps every targeted projection of `model`'s local stage, draws fresh adapters (see the
  /// banner), freezes every other parameter and sets the model config's lora_alpha. A model
  /// takes adapters once. Every rank of the job calls it (no communication).
  static std::shared_ptr<LoraAdapters> attach(model::llama::LlamaForCausalLMPipe& model, const LoraConfig& config,
                                              uint64_t seed);

  const LoraConfig& config() const { return config_; }
  /// In layer order, per projection A then B.
  const std::vector<Matrix>& matrices() const { return matrices_; }
  /// The index in matrices() of a model parameter name, or -1.
  int index_of(const std::string& parameter) const;

  /// This rank's piece of the full tensor of matrix i (a copy).
  at::Tensor piece(size_t i, const at::Tensor& full) const;
  /// Sets every adapter of the stage from full tensors under PEFT keys (an adapter file, a
  /// checkpoint), converted to the parameters' dtype. Checks everything before changing
  /// anything: FormatError naming `source`, the key and the shapes on a missing tensor or one
  /// of another shape.
  void load(const io::TensorDict& full, const std::string& source);

  /// Full tensors under PEFT keys of per-matrix local tensors (the adapters' values, or
  /// optimiser moments in matrices() order), in layer order, on global rank 0; empty elsewhere.
  /// Collective over the world: each tensor group joins its pieces, and the first tensor and
  /// data rank of every stage sends them to rank 0.
  io::TensorDict gather(const std::vector<at::Tensor>& local) const;
  /// The adapters' own values.
  io::TensorDict gather() const;

 private:
  LoraConfig config_;
  std::vector<Matrix> matrices_;
};

}  // namespace vorlen::train
