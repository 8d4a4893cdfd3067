/*
 * Turns a ModelLayout into a pipeline model and prepares its input. validate holds the settings
 * against the model config and the world size, and stage_boundaries and the two config builders
 * translate them into what the pipe module and its engine read. build_model runs these in a fixed
 * order: validation, compute dtype, process groups, seed, construction; build_pretrained then
 * loads the weights. stage_inputs depends on the layout as well, so it needs the same one the
 * model was built with. Saving and restoring the settings both walk for_each_setting, which keeps
 * their names in step.
 */
#include "vorlen/model/llama/build.h"

#include <torch/torch.h>

#include <algorithm>
#include <filesystem>
#include <type_traits>

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/precision.h"
#include "vorlen/core/tensor_parallel/layers.h"
#include "vorlen/core/torch_error.h"
#include "vorlen/io/safetensors.h"
#include "vorlen/kernels/fused_attention.h"
#include "vorlen/model/llama/activation_tuple.h"
#include "vorlen/model/llama/config/limits.h"
#include "vorlen/model/llama/config/supported.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/model/llama/tensors.h"
#include "vorlen/pipe/partition.h"

namespace vorlen::model::llama {

namespace ps = core::parallel_state;

namespace {

// An empty s can only mean the first element, since to_string never returns an empty string;
// {0,3,6} gives "0,3,6".
std::string join(const std::vector<int64_t>& v) {
  std::string s;
  for (auto x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

// A string setting that must take one of `allowed`.
void check_choice(const char* name, const std::string& value, const std::vector<const char*>& allowed) {
  // The list for the error grows during the search and is dropped on a match. Three choices read
  // 'cpu', 'cuda' or 'npu': the last one is joined with "or", the ones before it with commas.
  std::string list;
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (value == allowed[i]) return;
    list += str_cat(i == 0 ? "" : (i + 1 == allowed.size() ? " or " : ", "), "'", allowed[i], "'");
  }
  throw ValueError(str_cat("`", name, "` must be ", list, ", got '", value, "'"));
}

}  // namespace

void ModelLayout::validate(const LlamaConfig& c, int world, int64_t micro_batches) const {
  // This has to come first: tp_ and pp_ are divisors further down, and a zero there would be a
  // division by zero. The int settings are widened to int64_t so that the pairs share one type and
  // fit in one initializer list.
  for (const auto& [name, value] :
       {std::pair{"tp", int64_t{tp_}}, std::pair{"pp", int64_t{pp_}},
        std::pair{"virtual_stages", int64_t{virtual_stages_}}, std::pair{"seq_len", seq_len_},
        std::pair{"micro_batch", micro_batch_}, std::pair{"recompute_grad_step", recompute_grad_step_}})
    if (value < 1) throw ValueError(str_cat("`", name, "` must be at least 1, got ", value));
  if (recompute_interval_ < 0)
    throw ValueError(str_cat("`recompute_interval` must not be negative, got ", recompute_interval_));
  check_choice("layout", layout_, {"fused", "per-layer"});
  check_choice("attention_form", attention_form_, {"cpu", "cuda", "npu"});
  check_choice("dtype", dtype_, {"float32", "bfloat16"});
  check_choice("precision", precision_, {"fp32", "bf16"});
  check_choice("grad_reduce_dtype", grad_reduce_dtype_, {"float32", "bfloat16"});
  if (precision_ == "bf16" && dtype_ != "float32")
    throw ValueError(
        str_cat("`precision` bf16 keeps float32 parameters and computes in bfloat16; it does not take `dtype` ", dtype_,
                " (`dtype` bfloat16 alone trains pure bfloat16)"));
  if (fused() && !split_dlayer_)
    throw ValueError("`split_dlayer` false needs `layout` per-layer (the fused layout always splits decoder layers)");
  const int V = virtual_stages_;
  if (V > 1 && pp_ < 2)
    throw ValueError(str_cat("`virtual_stages` ", V, " needs at least two pipeline stages (`pp` is ", pp_, ")"));
  // With pp 4, 8 micro-batches pass and 6 do not. build_model leaves micro_batches at 0, so a
  // caller that knows its accumulation count has to pass it to validate itself.
  if (V > 1 && micro_batches > 0 && micro_batches % pp_ != 0)
    throw ValueError(str_cat("`virtual_stages` ", V,
                             " runs the interleaved schedule, which needs the number of micro-batches (`grad_accum` ",
                             micro_batches, ") to be a multiple of `pp` (", pp_, ")"));
  // The quotient is the data-parallel size that dp() returns: 8 processes with tp 2 and pp 2 leave
  // 2, while 6 processes are refused.
  if (world < 1 || world % (tp_ * pp_) != 0)
    throw ValueError(str_cat("tensor-parallel size ", tp_, " x pipeline-parallel size ", pp_, " = ", tp_ * pp_,
                             " does not divide the number of processes (", world, ")"));
  // The model's fields are named with the file they come from, when the config has one.
  const std::string of_model = c.source().empty() ? "the model's " : c.source() + ": ";
  // Sizes within their ceilings bound every product below (a config read through
  // read_checked_config has passed this already).
  try {
    check_limits(c);
  } catch (const ValueError& e) {
    throw ValueError(of_model + e.what());
  }
  const int64_t H = c.hidden_size(), NH = c.num_attention_heads(), NKV = c.num_key_value_heads();
  struct Check {
    const char* what;
    int64_t value;
    int64_t by;
  };
  // Each entry demands that value be a multiple of by, and the first failure is the one reported.
  // With 32 heads, 8 key/value heads and tp 4 the head checks pass; with tp 16, 32 still divides
  // but 8 does not, so num_key_value_heads is named.
  std::vector<Check> checks = {Check{"num_attention_heads", NH, NKV}, Check{"num_attention_heads", NH, tp_},
                               Check{"num_key_value_heads", NKV, tp_},
                               Check{"intermediate_size", c.intermediate_size(), tp_},
                               Check{"vocab_size", c.vocab_size(), tp_}};
  // An explicit head_dim sets the head width itself; otherwise the heads share hidden_size.
  if (!c.has("head_dim")) checks.insert(checks.begin(), Check{"hidden_size", H, NH});
  for (const Check& k : checks) {
    // The test for by <= 0 stands before the modulo, so a head count of zero used as a divisor
    // ends in this error and not in a division by zero.
    if (k.by <= 0 || k.value % k.by != 0)
      throw ValueError(str_cat(of_model, k.what, " (", k.value, ") is not divisible by ", k.by,
                               k.by == tp_ ? " (the tensor-parallel size `tp`)" : ""));
  }
  const int64_t L = c.num_hidden_layers();
  if (L < 1) throw ValueError(str_cat(of_model, "num_hidden_layers must be at least 1, got ", L));
  const int64_t stages = static_cast<int64_t>(pp_) * V;
  // Embedding and head add two units to the decoder's. For 32 layers that makes 66 units when
  // layers are split into halves, and 34 when the per-layer layout keeps them whole.
  const int64_t units = fused() ? 2 * L + 2 : (split_dlayer_ ? 2 * L : L) + 2;
  // Without an explicit partition the cuts are computed later by stage_boundaries, so all that is
  // required here is one unit for each model stage.
  if (partition_.empty()) {
    if (units < stages)
      throw ValueError(
          str_cat(V > 1 ? str_cat("the model has ", units, " pipeline units, fewer than the ", stages,
                                  " model stages (pp ", pp_, " x virtual stages ", V, ")")
                        : str_cat("the model has ", units, " pipeline units, fewer than the ", pp_, " stages"),
                  "; ", c.source().empty() ? "the model has" : c.source() + " gives", " num_hidden_layers ", L));
    return;
  }
  const auto& b = partition_;
  // N stages need N + 1 boundaries, and strict increase gives each stage at least one unit. For 2
  // fused layers (6 units) on two stages, 0,3,6 passes; 0,6,6 ends at 6 but fails the increase
  // test because its second stage is empty.
  bool ok = static_cast<int64_t>(b.size()) == stages + 1 && b.front() == 0 && b.back() == units;
  for (size_t i = 1; ok && i < b.size(); ++i) ok = b[i] > b[i - 1];
  if (ok && fused()) ok = b.size() == 2 || (b[1] >= 1 && b[b.size() - 1] - b[b.size() - 2] >= 1);
  if (!ok)
    throw ValueError(str_cat("`partition` ", join(b), " does not fit the model: it needs ", stages + 1,
                             V > 1 ? str_cat(" (pp ", pp_, " x virtual stages ", V, " + 1)") : std::string(),
                             " increasing boundaries from 0 to ", units, " (", fused() ? "embedding, " : "",
                             split_layers() ? 2 * L : L, split_layers() ? " half-layers" : " decoder layers",
                             fused() ? ", head" : " plus embedding and head", ")"));
}

std::vector<std::string> ModelLayout::warnings(const LlamaConfig& c) const {
  std::vector<std::string> out;
  const int64_t positions = c.max_position_embeddings();
  // Positions count from 0, so a seq_len equal to the limit still stays inside it. The message is
  // returned, not thrown, because such a run is allowed.
  if (seq_len_ > positions)
    out.push_back(str_cat("`seq_len` ", seq_len_, " is beyond max_position_embeddings ", positions,
                          c.source().empty() ? std::string() : " of " + c.source(), ": positions past ", positions,
                          " were never trained, and the rotary embedding extrapolates to them as Hugging Face's does"));
  return out;
}

std::vector<int64_t> ModelLayout::stage_boundaries(const LlamaConfig& c) const {
  // An explicit partition is returned unchecked, so validate has to run first, as it does in
  // build_model.
  if (!partition_.empty()) return partition_;
  // Work per engine unit: embedding (a lookup), decoder halves (or whole layers) and the head,
  // each counted as its matrix-product weights plus, for attention, the causal score and value
  // products.
  auto parts = pipe::partition_balanced(unit_work(c, seq_len_, split_layers()), pp_ * virtual_stages_);
  return std::vector<int64_t>(parts.begin(), parts.end());
}

LlamaConfigPtr ModelLayout::model_config(const LlamaConfig& base) const {
  // The training fields go into a copy, so the caller's config stays as it was read and can serve
  // another layout.
  auto c = std::make_shared<LlamaConfig>(base);  // with its source, which messages name
  c->set("device", attention_form_);
  c->set("split_dlayer", split_dlayer_);
  c->set("checkpoint_interval", recompute_interval_);
  c->set("checkpoint_grad_step", recompute_grad_step_);
  // The fused stages' causal mask is square with side seq_len - 1 of the config.
  c->set("seq_len", seq_len_ + 1);
  // The fused layout receives its cuts through the config, as a list of boundaries. The per-layer
  // layout only gets a method name here; its cuts travel in the engine options that build_model
  // fills.
  if (fused()) {
    c->set("partition_method", stage_boundaries(base));
    c->set("one_layerspec", true);
  } else {
    c->set("partition_method", std::string("parameters"));
    c->set("one_layerspec", false);
  }
  return c;
}

ParallelConfigPtr ModelLayout::parallel_config() const {
  auto pc = std::make_shared<ParallelConfig>();
  pc->set("batch_size", micro_batch_);
  // A seq_len of 256 is stored as 257, the same shift as in model_config; the two must change
  // together.
  pc->set("seq_length", seq_len_ + 1);  // SLEN = seq_length - 1 = S
  pc->set("low_mem", low_mem_);
  pc->set("params_dtype", dtype_);
  pc->set("init_seed", seed_);
  return pc;
}

nlohmann::json ModelLayout::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  // The key is the second name passed by for_each_setting, not the one used in errors:
  // recompute_interval is written as "activation_checkpoint_interval".
  for_each_setting(*this, [&](const char*, const char* name, const auto& value) { j[name] = value; });
  return j;
}

ModelLayout ModelLayout::from_json(const nlohmann::json& j) {
  if (!j.is_object()) throw ValueError(str_cat("model layout settings must be a JSON object, got ", j.dump()));
  ModelLayout layout;
  for_each_setting(layout, [&](const char*, const char* name, auto& value) {
    using T = std::decay_t<decltype(value)>;
    if (!j.contains(name)) return;
    const auto& v = j[name];
    bool ok;
    // The order of the branches matters. bool also counts as an unsigned type, so it must be
    // tested first, and the unsigned test must precede the general integral one, which would let a
    // negative seed through. The last branch takes the partition vector.
    if constexpr (std::is_same_v<T, bool>)
      ok = v.is_boolean();
    else if constexpr (std::is_unsigned_v<T>)
      ok = v.is_number_unsigned();
    else if constexpr (std::is_integral_v<T>)
      ok = v.is_number_integer();
    else if constexpr (std::is_same_v<T, std::string>)
      ok = v.is_string();
    else
      ok = v.is_array() && std::all_of(v.begin(), v.end(), [](const auto& x) { return x.is_number_integer(); });
    if (ok) {
      try {
        // Integers must also fit the field.
        const T x = v.template get<T>();
        // get narrows without complaint, so the result is compared with the input. A tp of
        // 4294967297 would become 1 in a 32-bit int; 1 differs from the original, and the value is
        // refused.
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) ok = nlohmann::json(x) == v;
        if (ok) value = x;
      } catch (const nlohmann::json::exception&) {
        // A conversion the library rejects ends in the same message as a wrong type, so the caller
        // sees only ValueError.
        ok = false;
      }
    }
    if (!ok) throw ValueError(str_cat("model layout setting \"", name, "\" has an unexpected value ", v.dump()));
  });
  return layout;
}

