// Weight conversion between the Hugging Face checkpoint form (full tensors, separate query/key/
// value and gate/up projections, Hugging Face names) and the form a tensor-parallel rank holds
// (its shard of each tensor, fused projections, pipeline names), plus the LoRA merge applied
// before saving. Free functions over explicit arguments; no data moves between ranks.
//
// Shard form on rank r of tp (piece r = the r-th of tp equal consecutive pieces), with the
// cuts of the tensor table (tensors.h):
//   embed_tokens, lm_head            piece r along dim 0                 (V/tp, H)
//   o_proj, down_proj weights        piece r along dim 1                 (H, Q/tp), (H, I/tp)
//   o_proj bias                      whole (the row-parallel layer adds it once, after the sum)
//   qkv_proj weight / bias           [piece r of q | of k | of v] along dim 0  ((Q + 2 KV)/tp, …)
//   gate_up_proj weight              [piece r of gate | of up] along dim 0     (2 I/tp, H)
//   norm weights                     whole, the same tensor object
#pragma once

#include <ATen/core/Tensor.h>

#include <string>
#include <utility>

#include "vorlen/model/llama/pipeline/key_map.h"

namespace vorlen::model::llama {

class LlamaConfig;

/// Name -> tensor, in insertion order (pipeline names or Hugging Face names).
using StateDict = torch::OrderedDict<std::string, at::Tensor>;

/// Loading direction. Walks `pipe2hf` in order; for every entry whose tensors are all in `tmp`
/// (full Hugging Face tensors, e.g. one checkpoint file), removes them from `tmp`, cuts out
/// rank `tp_rank`'s shard (fusing groups) and sets `state_dict[pipeline name]` (an existing
/// entry is replaced in place). Entries whose tensors are not in `tmp` are left for a later call.
/// A name that several entries read (a tied head's copy of the embedding) is removed from
/// `tmp` by the last of them.
///
///   StateDict sd;
///   for (auto& file : shard_files) { StateDict tmp = read(file); get_weights_(sd, tmp, pipe2hf, r, tp); }
///
/// Throws KeyError naming the missing tensor when a fused group's first tensor is in `tmp` but
/// another member is not (the group's tensors stay in `tmp`; earlier entries stay converted),
/// and ValueError naming the tensor and its shape when its cut dimension is not a multiple of tp
/// (or naming a tensor the table does not know).
void get_weights_(StateDict& state_dict, StateDict& tmp, const Pipe2HF& pipe2hf, int tp_rank, int tp_size);

/// The names of LoRA adapters in a model's state dict. A wrapped layer keeps its base weight
/// under the extra segment "base_layer"; its adapter matrices A ("lora_A.default") and B
/// ("lora_B.default") sit beside it. On a fused projection (qkv_proj, gate_up_proj) each
/// Hugging Face projection may instead keep its own adapter under its module name:
///   3.self_attn.qkv_proj.base_layer.weight            the fused base (q | k | v rows)
///   3.self_attn.qkv_proj.q_proj.lora_A.default.weight  q's A (r, in)
///   3.self_attn.qkv_proj.q_proj.lora_B.default.weight  q's B (Q/tp, r): its rows of the base
inline constexpr const char* kLoraBaseLayer = "base_layer";
inline constexpr const char* kLoraA = "lora_A";
inline constexpr const char* kLoraB = "lora_B";
inline constexpr const char* kLoraAdapterName = "default";

/// Folds LoRA adapters into their base weight. For a name containing "base_layer" whose
/// adapter matrices A ("lora_A.default") and B ("lora_B.default") are in `model_state`, returns
/// v + (lora_alpha / rank) · B·A as a new tensor (rank = A.size(0)); the model is not changed.
/// A fused base weight without such a pair takes its members' own adapters instead (see the
/// names above): member m's rows of the base gain (lora_alpha / rank_m) · B_m·A_m, the rows
/// cut as the tensor table cuts the members (the tensor-parallel size follows from the base's
/// rows). Every "base_layer." is removed from the returned name. Names without "base_layer"
/// come back unchanged, with the same tensor object.
///
///   lora_weights_("3.self_attn.qkv_proj.base_layer.weight", W, sd, config)
///   // -> {"3.self_attn.qkv_proj.weight", W + s · B·A}
///
/// Throws KeyError when an A exists but its B does not, AttributeError when merging with a
/// config without lora_alpha, ValueError when B·A does not have the shape of the base weight
/// (or of the member's rows).
std::pair<std::string, at::Tensor> lora_weights_(const std::string& k, const at::Tensor& v,
                                                 const StateDict& model_state, const LlamaConfig& config);

/// Saving direction. For every defined tensor of `model_state` (LoRA merged first) whose name
/// is in `pipe2hf`, sets `out[Hugging Face name]`: a fused tensor's rows are cut into its
/// members' shards by their row counts from `config` and tp (tensors.h): query Q/tp rows, then
/// key and value KV/tp rows each; gate then up, I/tp rows each. Everything else is filed as the
/// same tensor object. Tensors stay in this rank's shard form. Unmapped names (adapter matrices,
/// buffers) are skipped, and so is a tied head's copy of the embedding (a lm_head weight that
/// `pipe2hf` maps to model.embed_tokens.weight): a tied checkpoint holds the embedding only,
/// written by the stage that holds it.
///
///   H 8, NH 4, NKV 2, tp 2: "1.self_attn.qkv_proj.weight" (8 x 8) -> q_proj rows 0-3, k_proj 4-5, v_proj 6-7
///
/// Throws ValueError when a fused tensor's rows are not exactly those of its members.
void put_weights_(StateDict& out, const StateDict& model_state, const Pipe2HF& pipe2hf, const LlamaConfig& config,
                  int tp_size);

}  // namespace vorlen::model::llama
