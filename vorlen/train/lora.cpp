#include "vorlen/train/lora.h"

#include <ATen/CPUGeneratorImpl.h>
#include <torch/torch.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/precision.h"
#include "vorlen/core/tensor_parallel/layers.h"
#include "vorlen/core/tensor_parallel/mappings.h"
#include "vorlen/core/tensor_parallel/utils.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/model/llama/pipeline/weight_conversion.h"
#include "vorlen/model/llama/tensors.h"

namespace vorlen::train {

namespace ps = core::parallel_state;
namespace tpl = core::tensor_parallel;
namespace precision = core::precision;
using model::llama::TensorRow;

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

// What one adapted product keeps between its forward and its backward besides its tensors.
struct ProductState : torch::CustomClassHolder {
  bool column = true;         // column-parallel base: A replicated; else row-parallel: B replicated
  std::vector<int64_t> rows;  // each member's features of the local output
  std::vector<bool> adapted;  // which members have an adapter
  int64_t rank = 0;           // r
  double scaling = 1, dropout = 0;
  core::GroupPtr group;           // the tensor-parallel group
  bool bias = false;              // the inputs hold the base layer's bias
  std::vector<at::Tensor> masks;  // with dropout: per adapted member, 0 or 1 / (1 - p), (M, in)
  std::vector<int64_t> x_shape;
};

// The product of a frozen base with its adapters, in one autograd function. M = the rows of x
// (B·S), n = adapted members, u = s · x Aᵀ kept transposed, (n r, M). For member m with the
// local rows R_m of the output:
//   forward   uᵀ_m = s · A_m xᵀ;   y = x Wᵀ + b + Σ_m (u_m B_mᵀ on R_m)
//   backward  guᵀ_m = s · B_mᵀ g[:, R_m]ᵀ;   dx = g W + Σ_m gu_m A_m
//             dA_m = guᵀ_m x                 (column: summed over the group, A is whole)
//             dB_mᵀ = uᵀ_m g[:, R_m]          (row: summed over the group, B is whole)
// A product whose inner dimension is r runs far below the machine's rate, so those two are
// folded into the base's own products along their inner dimension:
//   y  = [x | u] · [W | B̂]ᵀ + b      B̂ (out, n r): B_m in its rows and columns, zero elsewhere
//   dx = [g | gu] · [W ; A]          A = [A_0; A_1; ...] (n r, in)
// The others (r rows of the result, inner dimension M or out) stay products of their own.
// A float32 product without dropout goes further: with the merged weight W' = W + s · B_m A_m
// on each R_m, y = x W'ᵀ + b and dx = g W' (W' rebuilt in backward rather than kept): its cost
// is out · in · r per member against M · out · n r of the widened products, and its rounding
// that of any float32 product with W.
// With dropout each member's x is its own masked copy (dx then adds each gu_m A_m, masked).
// Inputs: (state, [x, W, b if any, A_0, B_0, A_1, B_1, ...] of the adapted members).
struct LoraProduct : torch::autograd::Function<LoraProduct> {
  // [W | B̂] in the compute dtype.
  static at::Tensor widened_weight(const ProductState& st, const at::Tensor& W, at::TensorList mats) {
    const at::Tensor w = precision::compute_weight(W);
    const int64_t n = static_cast<int64_t>(mats.size() / 2), r = st.rank;
    at::Tensor wide = at::zeros({w.size(0), w.size(1) + n * r}, w.options());
    wide.narrow(1, 0, w.size(1)).copy_(w);
    int64_t begin = 0;
    for (size_t m = 0, j = 0; m < st.rows.size(); ++m) {
      if (st.adapted[m]) {
        wide.narrow(0, begin, st.rows[m])
            .narrow(1, w.size(1) + static_cast<int64_t>(j) * r, r)
            .copy_(precision::compute_weight(mats[2 * j + 1]));
        ++j;
      }
      begin += st.rows[m];
    }
    return wide;
  }