LlamaConfig load_model_config(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code overloads return false instead of throwing, so a path that cannot be examined
  // is reported like a missing one.
  if (!fs::is_directory(dir, ec)) throw NotFoundError<ValueError>(str_cat("`model` ", dir, ": no such directory"));
  const std::string path = (fs::path(dir) / "config.json").string();
  if (!fs::exists(path, ec))
    throw NotFoundError<ValueError>(
        str_cat("`model` ", dir, ": no config.json there (not a Hugging Face checkpoint directory)"));
  // A directory written by save_pretrained holds per-rank shards under Hugging Face names,
  // which loading does not take (a cache holds engine names): say what to do.
  bool hf_weights = false;
  std::string shard;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "model.safetensors" || name == "model.safetensors.index.json" || name == "pytorch_model.bin" ||
        name == "pytorch_model.bin.index.json")
      hf_weights = true;
    // Any one matching shard will do, as only its key names are examined below; directory order is
    // unspecified, so which one is kept may vary.
    if (name.rfind("tensor-", 0) == 0 && name.find("-pipeline-") != std::string::npos) shard = entry.path().string();
  }
  if (!hf_weights && !shard.empty()) {
    bool saved = false;
    try {
      // A single key with a Hugging Face prefix marks the shard as saved by training. Cache shards
      // carry engine names and pass on to the normal loading route.
      for (const auto& key : io::SafetensorsFile(shard).keys())
        saved = saved || key.rfind("model.", 0) == 0 || key.rfind("lm_head.", 0) == 0;
    } catch (const std::exception&) {
      // Not readable as a saved shard: the loading routes report what they find.
    }
    if (saved)
      throw ValueError(str_cat("`model` ", dir, ": holds per-rank shards saved by training; run `vorlen merge --in ",
                               dir, " --out MERGED` and use MERGED"));
  }
  // A directory with a config but no weights gets this far. The lack shows only in
  // from_pretrained, which may still find the weights in the cache directory.
  return read_checked_config(path);
}

