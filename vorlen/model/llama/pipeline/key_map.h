// The checkpoint key map: pipeline parameter name -> Hugging Face name, or the ordered group of
// Hugging Face names that one fused tensor holds (query, key, value; gate, up).
//
// The map is a pure function of a few counts and flags; it needs no model, process group or
// tensor. The pipeline model keeps the entries of its local stage (restrict_to) and the weight
// conversion walks them in map order.
#pragma once

#include <c10/util/Exception.h>  // torch/ordered_dict.h uses TORCH_CHECK without including it
#include <torch/ordered_dict.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vorlen::model::llama {

/// One Hugging Face name, or the ordered group of names of a fused tensor.
///
///   HFName("model.norm.weight").is_group();                        // false
///   HFName({"...gate_proj.weight", "...up_proj.weight"}).is_group(); // true
struct HFName {
  std::vector<std::string> names;  // size 1: a single name; 2 or 3: a fused group

  HFName() = default;
  HFName(std::string name) : names{std::move(name)} {}                 // NOLINT: implicit on purpose
  HFName(const char* name) : names{std::string(name)} {}               // NOLINT
  HFName(std::vector<std::string> group) : names(std::move(group)) {}  // NOLINT
  HFName(std::initializer_list<std::string> group) : names(group) {}

  bool is_group() const { return names.size() > 1; }
  /// The name of a single entry; throws ValueError on a group.
  const std::string& single() const;
  /// The first name (the single name, or the first member of a group).
  const std::string& front() const { return names.front(); }
  size_t size() const { return names.size(); }

  bool operator==(const HFName& other) const { return names == other.names; }
  bool operator!=(const HFName& other) const { return names != other.names; }
};

/// "a" or "(a, b, c)".
std::string to_string(const HFName& name);

/// Insertion-ordered map pipeline name -> Hugging Face name(s).
using Pipe2HF = torch::OrderedDict<std::string, HFName>;

/// The key map of a pipeline model.
///
/// Per-layer layout (`partitions` empty): `num_partitions` (P) embedding layers 0 … P-1, then one
/// engine layer per decoder unit (a decoder layer, or its attention and MLP halves when
/// `split_dlayer`), then the norm-and-output head, then P-1 further output layers.
/// `num_hidden_layers` must be at least 1.
///
///   get_pipe2hf(2)  // 0.weight, 1.input_layernorm.weight, 2.mlp.down_proj.weight, …,
///                   // 5.norm.weight, 5.lm_head.weight  (15 entries)
///
/// One-stage-one-layer layout (`partitions` = unit boundaries b_0 < … < b_S, one fused stage per
/// engine layer, decoder layers always split): names are "<stage>.layers.<position>.<member>",
/// with the embedding on stage 0 and the head on stage S-1. `num_hidden_layers`, `split_dlayer`
/// and `num_partitions` are not used; `partitions` is read, never modified.
///
///   get_pipe2hf(2, false, true, 1, {0, 3, 6})
///   // 0.embed_tokens.weight, 1.norm.weight, 1.lm_head.weight,
///   // 0.layers.0.input_layernorm.weight, …, 1.layers.1.post_attention_layernorm.weight
///
/// `bias` adds the attention output and fused query/key/value biases to every decoder layer.
///
/// `tie_word_embeddings` maps every head's lm_head.weight to "model.embed_tokens.weight": the
/// output projection is the embedding matrix (the checkpoint holds no lm_head.weight). On the
/// embedding's stage the head has no weight of its own, so restrict_to drops the entry; on
/// another stage it names the copy that stage holds, loaded from the same tensor.
///
///   get_pipe2hf(2, false, true, 1, {0, 3, 6}, true)  // 1.lm_head.weight -> model.embed_tokens.weight
Pipe2HF get_pipe2hf(int64_t num_hidden_layers, bool bias = false, bool split_dlayer = true, int64_t num_partitions = 1,
                    const std::vector<int64_t>& partitions = {}, bool tie_word_embeddings = false);

/// The entries of `pipe2hf` whose pipeline name is in `local_names`, in map order.
Pipe2HF restrict_to(const Pipe2HF& pipe2hf, const std::vector<std::string>& local_names);

}  // namespace vorlen::model::llama