  // W + Σ_m (s · B_m A_m on R_m), float32.
  static at::Tensor merged_weight(const ProductState& st, const at::Tensor& W, at::TensorList mats) {
    at::Tensor w = W.to(at::kFloat, /*non_blocking=*/false, /*copy=*/true);
    int64_t begin = 0;
    for (size_t m = 0, j = 0; m < st.rows.size(); ++m) {
      if (st.adapted[m]) {
        const at::Tensor& A = mats[2 * j];
        const at::Tensor& B = mats[2 * j + 1];
        w.narrow(0, begin, st.rows[m]).add_(precision::linear(B.to(at::kFloat), A.to(at::kFloat).t()), st.scaling);
        ++j;
      }
      begin += st.rows[m];
    }
    return w;
  }
  // Whether the product runs on the merged weight.
  static bool merges(const ProductState& st, const at::Tensor& x) {
    return st.dropout == 0 && x.scalar_type() == at::kFloat;
  }

  static at::Tensor forward(AutogradContext* ctx, c10::intrusive_ptr<ProductState> st, at::TensorList inputs) {
    const at::Tensor &x = inputs[0], &W = inputs[1];
    const at::Tensor b = st->bias ? inputs[2] : at::Tensor();
    const at::TensorList mats = inputs.slice(st->bias ? 3 : 2);
    const int64_t in = x.size(-1);
    st->x_shape = x.sizes().vec();
    const at::Tensor x2 = x.reshape({-1, in});
    // uᵀ (n r, M), scaled.
    std::vector<at::Tensor> As;
    for (size_t j = 0; j < mats.size(); j += 2) As.push_back(precision::compute_weight(mats[j]));
    at::Tensor ut;
    if (st->dropout > 0) {
      std::vector<at::Tensor> parts;
      for (const auto& A : As) {
        st->masks.push_back(at::empty_like(x2).bernoulli_(1.0 - st->dropout).div_(1.0 - st->dropout));
        parts.push_back(precision::linear(A, x2 * st->masks.back()));
      }
      ut = parts.size() == 1 ? parts[0] : at::cat(parts, 0);
    } else {
      ut = precision::linear(As.size() == 1 ? As[0] : at::cat(As, 0), x2);
    }
    ut.mul_(st->scaling);
    const at::Tensor bias = b.defined() ? precision::compute_weight(b) : at::Tensor();
    const at::Tensor y = merges(*st, x2)
                             ? precision::linear(x2, merged_weight(*st, W, mats), bias)
                             : precision::linear(at::cat({x2, ut.t()}, 1), widened_weight(*st, W, mats), bias);
    std::vector<at::Tensor> saved = {x2, W, ut};
    saved.insert(saved.end(), mats.begin(), mats.end());
    ctx->save_for_backward(saved);
    ctx->saved_data["state"] = c10::IValue::make_capsule(st);
    auto shape = x.sizes().vec();
    shape.back() = y.size(1);
    return y.view(shape);
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    auto st = c10::static_intrusive_pointer_cast<ProductState>(ctx->saved_data["state"].toCapsule());
    const variable_list saved = ctx->get_saved_variables();
    const at::Tensor &x2 = saved[0], &W = saved[1], &ut = saved[2];
    const size_t n = (saved.size() - 3) / 2;
    auto A = [&](size_t j) { return saved[3 + 2 * j]; };
    auto B = [&](size_t j) { return saved[4 + 2 * j]; };
    const at::Tensor g = grads[0].reshape({x2.size(0), -1});
    const int64_t r = st->rank;

    std::vector<at::Tensor> gut(n), dA(n), dBt(n);  // guᵀ_m, dA_m, dB_mᵀ
    int64_t begin = 0;
    for (size_t m = 0, j = 0; m < st->rows.size(); ++m) {
      if (st->adapted[m]) {
        const at::Tensor gm = g.narrow(1, begin, st->rows[m]);
        gut[j] = precision::linear(precision::compute_weight(B(j)).t(), gm).mul_(st->scaling);
        dBt[j] = precision::linear(ut.narrow(0, static_cast<int64_t>(j) * r, r), gm.t());
        if (!st->masks.empty()) dA[j] = precision::linear(gut[j], (x2 * st->masks[j]).t());
        ++j;
      }
      begin += st->rows[m];
    }
    if (st->masks.empty()) {  // every member's dA in one product
      const at::Tensor all = precision::linear(n == 1 ? gut[0] : at::cat(gut, 0), x2.t());
      for (size_t j = 0; j < n; ++j) dA[j] = all.narrow(0, static_cast<int64_t>(j) * r, r);
    }
    // The whole matrices take the sum of every rank's part.
    auto sum_over_group = [&](std::vector<at::Tensor>& parts) {
      if (st->group->size() == 1) return;
      at::Tensor flat = at::cat(parts, 0).to(at::kFloat);
      flat = tpl::all_reduce(flat, *st->group);
      int64_t at = 0;
      for (auto& p : parts) {
        p = flat.narrow(0, at, p.size(0)).to(p.scalar_type());
        at += p.size(0);
      }
    };
    sum_over_group(st->column ? dA : dBt);

    at::Tensor dx;
    if (ctx->needs_input_grad(0)) {
      const at::Tensor w = precision::compute_weight(W);
      if (merges(*st, x2)) {
        std::vector<at::Tensor> mats(saved.begin() + 3, saved.end());
        dx = precision::linear(g, merged_weight(*st, W, mats).t());
      } else if (st->masks.empty()) {
        std::vector<at::Tensor> tall = {w}, wide = {g};
        for (size_t j = 0; j < n; ++j) {
          tall.push_back(precision::compute_weight(A(j)));
          wide.push_back(gut[j].t());
        }
        dx = precision::linear(at::cat(wide, 1), at::cat(tall, 0).t());
      } else {
        dx = precision::linear(g, w.t());
        for (size_t j = 0; j < n; ++j)
          dx.add_(precision::linear(gut[j].t(), precision::compute_weight(A(j)).t()).mul_(st->masks[j]));
      }
      dx = dx.view(st->x_shape);
    }
    variable_list out = {at::Tensor(), dx};
    out.push_back(ctx->needs_input_grad(1) ? precision::linear(g.t(), x2.t()).to(W.scalar_type()) : at::Tensor());
    if (st->bias) out.push_back(ctx->needs_input_grad(2) ? g.sum(0).to(W.scalar_type()) : at::Tensor());
    for (size_t j = 0; j < n; ++j) {
      out.push_back(dA[j].to(A(j).scalar_type()));
      out.push_back(dBt[j].t().contiguous().to(B(j).scalar_type()));
    }
    return out;
  }
};

// The adapters of one projection module: a fused column-parallel projection's members (one
// adapter each, or none), or a row-parallel projection's single adapter. It owns the module's
// product (layers.h: LinearAdapter) through LoraProduct.
class LoraLinear : public torch::nn::Module {
 public:
  struct Member {
    int64_t rows = 0;  // its features of the base layer's (local) output
    at::Tensor A, B;   // undefined for a member without an adapter
  };