std::shared_ptr<LlamaForCausalLMPipe> build_model(const ModelLayout& layout, const LlamaConfig& base) {
  // Settings that do not fit are refused before the compute dtype or the process groups are
  // touched.
  layout.validate(base, ps::get_world_size());
  core::precision::set_compute_dtype(core::precision::parse_precision(layout.precision()));
  // The sizes are asked for only once groups exist. Existing groups of the same tp and pp are
  // kept, so building a second model at that layout does not set them up again.
  if (!ps::model_parallel_is_initialized() || ps::get_tensor_model_parallel_world_size() != layout.tp() ||
      ps::get_pipeline_model_parallel_world_size() != layout.pp())
    ps::initialize_model_parallel(layout.tp(), layout.pp());
  // Seeding must come before the construction below, which draws the initial weights.
  core::tensor_parallel::manual_seed(layout.seed());
  pipe::PipelineModuleOptions engine;
  engine.num_stages(layout.pp());
  engine.virtual_stages(layout.virtual_stages());
  if (!layout.fused()) {
    const auto parts = layout.stage_boundaries(base);
    engine.partition(std::vector<int>(parts.begin(), parts.end()));
  }
  return core::with_operation(str_cat("building the model (tp ", layout.tp(), " x pp ", layout.pp(), ")"), [&] {
    return std::make_shared<LlamaForCausalLMPipe>(layout.model_config(base), layout.parallel_config(), engine);
  });
}

