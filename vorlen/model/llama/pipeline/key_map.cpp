// Builds the checkpoint key map for both pipeline layouts from the tensor table's decoder-layer
// parameters (their names, halves and fused groups).
#include "vorlen/model/llama/pipeline/key_map.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/model/llama/tensors.h"

namespace vorlen::model::llama {

const std::string& HFName::single() const {
  if (names.size() != 1) throw ValueError(str_cat("expected one Hugging Face name, got ", to_string(*this)));
  return names.front();
}

std::string to_string(const HFName& name) {
  if (!name.is_group()) return name.names.empty() ? std::string("()") : name.names.front();
  std::string out = "(";
  for (size_t i = 0; i < name.names.size(); ++i) out += (i ? ", " : "") + name.names[i];
  return out + ")";
}

namespace {

// The model parameters of one decoder layer, in key-map order (the bias parameters only
// with attention biases).
std::vector<const LayerParameter*> layer_members(bool bias) {
  std::vector<const LayerParameter*> members;
  for (const auto& p : layer_parameters())
    if (has_tensor(*p.rows.front(), bias)) members.push_back(&p);
  return members;
}

// The Hugging Face name of a parameter of decoder layer `layer`, or the group of names of a
// fused one, in member order.
HFName hf_names(const LayerParameter& p, int64_t layer) {
  std::vector<std::string> names;
  for (const TensorRow* row : p.rows) names.push_back(row->name_at(layer));
  return HFName(std::move(names));
}

// Integer division rounding towards negative infinity.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

Pipe2HF per_layer_map(int64_t num_layers, bool bias, bool split_dlayer, int64_t num_partitions, const char* head_name) {
  if (num_layers < 1)
    throw ValueError(
        str_cat("the per-layer key map needs at least one decoder layer, got num_hidden_layers = ", num_layers));
  if (num_partitions < 1) throw ValueError(str_cat("num_partitions must be at least 1, got ", num_partitions));
  const int64_t P = num_partitions;
  Pipe2HF map("pipeline name");

  // P leading layers hold the token embedding.
  for (int64_t n = 0; n < P; ++n) map.insert(str_cat(n, ".weight"), HFName(kEmbedTokensName));

  // Decoder units: layer i, or its attention half 2i and MLP half 2i + 1, after the embeddings.
  const auto members = layer_members(bias);
  for (int64_t i = 0; i < num_layers; ++i) {
    for (const LayerParameter* p : members) {
      const int64_t unit = split_dlayer ? 2 * i + (p->unit == Unit::kAttention ? 0 : 1) : i;
      map.insert(str_cat(unit + P, ".", p->member), hf_names(*p, i));
    }
  }

  // The head follows the last decoder unit; P - 1 further output layers follow the head.
  const int64_t last_unit = split_dlayer ? 2 * (num_layers - 1) + 1 : num_layers - 1;
  const int64_t head = last_unit + P + 1;
  map.insert(str_cat(head, ".norm.weight"), HFName(kFinalNormName));
  map.insert(str_cat(head, ".lm_head.weight"), HFName(head_name));
  for (int64_t p = 1; p < P; ++p) map.insert(str_cat(head + p, ".lm_head.weight"), HFName(head_name));
  return map;
}

// Stage s owns units [b_s, b_{s+1}); unit 0 is the embedding, unit 2L + 1 the head, and unit
// j in between the attention (odd j) or MLP (even j) half of decoder layer (j - 1) div 2.
Pipe2HF one_stage_map(bool bias, const std::vector<int64_t>& partitions, const char* head_name) {
  if (partitions.size() < 2)
    throw ValueError(
        str_cat("the one-stage-one-layer key map needs at least two unit boundaries, got ", partitions.size()));
  const int64_t S = static_cast<int64_t>(partitions.size()) - 1;
  Pipe2HF map("pipeline name");
  map.insert("0.embed_tokens.weight", HFName(kEmbedTokensName));
  map.insert(str_cat(S - 1, ".norm.weight"), HFName(kFinalNormName));
  map.insert(str_cat(S - 1, ".lm_head.weight"), HFName(head_name));

  // Neither the embedding unit nor the head unit is an entry of a stage's layer list.
  std::vector<int64_t> c = partitions;
  c.front() += 1;
  c.back() -= 1;

  const auto members = layer_members(bias);
  for (int64_t s = 0; s < S; ++s) {
    for (int64_t j = c[s]; j < c[s + 1]; ++j) {
      const bool attention_unit = (j % 2) != 0;
      for (const LayerParameter* p : members) {
        if ((p->unit == Unit::kAttention) != attention_unit) continue;
        map.insert(str_cat(s, ".layers.", j - c[s], ".", p->member), hf_names(*p, floor_div(j - 1, 2)));
      }
    }
  }
  return map;
}

}  // namespace

Pipe2HF get_pipe2hf(int64_t num_hidden_layers, bool bias, bool split_dlayer, int64_t num_partitions,
                    const std::vector<int64_t>& partitions, bool tie_word_embeddings) {
  // A tied output projection is the embedding matrix.
  const char* head_name = tie_word_embeddings ? kEmbedTokensName : kLmHeadName;
  if (partitions.empty()) return per_layer_map(num_hidden_layers, bias, split_dlayer, num_partitions, head_name);
  return one_stage_map(bias, partitions, head_name);
}

Pipe2HF restrict_to(const Pipe2HF& pipe2hf, const std::vector<std::string>& local_names) {
  const std::unordered_set<std::string> local(local_names.begin(), local_names.end());
  Pipe2HF out(pipe2hf.key_description());
  for (const auto& item : pipe2hf)
    if (local.count(item.key())) out.insert(item.key(), item.value());
  return out;
}

}  // namespace vorlen::model::llama