  LoraLinear(bool column, int64_t rank, double scaling, double dropout, core::GroupPtr group)
      : column_(column), rank_(rank), scaling_(scaling), dropout_(dropout), group_(std::move(group)) {}

  std::vector<Member> members;

  at::Tensor product(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
    auto st = c10::make_intrusive<ProductState>();
    st->column = column_;
    st->rank = rank_;
    st->scaling = scaling_;
    st->dropout = is_training() ? dropout_ : 0.0;
    st->group = group_;
    std::vector<at::Tensor> inputs = {x, weight};
    st->bias = bias.defined();
    if (st->bias) inputs.push_back(bias);
    for (const auto& m : members) {
      st->rows.push_back(m.rows);
      st->adapted.push_back(m.A.defined());
      if (m.A.defined()) inputs.insert(inputs.end(), {m.A, m.B});
    }
    return LoraProduct::apply(st, at::TensorList(inputs));
  }

 private:
  bool column_;
  int64_t rank_;
  double scaling_, dropout_;
  core::GroupPtr group_;
};

// Registers `value` as owner.NAME.default.weight and returns the parameter.
at::Tensor register_matrix(torch::nn::Module& owner, const char* name, at::Tensor value) {
  auto adapter = std::make_shared<torch::nn::Module>();
  at::Tensor p = adapter->register_parameter("weight", std::move(value));
  auto holder = std::make_shared<torch::nn::Module>();
  holder->register_module(model::llama::kLoraAdapterName, adapter);
  owner.register_module(name, holder);
  return p;
}

// A (r, in) of `hf_module`, drawn whole: Kaiming-uniform with a = sqrt(5), i.e. uniform in
// ±gain · sqrt(3 / in) with gain = sqrt(2 / (1 + 5)): ±1 / sqrt(in). The stream is seeded by
// the job's seed and the module's name (FNV-1a), so every layout draws the same matrix.
at::Tensor draw_a(int64_t rank, int64_t in, uint64_t seed, const std::string& hf_module) {
  uint64_t h = 1469598103934665603ull ^ seed;
  for (unsigned char c : hf_module) h = (h ^ c) * 1099511628211ull;
  at::Generator gen = at::detail::createCPUGenerator(h);
  const double bound = 1.0 / std::sqrt(static_cast<double>(in));
  at::Tensor a = at::empty({rank, in}, at::kFloat);
  a.uniform_(-bound, bound, gen);
  return a;
}

// (layer, projection, matrix) of a PEFT key: the order of the adapter's tensors.
std::tuple<int64_t, int64_t, std::string> key_order(const std::string& key) {
  const TensorRow* row = nullptr;
  int64_t layer = -1;
  const std::string prefix = "base_model.model.";
  const size_t lora = key.rfind(".lora_");
  if (key.compare(0, prefix.size(), prefix) == 0 && lora != std::string::npos)
    row = model::llama::find_row(key.substr(prefix.size(), lora - prefix.size()) + ".weight", &layer);
  const auto& all = lora_projections();
  const int64_t projection =
      row ? static_cast<int64_t>(std::find(all.begin(), all.end(), row->module()) - all.begin()) : -1;
  return {layer, projection, key};
}

bool key_before(const std::string& a, const std::string& b) { return key_order(a) < key_order(b); }

}  // namespace

