// The Llama tensor table: every tensor of a Hugging Face Llama checkpoint, with its shape from
// the config, its tensor-parallel cut, the model parameter that holds it (fused or alone) and
// the pipeline unit it belongs to. It is the one statement of that contract: the key map, the
// weight conversion, merge, init, the parameter counts and the stage balancing read it.
// It knows nothing of pipeline layouts or engine names (the key map adds those).
//
// Legend: V = vocab_size, H = hidden_size, I = intermediate_size, NH = num_attention_heads,
// NKV = num_key_value_heads, D = LlamaConfig::head_dim() (the only source of the head width),
// Q = NH·D, KV = NKV·D, L = num_hidden_layers, tp ranks, r this rank, "/tp" a cut dimension.
//
// The table itself is in tensors.cpp, one line per tensor in checkpoint order: the embedding;
// per decoder layer q, k, v, o (each followed by its bias, present only with attention_bias),
// gate, up, down, the input and post-attention norms; the final norm and lm_head. q/k/v are the
// members 0-2 of the model parameter self_attn.qkv_proj (weight, and bias), gate/up members 0-1
// of mlp.gate_up_proj; every other decoder-layer tensor is a model parameter of its own. The
// attention half holds input_layernorm and self_attn.*, the MLP half post_attention_layernorm
// and mlp.*; the head holds model.norm and lm_head. With tie_word_embeddings the checkpoint has
// no lm_head: the output projection is model.embed_tokens.weight (Presence::kUntied).
//
// Partition math (piece r = the r-th of tp equal consecutive pieces along the cut dim):
//   Column-parallel, cut along dim 0: a weight A of shape (out, in) computes Y = X A^T;
//     A = [A_1; …; A_tp] by rows, rank r holds A_r (out/tp, in) and computes Y_r = X A_r^T, its
//     out/tp output features, with no communication. q/k/v, gate/up (and their biases) are cut
//     this way, each member on its own; a fused parameter stacks the members' pieces in member
//     order: qkv_proj on rank r is [q_r; k_r; v_r] ((Q + 2 KV)/tp rows), gate_up_proj [gate_r; up_r]
//     (2 I/tp rows).
//   Row-parallel, cut along dim 1: o_proj and down_proj B of shape (H, in) compute Y = X B^T with
//     B = [B_1, …, B_tp] by columns; rank r holds B_r (H, in/tp), computes X_r B_r^T from its own
//     input features X_r, and Y = Σ_r X_r B_r^T is summed over the group. Their bias is whole on
//     every rank, added once after the sum.
//   Vocabulary-parallel, cut along dim 0: embed_tokens and lm_head hold vocabulary rows
//     [r V/tp, (r+1) V/tp).
//   Norm weights are whole on every rank.
// Sizes divide by tp (validated where the job is set up); per-rank sizes below are exact quotients.
//
// Worked example: H 8, NH 4, NKV 2 (D 2, Q 8, KV 4), I 12, V 16, tp 2. Rank 1 holds
// q_proj rows 4-7, k_proj rows 2-3 and v_proj rows 2-3, stacked as qkv_proj (8 x 8); o_proj
// columns 4-7 (8 x 4); gate_up_proj [gate rows 6-11; up rows 6-11] (12 x 8); embed_tokens
// rows 8-15 (8 x 8).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorlen/model/llama/config/llama_config.h"

