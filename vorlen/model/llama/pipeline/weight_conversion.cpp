// Cutting full Hugging Face tensors into a rank's fused shards and back, and the LoRA merge.
#include "vorlen/model/llama/pipeline/weight_conversion.h"

#include <torch/torch.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/tensors.h"

namespace vorlen::model::llama {

namespace {

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

void check_tp(int tp_rank, int tp_size) {
  if (tp_size < 1 || tp_rank < 0 || tp_rank >= tp_size)
    throw ValueError(str_cat("invalid tensor-parallel coordinates: rank ", tp_rank, " of ", tp_size));
}

// Sets map[key] = value, replacing an existing entry in place (its position is kept).
void assign(StateDict& map, const std::string& key, at::Tensor value) {
  if (at::Tensor* existing = map.find(key))
    *existing = std::move(value);
  else
    map.insert(key, std::move(value));
}

// Throws unless `t` can be cut into tp equal pieces along `dim`.
void check_cut(const std::string& name, const at::Tensor& t, int64_t dim, int tp_size) {
  if (t.dim() <= dim)
    throw ValueError(str_cat("cannot cut tensor '", name, "' of shape ", t.sizes(), " along dimension ", dim));
  if (t.size(dim) % tp_size != 0)
    throw ValueError(str_cat("cannot cut tensor '", name, "' of shape ", t.sizes(), " into ", tp_size,
                             " equal pieces along dimension ", dim));
}

// Piece r of tp consecutive equal pieces along dim (checked by check_cut).
at::Tensor piece(const at::Tensor& t, int64_t dim, int tp_rank, int tp_size) { return t.chunk(tp_size, dim)[tp_rank]; }

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A head's lm_head weight that the key map files under the embedding's name (tied embeddings).
bool is_tied_head_copy(const std::string& pipeline_name, const HFName& h) {
  return !h.is_group() && h.front() == kEmbedTokensName && ends_with(pipeline_name, "lm_head.weight");
}

// The table row of a Hugging Face name the key map gave.
const TensorRow& row_of(const std::string& hf) {
  const TensorRow* row = find_row(hf);
  if (!row) throw ValueError(str_cat("tensor ", hf, ": no tensor-parallel layout is known for this name"));
  return *row;
}

}  // namespace

void get_weights_(StateDict& state_dict, StateDict& tmp, const Pipe2HF& pipe2hf, int tp_rank, int tp_size) {
  check_tp(tp_rank, tp_size);
  // A Hugging Face name several entries share (the embedding that a tied head's copy is also
  // loaded from) is consumed by the last entry that reads it.
  std::unordered_map<std::string, size_t> last_use;
  for (size_t i = 0; i < pipe2hf.size(); ++i)
    for (const auto& name : pipe2hf[i].value().names) last_use[name] = i;
  size_t index = 0;
  for (const auto& item : pipe2hf) {
    const size_t entry = index++;
    const std::string& p = item.key();
    const HFName& h = item.value();

    if (!h.is_group()) {
      const std::string& name = h.single();
      const at::Tensor* found = tmp.find(name);
      if (!found) continue;  // in another input
      at::Tensor t = *found;
      const int64_t dim = row_of(name).cut_dim();
      if (dim >= 0) {
        check_cut(name, t, dim, tp_size);
        t = piece(t, dim, tp_rank, tp_size).contiguous();
      }
      if (last_use[name] == entry) tmp.erase(name);
      assign(state_dict, p, std::move(t));
      continue;
    }

    // Fused query/key/value or gate/up: piece r of each member (all cut along dim 0), stacked
    // along dim 0.
    if (!(contains(p, "qkv_proj") || contains(p, "gate_up_proj")) || !tmp.contains(h.front())) continue;
    // Validate the whole group before consuming any of it, so a failure leaves it in tmp.
    for (const auto& name : h.names) {
      const at::Tensor* t = tmp.find(name);
      if (!t)
        throw KeyError(str_cat("'", name, "': missing from the checkpoint input that holds '", h.front(),
                               "' (members of the fused tensor '", p, "' must arrive together)"));
      if (row_of(name).cut != Cut::kDim0)
        throw ValueError(str_cat("tensor ", name, " of the fused tensor '", p, "' is not cut along dimension 0"));
      check_cut(name, *t, 0, tp_size);
    }
    std::vector<at::Tensor> pieces;
    pieces.reserve(h.size());
    for (const auto& name : h.names) pieces.push_back(piece(tmp[name], 0, tp_rank, tp_size));
    at::Tensor fused = at::cat(pieces, 0).contiguous();
    for (const auto& name : h.names)
      if (last_use[name] == entry) tmp.erase(name);
    assign(state_dict, p, std::move(fused));
  }
}

namespace {

// "<k with base_layer replaced by [member.]lora_A.default>" and the same for B.
std::pair<std::string, std::string> lora_pair_names(const std::string& k, const std::string& member) {
  const std::string prefix = member.empty() ? "" : member + ".";
  const std::string adapter = std::string(".") + kLoraAdapterName;
  return {replace_all(k, kLoraBaseLayer, prefix + kLoraA + adapter),
          replace_all(k, kLoraBaseLayer, prefix + kLoraB + adapter)};
}

// s · B·A of the adapter whose A is named a_name, checked to have `rows` x `cols`.
at::Tensor lora_delta(const std::string& k, const at::Tensor& A, const std::string& a_name, const std::string& b_name,
                      const StateDict& model_state, int64_t rows, int64_t cols, const LlamaConfig& config) {
  const at::Tensor* B = model_state.find(b_name);
  if (!B) throw KeyError(str_cat("'", b_name, "': LoRA matrix B missing for '", a_name, "'"));
  if (A.dim() != 2 || B->dim() != 2 || B->size(1) != A.size(0) || B->size(0) != rows || A.size(1) != cols)
    throw ValueError(
        str_cat("LoRA matrices of '", k, "' do not fit ", rows, " x ", cols, ": A ", A.sizes(), ", B ", B->sizes()));
  const double scale = config.lora_alpha() / static_cast<double>(A.size(0));
  return scale * B->matmul(A);
}

// The fused parameter a base-layer name wraps ("…qkv_proj.base_layer.weight" -> qkv_proj's
// entry), or nullptr for an unfused one.
const LayerParameter* fused_parameter_of(const std::string& k) {
  const std::string unwrapped = replace_all(k, std::string(kLoraBaseLayer) + ".", "");
  for (const auto& p : layer_parameters())
    if (p.fused() && ends_with(unwrapped, "." + p.member)) return &p;
  return nullptr;
}

}  // namespace

std::pair<std::string, at::Tensor> lora_weights_(const std::string& k, const at::Tensor& v,
                                                 const StateDict& model_state, const LlamaConfig& config) {
  if (!contains(k, kLoraBaseLayer)) return {k, v};
  at::Tensor merged = v;
  // A saving artefact: no autograd history, and the parameter itself is left as it is.
  at::NoGradGuard no_grad;
  const auto [a_name, b_name] = lora_pair_names(k, "");
  if (const at::Tensor* A = model_state.find(a_name)) {
    if (v.dim() != 2)
      throw ValueError(str_cat("LoRA matrices of '", k, "' do not fit its shape ", v.sizes(), ": A ", A->sizes()));
    merged = v + lora_delta(k, *A, a_name, b_name, model_state, v.size(0), v.size(1), config);
  } else if (const LayerParameter* fused = fused_parameter_of(k); fused && v.dim() == 2) {
    // One adapter per member, each on its rows of the fused base: [q_r | k_r | v_r], [gate_r | up_r].
    int64_t full_rows = 0;
    for (const TensorRow* row : fused->rows) full_rows += full_shape(*row, config)[0];
    if (v.size(0) == 0 || full_rows % v.size(0) != 0)
      throw ValueError(str_cat("fused tensor '", k, "' of shape ", v.sizes(), " is no tensor-parallel shard of its ",
                               full_rows, " rows"));
    for (size_t m = 0, begin = 0; m < fused->rows.size(); ++m) {
      const auto [ma, mb] = lora_pair_names(k, fused->rows[m]->module());
      const at::Tensor* A = model_state.find(ma);
      const int64_t rows = shard_shape(*fused->rows[m], config, full_rows / v.size(0))[0];
      if (A) {
        if (merged.is_same(v)) merged = v.clone();
        merged.narrow(0, static_cast<int64_t>(begin), rows)
            .add_(lora_delta(k, *A, ma, mb, model_state, rows, v.size(1), config));
      }
      begin += static_cast<size_t>(rows);
    }
  }
  return {replace_all(k, std::string(kLoraBaseLayer) + ".", ""), merged};
}

void put_weights_(StateDict& out, const StateDict& model_state, const Pipe2HF& pipe2hf, const LlamaConfig& config,
                  int tp_size) {
  check_tp(0, tp_size);
  for (const auto& item : model_state) {
    if (!item.value().defined()) continue;
    auto [k, v] = lora_weights_(item.key(), item.value(), model_state, config);
    const HFName* h = pipe2hf.find(k);
    if (!h) continue;  // adapter matrices, buffers, anything unmapped
    // A tied head's copy of the embedding: the embedding is written by the stage that holds it,
    // and a tied checkpoint has no lm_head.weight.
    if (is_tied_head_copy(k, *h)) continue;

    if (contains(k, "qkv_proj") || contains(k, "gate_up_proj")) {
      // Rows [member 0 | member 1 | …], each member's rows one rank's piece of it:
      // [q | k | v] with Q/tp, KV/tp, KV/tp rows; [gate | up] with I/tp rows each.
      const bool attention = contains(k, "qkv_proj");
      std::vector<int64_t> rows;
      int64_t total = 0;
      for (const auto& name : h->names) {
        rows.push_back(shard_shape(row_of(name), config, tp_size)[0]);
        total += rows.back();
      }
      const int64_t R = v.dim() > 0 ? v.size(0) : 0;
      if (h->size() != (attention ? 3u : 2u) || R != total) {
        std::string expected;
        for (size_t m = 0; m < rows.size(); ++m) expected += str_cat(m ? " + " : "", rows[m]);
        throw ValueError(str_cat("fused ", attention ? "attention" : "MLP", " tensor '", k, "' of shape ", v.sizes(),
                                 " does not hold the ", expected, " rows of its members at tensor-parallel size ",
                                 tp_size, " (maps to ", to_string(*h), ")"));
      }
      int64_t begin = 0;
      for (size_t m = 0; m < rows.size(); ++m) {
        assign(out, h->names[m], v.slice(0, begin, begin + rows[m]).contiguous());
        begin += rows[m];
      }
    } else {
      assign(out, h->single(), v);
    }
  }
}

}  // namespace vorlen::model::llama