std::string peft_key(const std::string& hf_module, char matrix) {
  return str_cat("base_model.model.", hf_module, ".lora_", matrix, ".weight");
}

AdapterPair adapter_pair(const TensorRow& row, int64_t layer, const model::llama::LlamaConfig& config, int64_t rank) {
  const std::string name = row.name_at(layer);
  const std::vector<int64_t> full = model::llama::full_shape(row, config);  // (out, in)
  AdapterPair p;
  p.hf_module = name.substr(0, name.rfind('.'));
  p.key_a = peft_key(p.hf_module, 'A');
  p.key_b = peft_key(p.hf_module, 'B');
  p.shape_a = {rank, full[1]};
  p.shape_b = {full[0], rank};
  return p;
}

std::shared_ptr<LoraAdapters> LoraAdapters::attach(model::llama::LlamaForCausalLMPipe& model, const LoraConfig& config,
                                                   uint64_t seed) {
  config.validate();
  const auto& mc = *model.config;
  const int tp = ps::get_tensor_model_parallel_world_size(), tp_rank = ps::get_tensor_model_parallel_rank();
  const auto group = ps::get_tensor_model_parallel_group();
  auto modules = model.named_modules("", /*include_self=*/false);
  for (const auto& item : modules)
    if (ends_with(item.key(), std::string(".") + model::llama::kLoraBaseLayer))
      throw ValueError(str_cat("the model already has adapters (", item.key(), ")"));

  auto out = std::make_shared<LoraAdapters>();
  out->config_ = config;
  const int64_t r = config.rank();
  for (const auto& item : model.pipe2hf) {
    const std::string& p = item.key();
    if (!ends_with(p, ".weight")) continue;
    int64_t layer = -1;
    std::vector<const TensorRow*> rows;
    bool adapted = false;
    for (const auto& name : item.value().names) {
      const TensorRow* row = model::llama::find_row(name, &layer);
      if (!row || layer < 0) break;
      rows.push_back(row);
      adapted |= config.targets(row->module());
    }
    if (!adapted || rows.size() != item.value().size()) continue;

    const std::string module_name = p.substr(0, p.size() - std::string(".weight").size());
    const auto* found = modules.find(module_name);
    const size_t dot = module_name.rfind('.');
    const auto* parent = dot == std::string::npos ? nullptr : modules.find(module_name.substr(0, dot));
    auto column = found ? std::dynamic_pointer_cast<tpl::ColumnParallelLinear>(*found) : nullptr;
    auto row_parallel = found ? std::dynamic_pointer_cast<tpl::RowParallelLinear>(*found) : nullptr;
    if (!parent || (!column && !row_parallel))
      throw AssertionError(str_cat("no tensor-parallel linear layer ", module_name, " for ", p));
    const at::Tensor& base_weight = column ? column->weight : row_parallel->weight;

    auto wrapper = std::make_shared<LoraLinear>(column != nullptr, r, config.scaling(), config.dropout(), group);
    wrapper->register_module(model::llama::kLoraBaseLayer, *found);
    for (const TensorRow* row : rows) {
      const std::string projection = row->module();
      const AdapterPair pair = adapter_pair(*row, layer, mc, r);
      LoraLinear::Member member;
      member.rows = column ? model::llama::shard_shape(*row, mc, tp)[0] : pair.shape_b[0];
      if (config.targets(projection)) {
        // A fused projection's members each get a module of their own, named like the projection.
        torch::nn::Module* owner = wrapper.get();
        if (rows.size() > 1) owner = wrapper->register_module(projection, std::make_shared<torch::nn::Module>()).get();
        const at::Tensor a_full = draw_a(r, pair.shape_a[1], seed, pair.hf_module);
        at::Tensor a = column ? a_full : a_full.chunk(tp, 1)[tp_rank];
        member.A = register_matrix(*owner, model::llama::kLoraA, a.to(base_weight.scalar_type()).contiguous());
        member.B = register_matrix(*owner, model::llama::kLoraB, at::zeros({member.rows, r}, base_weight.options()));
        const std::string prefix = module_name + "." + (rows.size() > 1 ? projection + "." : "");
        const std::string suffix = std::string(".") + model::llama::kLoraAdapterName + ".weight";
        out->matrices_.push_back(
            {prefix + model::llama::kLoraA + suffix, pair.key_a, pair.shape_a, column ? -1 : 1, member.A});
        out->matrices_.push_back(
            {prefix + model::llama::kLoraB + suffix, pair.key_b, pair.shape_b, column ? 0 : -1, member.B});
      }
      wrapper->members.push_back(member);
    }
    wrapper->train(model.is_training());
    (*parent)->replace_module(module_name.substr(dot + 1), wrapper);
    std::weak_ptr<LoraLinear> weak = wrapper;
    tpl::LinearAdapter hook = [weak](const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
      auto w = weak.lock();
      if (!w) throw std::logic_error("a LoRA adapter outlived its wrapper");
      return w->product(x, weight, bias);
    };
    if (column)
      column->adapter = std::move(hook);
    else
      row_parallel->adapter = std::move(hook);
  }

  // Only the adapters train.
  for (auto& p : model.parameters()) p.requires_grad_(false);
  for (auto& m : out->matrices_) {
    m.value.requires_grad_(true);
    // Cut matrices count in the gradient norm on every tensor rank, whole ones on its rank 0.
    if (m.cut_dim >= 0) tpl::set_tensor_model_parallel_attributes(m.value, true, m.cut_dim);
  }
  std::sort(out->matrices_.begin(), out->matrices_.end(),
            [](const Matrix& a, const Matrix& b) { return key_before(a.key, b.key); });
  model.config->set("lora_alpha", config.alpha());
  return out;
}