namespace vorlen::model::llama {

/// The Hugging Face names of the tensors outside the decoder layers.
inline constexpr const char* kEmbedTokensName = "model.embed_tokens.weight";
inline constexpr const char* kFinalNormName = "model.norm.weight";
inline constexpr const char* kLmHeadName = "lm_head.weight";

/// A tensor dimension of the table, resolved from the config (see the legend).
enum class Size { kVocab, kHidden, kIntermediate, kQuery, kKeyValue };

/// Where a tensor is cut across the tensor-parallel group.
enum class Cut { kWhole = -1, kDim0 = 0, kDim1 = 1 };

/// The pipeline unit a tensor belongs to: the embedding, the attention or MLP half of a
/// decoder layer, or the head (final norm and output projection).
enum class Unit { kEmbedding, kAttention, kMlp, kHead };

/// When a tensor is in the checkpoint: always, only with attention_bias, or only when the
/// output projection is not tied to the embedding (tie_word_embeddings: the head reads
/// model.embed_tokens.weight and the checkpoint holds no lm_head.weight, as Hugging Face
/// writes tied models).
enum class Presence { kAlways, kAttentionBias, kUntied };

/// One row of the table.
///
///   const TensorRow* row = find_row("model.layers.7.self_attn.k_proj.weight");
///   row->name;                    // "model.layers.{i}.self_attn.k_proj.weight"
///   row->parameter, row->member;  // "self_attn.qkv_proj.weight", 1
struct TensorRow {
  std::string name;  // Hugging Face name; decoder-layer rows hold "{i}" for the layer number
  Unit unit;
  std::vector<Size> shape;
  Cut cut;
  std::string parameter;  // decoder-layer rows: the model parameter holding it (member path in the layer)
  int member;             // its position among the rows of that parameter (q 0, k 1, v 2; gate 0, up 1)
  Presence presence;

  /// True for the rows of a decoder layer ("model.layers.{i}.…").
  bool per_layer() const;
  /// The name with the layer number filled in: q_proj row at 3 -> "model.layers.3.self_attn.q_proj.weight".
  /// Rows outside the decoder layers ignore `layer`.
  std::string name_at(int64_t layer) const;
  /// The name inside its decoder layer: "self_attn.q_proj.weight" (the whole name for other rows).
  std::string layer_member() const;
  /// The module holding the tensor, without its path: "q_proj" for
  /// model.layers.{i}.self_attn.q_proj.weight, "norm" for model.norm.weight.
  std::string module() const;
  /// The dimension of the cut, or -1 for a whole tensor.
  int64_t cut_dim() const { return static_cast<int64_t>(cut); }
};

/// The table, in checkpoint order.
///
///   llama_tensor_rows().front().name;  // "model.embed_tokens.weight"
///   llama_tensor_rows().size();        // 16
const std::vector<TensorRow>& llama_tensor_rows();

/// The value of a table dimension for a config: Size::kQuery with NH 32 and head_dim 128 -> 4096.
int64_t size_of(Size size, const LlamaConfig& config);

/// Whether the checkpoint of `config` holds the row's tensor: q_proj.bias only with
/// attention_bias, lm_head.weight only without tie_word_embeddings.
bool has_tensor(const TensorRow& row, const LlamaConfig& config);
/// The same from the flags themselves (the key map is a function of flags, not of a config).
bool has_tensor(const TensorRow& row, bool attention_bias, bool tie_word_embeddings = false);

/// The full shape of the row's tensor: k_proj with H 4096, NKV 8, D 128 -> {1024, 4096}.
std::vector<int64_t> full_shape(const TensorRow& row, const LlamaConfig& config);

/// The shape one tensor-parallel rank holds: the cut dim divided by tp. o_proj with H 4096,
/// Q 4096 at tp 4 -> {4096, 1024}; a norm -> {4096} whatever tp.
std::vector<int64_t> shard_shape(const TensorRow& row, const LlamaConfig& config, int64_t tp);

/// A tensor of a config's checkpoint.
struct LlamaTensor {
  std::string name;            // "model.layers.0.self_attn.q_proj.weight"
  std::vector<int64_t> shape;  // full shape
  const TensorRow* row;
  int64_t layer;  // decoder layer, or -1
};

/// Every tensor of a config's checkpoint with its full shape, in checkpoint order: the
/// embedding, then per layer q, k, v, o (each followed by its bias with attention_bias), gate,
/// up, down, the two norms; then model.norm and lm_head (not with tie_word_embeddings).
///
///   llama_tensors(config)[1];  // {"model.layers.0.self_attn.q_proj.weight", {Q, H}, row, 0}
std::vector<LlamaTensor> llama_tensors(const LlamaConfig& config);

/// The row of a Hugging Face name, any layer number, and the layer it names (-1 outside the
/// decoder layers); nullptr for a name outside the table (layer numbers are written without
/// leading zeros, as Hugging Face writes them).
///
///   find_row("model.layers.12.mlp.up_proj.weight", &layer);  // the up_proj row, layer 12
///   find_row("model.layers.0.mlp.up_proj.bias");             // nullptr
const TensorRow* find_row(const std::string& hf_name, int64_t* layer = nullptr);

/// The tensor-parallel cut of a Hugging Face name: "lm_head.weight" -> Cut::kDim0,
/// "model.layers.3.self_attn.o_proj.bias" -> Cut::kWhole. Throws ValueError for a name outside
/// the table ("tensor NAME: no tensor-parallel layout is known for this name").
Cut cut_of(const std::string& hf_name);

/// A model parameter of a decoder layer and the Hugging Face rows it holds, in member order.
struct LayerParameter {
  std::string member;                  // "self_attn.qkv_proj.weight"
  Unit unit;                           // Unit::kAttention or Unit::kMlp
  std::vector<const TensorRow*> rows;  // q, k, v (one row for an unfused parameter)
  Presence presence;

