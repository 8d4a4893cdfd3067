// The Llama tensor table and the queries read off it.
#include "vorlen/model/llama/tensors.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "vorlen/common/checked.h"
#include "vorlen/common/errors.h"

namespace vorlen::model::llama {

namespace {

constexpr const char* kLayerPrefix = "model.layers.";
constexpr const char* kLayerTemplate = "model.layers.{i}.";
// Must change together with kLayerTemplate, since layer_member() cuts the name at this offset.
constexpr size_t kLayerTemplateLength = 17;  // strlen(kLayerTemplate)

// Row order carries meaning. The decoder-layer rows must stay together, because llama_tensors
// walks them as one range, and order_hf_names sorts by row position. Rows that share a model
// parameter must agree on unit and presence, since layer_parameters takes both from the first of
// them.
std::vector<TensorRow> make_rows() {
  constexpr Size V = Size::kVocab, H = Size::kHidden, I = Size::kIntermediate, Q = Size::kQuery, KV = Size::kKeyValue;
  constexpr Cut whole = Cut::kWhole, dim0 = Cut::kDim0, dim1 = Cut::kDim1;
  constexpr Unit embedding = Unit::kEmbedding, attention = Unit::kAttention, mlp = Unit::kMlp, head = Unit::kHead;
  constexpr Presence always = Presence::kAlways, bias = Presence::kAttentionBias, untied = Presence::kUntied;
  const std::string L = kLayerTemplate;
  // clang-format off
  return {
      // Hugging Face name                   unit       shape    cut    model parameter                   member, presence
      {kEmbedTokensName,                     embedding, {V, H},  dim0,  "",                                0, always},
      {L + "self_attn.q_proj.weight",        attention, {Q, H},  dim0,  "self_attn.qkv_proj.weight",       0, always},
      {L + "self_attn.q_proj.bias",          attention, {Q},     dim0,  "self_attn.qkv_proj.bias",         0, bias},
      {L + "self_attn.k_proj.weight",        attention, {KV, H}, dim0,  "self_attn.qkv_proj.weight",       1, always},
      {L + "self_attn.k_proj.bias",          attention, {KV},    dim0,  "self_attn.qkv_proj.bias",         1, bias},
      {L + "self_attn.v_proj.weight",        attention, {KV, H}, dim0,  "self_attn.qkv_proj.weight",       2, always},
      {L + "self_attn.v_proj.bias",          attention, {KV},    dim0,  "self_attn.qkv_proj.bias",         2, bias},
      {L + "self_attn.o_proj.weight",        attention, {H, Q},  dim1,  "self_attn.o_proj.weight",         0, always},
      {L + "self_attn.o_proj.bias",          attention, {H},     whole, "self_attn.o_proj.bias",           0, bias},
      {L + "mlp.gate_proj.weight",           mlp,       {I, H},  dim0,  "mlp.gate_up_proj.weight",         0, always},
      {L + "mlp.up_proj.weight",             mlp,       {I, H},  dim0,  "mlp.gate_up_proj.weight",         1, always},
      {L + "mlp.down_proj.weight",           mlp,       {H, I},  dim1,  "mlp.down_proj.weight",            0, always},
      {L + "input_layernorm.weight",         attention, {H},     whole, "input_layernorm.weight",          0, always},
      {L + "post_attention_layernorm.weight", mlp,       {H},     whole, "post_attention_layernorm.weight", 0, always},
      {kFinalNormName,                       head,      {H},     whole, "",                                0, always},
      {kLmHeadName,                          head,      {V, H},  dim0,  "",                                0, untied},
  };
  // clang-format on
}

// Decoder-layer rows by their name inside the layer, and the other rows by their whole name.
struct Index {
  // The values are positions in llama_tensor_rows().
  std::unordered_map<std::string, size_t> layer, model;
};

// Built once on the first call; the table does not change afterwards, so the stored positions stay
// valid.
const Index& index() {
  static const Index idx = [] {
    Index out;
    const auto& rows = llama_tensor_rows();
    for (size_t i = 0; i < rows.size(); ++i)
      (rows[i].per_layer() ? out.layer : out.model).emplace(rows[i].layer_member(), i);
    return out;
  }();
  return idx;
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "model.layers.<n>.<member>" -> (n, member); false when `name` is not of that form or n has
// a leading zero or more digits than fit.
bool split_layer_name(const std::string& name, int64_t* layer, std::string* member) {
  if (!starts_with(name, kLayerPrefix)) return false;
  size_t pos = std::char_traits<char>::length(kLayerPrefix), end = pos;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  const size_t digits = end - pos;
  // Eighteen digits fit in int64_t, so stoll cannot overflow. Refusing leading zeros leaves one
  // spelling per layer: "0" and "10" pass, "07" does not.
  if (digits == 0 || digits > 18 || (digits > 1 && name[pos] == '0')) return false;
  // The number needs a dot and at least one character after it, so "model.layers.3." is refused.
  // The outputs are written only after this last check, so a false result leaves both untouched.
  if (end >= name.size() || name[end] != '.' || end + 1 == name.size()) return false;
  *layer = std::stoll(name.substr(pos, digits));
  *member = name.substr(end + 1);
  return true;
}

}  // namespace

// Tests for the literal "{i}", so it holds for table names and not for a name with a real layer
// number.
bool TensorRow::per_layer() const { return starts_with(name, kLayerTemplate); }

std::string TensorRow::name_at(int64_t layer) const {
  if (!per_layer()) return name;
  return str_cat(kLayerPrefix, layer, ".", layer_member());
}

std::string TensorRow::layer_member() const { return per_layer() ? name.substr(kLayerTemplateLength) : name; }

std::string TensorRow::module() const {
  // Takes the text between the last two dots. "lm_head.weight" has only one, so begin is npos;
  // begin + 1 then wraps to 0 and the length comes out as end, giving "lm_head".
  const size_t end = name.rfind('.'), begin = name.rfind('.', end - 1);
  return name.substr(begin + 1, end - begin - 1);
}

// The vector is built once and not resized, so the row pointers given out by find_row,
// llama_tensors and layer_parameters stay valid while the program runs.
const std::vector<TensorRow>& llama_tensor_rows() {
  static const std::vector<TensorRow> rows = make_rows();
  return rows;
}

int64_t size_of(Size size, const LlamaConfig& c) {
  switch (size) {
    case Size::kVocab:
      return c.vocab_size();
    case Size::kHidden:
      return c.hidden_size();
    case Size::kIntermediate:
      return c.intermediate_size();
    case Size::kQuery:
      // Q need not equal hidden_size: 4 heads with head_dim 4 give 16 even when hidden_size is 8.
      return checked_mul(c.num_attention_heads(), c.head_dim(), "num_attention_heads x head_dim");
    case Size::kKeyValue:
      return checked_mul(c.num_key_value_heads(), c.head_dim(), "num_key_value_heads x head_dim");
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast.
  throw ValueError("unknown tensor table size");
}

bool has_tensor(const TensorRow& row, bool attention_bias, bool tie_word_embeddings) {
  switch (row.presence) {
    case Presence::kAlways:
      return true;
    case Presence::kAttentionBias:
      return attention_bias;
    case Presence::kUntied:
      return !tie_word_embeddings;
  }
  return false;
}

bool has_tensor(const TensorRow& row, const LlamaConfig& config) {
  return has_tensor(row, config.attention_bias(), config.tie_word_embeddings());
}

std::vector<int64_t> full_shape(const TensorRow& row, const LlamaConfig& config) {
  std::vector<int64_t> shape;
  shape.reserve(row.shape.size());
  for (Size s : row.shape) shape.push_back(size_of(s, config));
  return shape;
}

std::vector<int64_t> shard_shape(const TensorRow& row, const LlamaConfig& config, int64_t tp) {
  // Checked before the division below, which a tp of 0 would break.
  if (tp < 1) throw ValueError(str_cat("tensor-parallel size must be at least 1, got ", tp));
  std::vector<int64_t> shape = full_shape(row, config);
  // A whole tensor has cut_dim -1, which must not be used as an index. The division drops any
  // remainder, so the caller must make sure that the size divides by tp.
  if (row.cut != Cut::kWhole) shape[static_cast<size_t>(row.cut_dim())] /= tp;
  return shape;
}

std::vector<LlamaTensor> llama_tensors(const LlamaConfig& config) {
  const auto& rows = llama_tensor_rows();
  std::vector<LlamaTensor> out;
  auto add = [&](const TensorRow& row, int64_t layer) {
    // The entry keeps a pointer into the static table, not a copy of the row.
    if (has_tensor(row, config)) out.push_back({row.name_at(layer), full_shape(row, config), &row, layer});
  };
  // The rows before the first decoder-layer row, the layers, then the rows after them.
  auto first_layer = std::find_if(rows.begin(), rows.end(), [](const TensorRow& r) { return r.per_layer(); });
  auto after_layers = std::find_if(first_layer, rows.end(), [](const TensorRow& r) { return !r.per_layer(); });
  for (auto it = rows.begin(); it != first_layer; ++it) add(*it, -1);
  // With no decoder layers this loop adds nothing, and the rows outside the layers are still
  // listed.
  for (int64_t i = 0; i < config.num_hidden_layers(); ++i)
    for (auto it = first_layer; it != after_layers; ++it) add(*it, i);
  for (auto it = after_layers; it != rows.end(); ++it) add(*it, -1);
  return out;
}

// Writes *layer only when a row is found, so a caller's value survives a nullptr result.
const TensorRow* find_row(const std::string& hf_name, int64_t* layer) {
  const Index& idx = index();
  const auto& rows = llama_tensor_rows();
  int64_t n = -1;
  std::string member;
  // A name of decoder-layer form is looked up among the layer rows alone and does not fall through
  // to the whole-name lookup.
  if (split_layer_name(hf_name, &n, &member)) {
    auto it = idx.layer.find(member);
    if (it == idx.layer.end()) return nullptr;
    if (layer) *layer = n;
    return &rows[it->second];
  }
  auto it = idx.model.find(hf_name);
  if (it == idx.model.end()) return nullptr;
  if (layer) *layer = -1;
  return &rows[it->second];
}

Cut cut_of(const std::string& hf_name) {
  const TensorRow* row = find_row(hf_name);
  if (!row) throw ValueError(str_cat("tensor ", hf_name, ": no tensor-parallel layout is known for this name"));
  return row->cut;
}

// Groups the decoder-layer rows by the model parameter that holds them: the first row of a
// parameter opens its entry and later ones join it. The rows in each entry and then the entries
// themselves are sorted, so neither order depends on the table's.
const std::vector<LayerParameter>& layer_parameters() {
  static const std::vector<LayerParameter> params = [] {
    std::vector<LayerParameter> out;
    for (const auto& row : llama_tensor_rows()) {
      if (!row.per_layer()) continue;
      auto it =
          std::find_if(out.begin(), out.end(), [&](const LayerParameter& p) { return p.member == row.parameter; });
      if (it == out.end()) {
        out.push_back({row.parameter, row.unit, {}, row.presence});
        // push_back may move the storage, so the iterator has to be taken again.
        it = out.end() - 1;
      }
      it->rows.push_back(&row);
    }
    for (auto& p : out)
      std::sort(p.rows.begin(), p.rows.end(),
                [](const TensorRow* a, const TensorRow* b) { return a->member < b->member; });
    // False sorts before true, which puts the parameters that are always present first; names
    // decide within each group.
    std::stable_sort(out.begin(), out.end(), [](const LayerParameter& a, const LayerParameter& b) {
      return std::make_tuple(a.presence != Presence::kAlways, a.member) <
             std::make_tuple(b.presence != Presence::kAlways, b.member);
    });
    return out;
  }();
  return params;
}

// Multiplies out each present tensor's per-rank shape and adds it to its unit. For H 8, I 12 and
// tp 2, the MLP half is gate 6 x 8, up 6 x 8, down 8 x 6 and a norm of 8: 48 + 48 + 48 + 8 = 152.
UnitParameters unit_parameters(const LlamaConfig& config, int64_t tp) {
  UnitParameters out;
  for (const auto& row : llama_tensor_rows()) {
    if (!has_tensor(row, config)) continue;
    int64_t n = 1;
    for (int64_t d : shard_shape(row, config, tp)) n = checked_mul(n, d, "the parameter count");
    // A reference to the unit's own total, so the addition below updates out directly.
    int64_t& sum = row.unit == Unit::kEmbedding   ? out.embedding
                   : row.unit == Unit::kAttention ? out.attention
                   : row.unit == Unit::kMlp       ? out.mlp
                                                  : out.head;
    sum = checked_add(sum, n, "the parameter count");
  }
  return out;
}

// For H 8, NH 4, NKV 2, I 12, V 16, L 2 and tp 1 this is 128 + 2 x (200 + 296) + 136 = 1256. Norms
// count in full on every rank, so tp times the per-rank figure exceeds the model's total: at tp 2
// it is 2 x 648 = 1296.
int64_t model_parameters(const LlamaConfig& config, int64_t tp) {
  const UnitParameters u = unit_parameters(config, tp);
  const char* what = "the parameter count";
  const int64_t layers = checked_mul(config.num_hidden_layers(), checked_add(u.attention, u.mlp, what), what);
  return checked_add(checked_add(u.embedding, layers, what), u.head, what);
}

std::vector<int64_t> unit_work(const LlamaConfig& config, int64_t seq_len, bool split_layers) {
  // Matrix-product weights per unit; the embedding is a lookup and counts nothing. The output
  // projection is computed whether or not its weight is the tied embedding's.
  int64_t attention = 0, mlp = 0, head = 0;
  for (const auto& row : llama_tensor_rows()) {
    // Leaving out the tie flag keeps its default of false, so lm_head counts for tied models too.
    // The two-dimension test drops norms and biases, so attention_bias does not change the result.
    if (row.shape.size() != 2 || row.unit == Unit::kEmbedding || !has_tensor(row, config.attention_bias())) continue;
    const std::vector<int64_t> s = full_shape(row, config);
    (row.unit == Unit::kAttention ? attention : row.unit == Unit::kMlp ? mlp : head) += s[0] * s[1];
  }
  // With S 4, Q 8, KV 4 and H 8 the weights give 64 + 32 + 32 + 64 = 192, and this adds 4 x 8 = 32
  // for a total of 224.
  attention += seq_len * size_of(Size::kQuery, config);
  // The embedding's zero keeps its place, so an index into the result is a unit number: L + 2
  // entries, or 2L + 2 when layers are split.
  std::vector<int64_t> w{0};
  for (int64_t l = 0; l < config.num_hidden_layers(); ++l) {
    if (split_layers) {
      w.push_back(attention);
      w.push_back(mlp);
    } else {
      w.push_back(attention + mlp);
    }
  }
  w.push_back(head);
  return w;
}

std::vector<std::string> order_hf_names(std::vector<std::string> names) {
  // (group, layer, row, name): group 0 the rows before the layers, 1 the decoder layers, 2 the
  // rows after them, 3 names outside the table; a layer name outside the table gets row = size.
  const auto& rows = llama_tensor_rows();
  using Key = std::tuple<int, int64_t, size_t, std::string>;
  // Tuples compare from left to right and the layer is a number, so layer 2 sorts before layer 10,
  // which plain name order would reverse.
  auto key_of = [&](const std::string& n) -> Key {
    int64_t layer = -1;
    std::string member;
    if (const TensorRow* row = find_row(n, &layer)) {
      // The subtraction is valid because find_row returns pointers into this same vector.
      const size_t pos = static_cast<size_t>(row - rows.data());
      if (row->per_layer()) return {1, layer, pos, n};
      // A row outside the layers belongs in front if any decoder-layer row follows it; this puts
      // the embedding in group 0 and the final norm and lm_head in group 2.
      const bool before = std::any_of(rows.begin() + static_cast<std::ptrdiff_t>(pos), rows.end(),
                                      [](const TensorRow& r) { return r.per_layer(); });
      return {before ? 0 : 2, 0, pos, n};
    }
    // rows.size() is one past the last table position, so an unknown member sorts behind its
    // layer's known ones.
    if (split_layer_name(n, &layer, &member)) return {1, layer, rows.size(), n};
    return {3, 0, 0, n};
  };
  std::vector<std::pair<Key, std::string>> keyed;
  keyed.reserve(names.size());
  // std::move is only a cast here: the string is moved while the pair is being built, after key_of
  // has copied the name into the key.
  for (auto& n : names) keyed.emplace_back(key_of(n), std::move(n));
  // Repeated names have equal keys and are all kept, next to each other.
  std::sort(keyed.begin(), keyed.end());
  names.clear();
  for (auto& k : keyed) names.push_back(std::move(k.second));
  return names;
}

}  // namespace vorlen::model::llama