int LoraAdapters::index_of(const std::string& parameter) const {
  for (size_t i = 0; i < matrices_.size(); ++i)
    if (matrices_[i].parameter == parameter) return static_cast<int>(i);
  return -1;
}

at::Tensor LoraAdapters::piece(size_t i, const at::Tensor& full) const {
  const Matrix& m = matrices_.at(i);
  if (m.cut_dim < 0) return full.clone();
  const int tp = ps::get_tensor_model_parallel_world_size(), r = ps::get_tensor_model_parallel_rank();
  return full.chunk(tp, m.cut_dim)[r].contiguous().clone();
}

void LoraAdapters::load(const io::TensorDict& full, const std::string& source) {
  for (const auto& m : matrices_) {
    const at::Tensor* t = full.find(m.key);
    if (!t) throw FormatError(str_cat(source, ": no tensor ", m.key, " (the adapter of parameter ", m.parameter, ")"));
    if (!t->sizes().equals(m.full_shape))
      throw FormatError(str_cat(source, ": tensor ", m.key, " has shape ", t->sizes(), ", the model's adapter is ",
                                at::IntArrayRef(m.full_shape), " (r ", config_.rank(), ")"));
    if (!at::isFloatingType(t->scalar_type()))
      throw FormatError(str_cat(source, ": tensor ", m.key, " is of dtype ", t->scalar_type(), ", not floating point"));
  }
  torch::NoGradGuard no_grad;
  for (size_t i = 0; i < matrices_.size(); ++i) matrices_[i].value.copy_(piece(i, full[matrices_[i].key]));
}

