// Cutting full Hugging Face tensors into a rank's fused shards and back, and the LoRA merge.
#include "vorlen/model/llama/pipeline/weight_conversion.h"

#include <torch/torch.h>

#include <string>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/model/llama/config/llama_config.h"

namespace vorlen::model::llama {

namespace {

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// Integer division rounding towards negative infinity.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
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

// Where a single (unfused) Hugging Face tensor is cut: 0 or 1, or -1 for "held whole".
// The tests are made on the Hugging Face name, in this order. The row-parallel projections'
// biases are 1-D and held whole on every rank: the layer adds them once, after the sum.
int64_t single_cut_dim(const std::string& hf, const at::Tensor& t) {
  if (contains(hf, "embed_tokens") || contains(hf, "lm_head")) return 0;
  if (contains(hf, "o_proj") || contains(hf, "down_proj")) return t.dim() == 1 ? -1 : 1;
  return -1;
}

}  // namespace

void get_weights_(StateDict& state_dict, StateDict& tmp, const Pipe2HF& pipe2hf, int tp_rank, int tp_size) {
  check_tp(tp_rank, tp_size);
  for (const auto& item : pipe2hf) {
    const std::string& p = item.key();
    const HFName& h = item.value();

    if (!h.is_group()) {
      const std::string& name = h.single();
      const at::Tensor* found = tmp.find(name);
      if (!found) continue;  // in another input
      at::Tensor t = *found;
      const int64_t dim = single_cut_dim(name, t);
      if (dim >= 0) {
        check_cut(name, t, dim, tp_size);
        t = piece(t, dim, tp_rank, tp_size).contiguous();
      }
      tmp.erase(name);
      assign(state_dict, p, std::move(t));
      continue;
    }

    // Fused query/key/value or gate/up: piece r of each member, stacked along dim 0.
    if (!(contains(p, "qkv_proj") || contains(p, "gate_up_proj")) || !tmp.contains(h.front())) continue;
    // Validate the whole group before consuming any of it, so a failure leaves it in tmp.
    for (const auto& name : h.names) {
      const at::Tensor* t = tmp.find(name);
      if (!t)
        throw KeyError(str_cat("'", name, "': missing from the checkpoint input that holds '", h.front(),
                               "' (members of the fused tensor '", p, "' must arrive together)"));
      check_cut(name, *t, 0, tp_size);
    }
    std::vector<at::Tensor> pieces;
    pieces.reserve(h.size());
    for (const auto& name : h.names) pieces.push_back(piece(tmp[name], 0, tp_rank, tp_size));
    at::Tensor fused = at::cat(pieces, 0).contiguous();
    for (const auto& name : h.names) tmp.erase(name);
    assign(state_dict, p, std::move(fused));
  }
}

std::pair<std::string, at::Tensor> lora_weights_(const std::string& k, const at::Tensor& v,
                                                 const StateDict& model_state, const LlamaConfig& config) {
  if (!contains(k, "base_layer")) return {k, v};
  at::Tensor merged = v;
  const std::string a_name = replace_all(k, "base_layer", "lora_A.default");
  if (const at::Tensor* A = model_state.find(a_name)) {
    const std::string b_name = replace_all(k, "base_layer", "lora_B.default");
    const at::Tensor* B = model_state.find(b_name);
    if (!B) throw KeyError(str_cat("'", b_name, "': LoRA matrix B missing for '", a_name, "'"));
    if (A->dim() != 2 || B->dim() != 2 || v.dim() != 2 || B->size(1) != A->size(0) || B->size(0) != v.size(0) ||
        A->size(1) != v.size(1))
      throw ValueError(str_cat("LoRA matrices of '", k, "' do not fit its shape ", v.sizes(), ": A ", A->sizes(),
                               ", B ", B->sizes()));
    const double scale = config.lora_alpha() / static_cast<double>(A->size(0));
    // A saving artefact: no autograd history, and the parameter itself is left as it is.
    at::NoGradGuard no_grad;
    merged = v + scale * B->matmul(*A);
  }
  return {replace_all(k, "base_layer.", ""), merged};
}

void put_weights_(StateDict& out, const StateDict& model_state, const Pipe2HF& pipe2hf, const LlamaConfig& config,
                  int tp_size) {
  check_tp(0, tp_size);
  const int64_t q_size = config.hidden_size() / tp_size;  // query rows of one shard
  for (const auto& item : model_state) {
    if (!item.value().defined()) continue;
    auto [k, v] = lora_weights_(item.key(), item.value(), model_state, config);
    const HFName* h = pipe2hf.find(k);
    if (!h) continue;  // adapter matrices, buffers, anything unmapped

    if (contains(k, "qkv_proj")) {
      // Rows [query | key | value]; key and value are the two halves after the query rows.
      const int64_t R = v.dim() > 0 ? v.size(0) : 0;
      const int64_t kv_size = R - q_size;
      if (h->size() != 3 || kv_size <= 0 || kv_size % 2 != 0)
        throw ValueError(str_cat("fused attention tensor '", k, "' of shape ", v.sizes(), " does not hold ", q_size,
                                 " query rows followed by equal key and value rows (maps to ", to_string(*h), ")"));
      const int64_t split = R + floor_div(-kv_size, 2);
      assign(out, h->names[0], v.slice(0, 0, q_size).contiguous());
      assign(out, h->names[1], v.slice(0, R - kv_size, split).contiguous());
      assign(out, h->names[2], v.slice(0, split, R).contiguous());
    } else if (contains(k, "gate_up_proj")) {
      // Rows [gate | up], two halves.
      const int64_t R = v.dim() > 0 ? v.size(0) : 0;
      if (h->size() != 2 || R == 0 || R % 2 != 0)
        throw ValueError(str_cat("fused MLP tensor '", k, "' of shape ", v.sizes(),
                                 " does not split into equal gate and up rows (maps to ", to_string(*h), ")"));
      assign(out, h->names[0], v.slice(0, 0, R / 2).contiguous());
      assign(out, h->names[1], v.slice(0, R + floor_div(-R, 2), R).contiguous());
    } else {
      assign(out, h->single(), v);
    }
  }
}

}  // namespace vorlen::model::llama