  bool fused() const { return rows.size() > 1; }
};

/// The model parameters of one decoder layer, in key-map order: by member name, the
/// attention-bias parameters last. With the bias parameters:
///
///   input_layernorm.weight, mlp.down_proj.weight, mlp.gate_up_proj.weight (gate, up),
///   post_attention_layernorm.weight, self_attn.o_proj.weight, self_attn.qkv_proj.weight (q, k, v),
///   self_attn.o_proj.bias, self_attn.qkv_proj.bias (q, k, v)
const std::vector<LayerParameter>& layer_parameters();

/// Parameters of the checkpoint held by one tensor-parallel rank (tp 1: the whole tensors), per
/// pipeline unit. A tied output projection is the embedding's and counts there only.
struct UnitParameters {
  int64_t embedding = 0;  // V·H/tp
  int64_t attention = 0;  // (Q + 2 KV)·H/tp + H·Q/tp + H; attention_bias adds (Q + 2 KV)/tp + H
  int64_t mlp = 0;        // 3·I·H/tp + H
  int64_t head = 0;       // H + V·H/tp; H with tie_word_embeddings
  /// A whole decoder layer: attention + mlp.
  int64_t layer() const { return attention + mlp; }
};

/// The per-unit counts of `config` on one of tp ranks.
///
///   H 8, NH 4, NKV 2, I 12, V 16, tp 2:  {embedding 64, attention 104, mlp 152, head 72}
UnitParameters unit_parameters(const LlamaConfig& config, int64_t tp = 1);

/// The parameters of the whole model (all L layers) on one of tp ranks; tp 1 gives the model's
/// total: embedding + L·layer + head. The example above with L 2 at tp 1: 1256.
int64_t model_parameters(const LlamaConfig& config, int64_t tp = 1);

/// Work per pipeline unit, the weights that balance the stages: unit 0 the embedding (a lookup,
/// 0), then per decoder layer its attention and MLP halves (`split_layers`) or the whole layer,
/// then the head. A unit's work is the multiply-adds per token of its matrix products: its 2-D
/// weights' elements, plus for attention the causal score and value products, S·Q per token at
/// sequence length S (half of 2·S·Q, the causal mask skipping the upper triangle). The head's
/// output projection counts whether its weight is its own or the tied embedding's.
///
///   H 8, NH 4, NKV 2, I 12, V 16, L 1, S 4, split:  {0, 224, 288, 128}
std::vector<int64_t> unit_work(const LlamaConfig& config, int64_t seq_len, bool split_layers);

/// Hugging Face names in checkpoint order: the embedding, the decoder layers by number (each in
/// table order), model.norm, lm_head. A "model.layers.N." name outside the table goes after its
/// layer's table rows; other names outside the table go last; ties in name order.
///
///   order_hf_names({"lm_head.weight", "model.layers.10.mlp.up_proj.weight",
///                   "model.layers.2.self_attn.q_proj.weight"})
///   // {"model.layers.2.self_attn.q_proj.weight", "model.layers.10.mlp.up_proj.weight", "lm_head.weight"}
std::vector<std::string> order_hf_names(std::vector<std::string> names);

}  // namespace vorlen::model::llama