io::TensorDict LoraAdapters::gather(const std::vector<at::Tensor>& local) const {
  if (local.size() != matrices_.size())
    throw std::logic_error(
        str_cat("LoraAdapters::gather: ", local.size(), " tensors for ", matrices_.size(), " adapter matrices"));
  torch::NoGradGuard no_grad;
  const auto tensor_group = ps::get_tensor_model_parallel_group();
  const auto world = ps::get_world_group();
  std::vector<at::Tensor> full;
  for (size_t i = 0; i < local.size(); ++i) {
    at::Tensor t = local[i].detach().contiguous();
    if (matrices_[i].cut_dim >= 0 && tensor_group->size() > 1)
      t = at::cat(tensor_group->all_gather(t), matrices_[i].cut_dim);
    full.push_back(t.contiguous());
  }
  // Every stage's first tensor and data rank sends its stage's tensors; rank 0 learns what
  // comes from whom first.
  const bool sends = ps::get_tensor_model_parallel_rank() == 0 && ps::get_data_parallel_rank() == 0;
  nlohmann::json mine = nlohmann::json::array();
  if (sends)
    for (size_t i = 0; i < full.size(); ++i)
      mine.push_back({matrices_[i].key, full[i].sizes().vec(), static_cast<int>(full[i].scalar_type())});
  const auto lists = world->all_gather_strings(mine.dump());
  io::TensorDict out;
  if (ps::get_rank() == 0) {
    std::vector<std::pair<std::string, at::Tensor>> all;
    for (size_t r = 0; r < lists.size(); ++r) {
      const auto list = nlohmann::json::parse(lists[r]);
      for (size_t j = 0; j < list.size(); ++j) {
        if (r == 0) {
          all.emplace_back(list[j][0].get<std::string>(), full[j].clone());
          continue;
        }
        at::Tensor t = at::empty(list[j][1].get<std::vector<int64_t>>(),
                                 at::TensorOptions(static_cast<at::ScalarType>(list[j][2].get<int>())));
        world->recv(t, static_cast<int>(r), static_cast<int>(j));
        all.emplace_back(list[j][0].get<std::string>(), t);
      }
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return key_before(a.first, b.first); });
    for (auto& [key, t] : all) {
      if (out.contains(key)) throw AssertionError(str_cat("adapter tensor ", key, " is held by two stages"));
      out.insert(key, std::move(t));
    }
  } else if (sends) {
    for (size_t j = 0; j < full.size(); ++j) world->send(full[j], 0, static_cast<int>(j));
  }
  return out;
}

io::TensorDict LoraAdapters::gather() const {
  std::vector<at::Tensor> values;
  for (const auto& m : matrices_) values.push_back(m.value);
  return gather(values);
}

}  // namespace vorlen::train