std::shared_ptr<LlamaForCausalLMPipe> build_pretrained(const ModelLayout& layout, const std::string& model_dir,
                                                       const std::string& cache_dir) {
  // load_model_config is evaluated as an argument, so a bad directory fails before build_model
  // sets up any process groups.
  auto model = build_model(layout, load_model_config(model_dir));
  core::with_operation(str_cat("loading ", model_dir), [&] { model->from_pretrained(model_dir, cache_dir); });
  return model;
}

std::vector<at::Tensor> stage_inputs(const ModelLayout& layout, const at::Tensor& ids, const at::Tensor& targets,
                                     const at::Tensor& positions) {
  StageTuple t{ids, targets, {}};
  if (positions.defined()) {
    // The positions are checked against the batch and length of ids before they enter the tuple.
    // Without them the field stays undefined and pack returns two elements.
    kernels::check_positions(positions, ids.size(0), ids.size(1), "stage_inputs");
    t.positions = positions;
  }
  // The marker column holds the length S and goes in front, so labels end up one column wider than
  // ids: for ids of shape [2, 4], targets [2, 4] become [2, 5] with 4 in column 0.
  if (layout.fused()) t.labels = at::cat({at::full({ids.size(0), 1}, ids.size(1), at::kLong), targets}, 1);
  return t.pack();
}

}  // namespace vorlen::model::llama
