#include "tools/job.h"
#include "tools/launcher.h"

#include <torch/torch.h>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <limits>

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/precision.h"
#include "vorlen/core/tensor_parallel/layers.h"
#include "vorlen/io/paths.h"
#include "vorlen/io/safetensors.h"
#include "vorlen/model/llama/checkpoint/model_file.h"
#include "vorlen/model/llama/config/supported.h"
#include "vorlen/model/llama/tensors.h"
#include "vorlen/pipe/module.h"

namespace vorlen::tools {

namespace ps = core::parallel_state;
using model::llama::LlamaConfig;

const char* const kDataHelp =
    "token ids: a .npy 1-D array of any integer dtype, a *.txt file (read as bytes), or raw tokens with "
    "--data-format";

std::vector<std::pair<std::string, std::string>> data_format_choices() {
  return {{"auto", ".npy by its header, *.txt as bytes; other files need a format"},
          {"u16", "raw little-endian 16-bit token ids"},
          {"u32", "raw little-endian 32-bit token ids"},
          {"bytes", "every byte a token (byte-level models)"}};
}

void declare_layout_options(OptionTable<JobSpec>& t) {
  t.value("layout", &JobSpec::layout, "fused|per-layer", "how the model is cut into pipeline stages")
      .choices({{"fused", "one fused stage module per pipeline rank"},
                {"per-layer", "one engine layer per block, cut into stages by the engine"}});
  t.value("partition", &JobSpec::partition, "b0,b1,...",
          "stage boundaries, pp + 1 of them (pp x V + 1 with --virtual-stages V), in units (fused: embedding, "
          "half-layers, head; "
          "per-layer: engine layers)")
      .min(0)
      .max(std::numeric_limits<int>::max())
      .default_text("balanced by work");
  t.off("no-split-dlayer", &JobSpec::split_dlayer,
        "per-layer layout: whole decoder layers instead of attention and MLP halves");
}

const OptionTable<JobSpec>& job_options() {
  static const OptionTable<JobSpec> table = [] {
    const std::string placement =
        torch::cuda::is_available()
            ? "this build has CUDA: tensors live on the GPU and every form runs LibTorch's composite device ops"
            : "this build has no CUDA: tensors live on the CPU and every form runs our fused CPU kernels";
    OptionTable<JobSpec> t;
    t.section("model and parallelism");
    // Every integer has a ceiling well past any real job (a job has at most kMaxProcesses
    // processes) and well short of what products of them can overflow.
    t.value("tp", &JobSpec::tp, "N", "tensor-parallel size").min(1).max(kMaxProcesses);
    t.value("pp", &JobSpec::pp, "N", "pipeline-parallel size (stages)").min(1).max(kMaxProcesses);
    t.value("virtual-stages", &JobSpec::virtual_stages, "V",
            "model chunks per pipeline rank: the model is cut into pp x V stages and rank r holds stages r, "
            "r + pp, ...; more than 1 runs the interleaved 1F1B schedule (smaller bubble, more transfers) and "
            "needs pp >= 2 and a number of micro-batches that is a multiple of pp")
        .min(1)
        .max(kMaxProcesses);
    declare_layout_options(t);
    t.value("seq-len", &JobSpec::seq_len, "S", "tokens per sample").min(1).max(int64_t(1) << 24);
    t.value("micro-batch", &JobSpec::micro_batch, "B", "samples per micro-batch").min(1).max(int64_t(1) << 24);
    t.value("activation-checkpoint-interval", &JobSpec::activation_checkpoint_interval, "N",
            "recompute activations in backward, in chunks of N layers (fused layout: half-layers) to save "
            "memory; 0 = off")
        .min(0)
        .max(1 << 24)
        .alias("checkpoint-interval");
    t.value("checkpoint-grad-step", &JobSpec::checkpoint_grad_step, "G",
            "fused layout: of every G consecutive chunks the last keeps its activations instead of being "
            "recomputed, so 1 recomputes none; use 2 or more with --activation-checkpoint-interval")
        .min(1)
        .max(1 << 24);
    t.on("low-mem", &JobSpec::low_mem,
         "only the first rank of each tensor group reads the micro-batch and broadcasts it");
    t.value("device", &JobSpec::device, "cpu|cuda|npu",
            "the attention kernel form the model is built with; where tensors live does not depend on it (" +
                placement + ")")
        .choices({{"cpu", "fused attention with a boolean mask tensor and the rotary multiply"},
                  {"cuda", "packed key/value flash attention with a boolean causal flag and [S, D/2] rotary tables"},
                  {"npu", "the same form as cpu"}});
    t.value("dtype", &JobSpec::dtype, "float32|bfloat16", "parameter type")
        .choices({{"float32", ""}, {"bfloat16", "pure bfloat16: parameters and optimiser moments too"}});
    t.value("precision", &JobSpec::precision, "fp32|bf16", "the dtype forward and backward compute in")
        .choices({{"fp32", "everything in the parameters' dtype"},
                  {"bf16",
                   "mixed: float32 parameters, gradients and AdamW moments; matrix products, attention and "
                   "activations (also between pipeline stages) in bfloat16; norm statistics, softmax and the "
                   "loss in float32"}});
    t.value("grad-reduce-dtype", &JobSpec::grad_reduce_dtype, "float32|bfloat16",
            "dtype of the data-parallel gradient all-reduce (the sums come back into float32 gradients)")
        .choices({{"float32", ""}, {"bfloat16", "half the bytes, bfloat16 rounding of each replica's gradient"}});
    t.value("seed", &JobSpec::seed, "N", "random seed (initial weights before loading, data order with --shuffle)");
    return t;
  }();
  return table;
}

int64_t count_model_parameters(const LlamaConfig& c) { return model::llama::model_parameters(c); }

namespace {

// Work per engine unit, for balancing the stages: embedding (a lookup: no matrix products),
// decoder halves (or whole layers) and the head, each counted as its matrix-product weights plus,
// for attention, the causal score and value products (S x H per token).
std::vector<int64_t> unit_weights(const JobSpec& spec, const LlamaConfig& c) {
  return model::llama::unit_work(c, spec.seq_len, spec.layout == "fused" || spec.split_dlayer);
}

// Stage boundaries: the given ones, or the units balanced by work.
std::vector<int64_t> stage_boundaries(const JobSpec& spec, const LlamaConfig& c) {
  if (!spec.partition.empty()) return spec.partition;
  auto parts = pipe::partition_balanced(unit_weights(spec, c), spec.pp * spec.virtual_stages);
  return std::vector<int64_t>(parts.begin(), parts.end());
}

std::string join(const std::vector<int64_t>& v) {
  std::string s;
  for (auto x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

}  // namespace

void validate_job(const JobSpec& s, const LlamaConfig& c, int world, int64_t micro_batches) {
  if (s.precision == "bf16" && s.dtype != "float32")
    throw UsageError(
        str_cat("--precision bf16 keeps float32 parameters and computes in bfloat16; it does not take "
                "--dtype ",
                s.dtype, " (--dtype bfloat16 alone trains pure bfloat16)"));
  if (s.layout == "fused" && !s.split_dlayer)
    throw UsageError("--no-split-dlayer needs --layout per-layer (the fused layout always splits decoder layers)");
  const int V = s.virtual_stages;
  if (V > 1 && s.pp < 2)
    throw UsageError(str_cat("--virtual-stages ", V, " needs at least two pipeline stages (--pp is ", s.pp, ")"));
  if (V > 1 && micro_batches > 0 && micro_batches % s.pp != 0)
    throw UsageError(str_cat("--virtual-stages ", V,
                             " runs the interleaved schedule, which needs the number of "
                             "micro-batches (--grad-accum ",
                             micro_batches, ") to be a multiple of --pp (", s.pp, ")"));
  if (world % (s.tp * s.pp) != 0)
    throw UsageError(str_cat("tensor-parallel size ", s.tp, " x pipeline-parallel size ", s.pp, " = ", s.tp * s.pp,
                             " does not divide the number of processes (", world, ")"));
  const int64_t H = c.hidden_size(), NH = c.num_attention_heads(), NKV = c.num_key_value_heads();
  struct Check {
    const char* what;
    int64_t value;
    int64_t by;
  };
  std::vector<Check> checks = {Check{"num_attention_heads", NH, NKV}, Check{"num_attention_heads", NH, s.tp},
                               Check{"num_key_value_heads", NKV, s.tp},
                               Check{"intermediate_size", c.intermediate_size(), s.tp},
                               Check{"vocab_size", c.vocab_size(), s.tp}};
  // An explicit head_dim sets the head width itself; otherwise the heads share hidden_size.
  if (!c.has("head_dim")) checks.insert(checks.begin(), Check{"hidden_size", H, NH});
  for (const Check& k : checks) {
    if (k.by <= 0 || k.value % k.by != 0)
      throw UsageError(str_cat("the model's ", k.what, " (", k.value, ") is not divisible by ", k.by,
                               k.by == s.tp ? " (the tensor-parallel size)" : ""));
  }
  const int64_t L = c.num_hidden_layers();
  if (L < 1) throw UsageError("the model has no decoder layers");
  const int64_t stages = static_cast<int64_t>(s.pp) * V;
  if (s.partition.empty()) {
    const int64_t units = s.layout == "fused" ? 2 * L + 2 : (s.split_dlayer ? 2 * L : L) + 2;
    if (units < stages)
      throw UsageError(V > 1 ? str_cat("the model has ", units, " pipeline units, fewer than the ", stages,
                                       " model stages (pp ", s.pp, " x virtual stages ", V, ")")
                             : str_cat("the model has ", units, " pipeline units, fewer than the ", s.pp, " stages"));
    return;
  }
  const auto& b = s.partition;
  const int64_t last = s.layout == "fused" ? 2 * L + 2 : (s.split_dlayer ? 2 * L : L) + 2;
  bool ok = static_cast<int64_t>(b.size()) == stages + 1 && b.front() == 0 && b.back() == last;
  for (size_t i = 1; ok && i < b.size(); ++i) ok = b[i] > b[i - 1];
  if (ok && s.layout == "fused") ok = b.size() == 2 || (b[1] >= 1 && b[b.size() - 1] - b[b.size() - 2] >= 1);
  if (!ok)
    throw UsageError(str_cat("--partition ", join(b), " does not fit the model: it needs ", stages + 1,
                             V > 1 ? str_cat(" (pp ", s.pp, " x virtual stages ", V, " + 1)") : std::string(),
                             " increasing boundaries from 0 to ", last, " (", s.layout == "fused" ? "embedding, " : "",
                             s.layout == "fused" || s.split_dlayer ? 2 * L : L,
                             s.layout == "fused" || s.split_dlayer ? " half-layers" : " decoder layers",
                             s.layout == "fused" ? ", head" : " plus embedding and head", ")"));
}

LlamaConfig load_model_config(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw ValueError(str_cat("--model ", dir, ": no such directory"));
  const std::string path = (fs::path(dir) / "config.json").string();
  if (!fs::exists(path, ec))
    throw ValueError(str_cat("--model ", dir, ": no config.json there (not a Hugging Face checkpoint directory)"));
  // A directory written by `vorlen train --save` holds per-rank shards under Hugging Face
  // names, which loading does not take (a cache holds engine names): say what to do.
  bool hf_weights = false;
  std::string shard;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "model.safetensors" || name == "model.safetensors.index.json" || name == "pytorch_model.bin" ||
        name == "pytorch_model.bin.index.json")
      hf_weights = true;
    if (name.rfind("tensor-", 0) == 0 && name.find("-pipeline-") != std::string::npos) shard = entry.path().string();
  }
  if (!hf_weights && !shard.empty()) {
    bool saved = false;
    try {
      for (const auto& key : io::SafetensorsFile(shard).keys())
        saved = saved || key.rfind("model.", 0) == 0 || key.rfind("lm_head.", 0) == 0;
    } catch (const std::exception&) {
    }
    if (saved)
      throw ValueError(str_cat("--model ", dir, ": holds per-rank shards saved by training; run `vorlen merge --in ",
                               dir, " --out MERGED` and use MERGED"));
  }
  LlamaConfig c = LlamaConfig::from_json_file(path);
  std::vector<const char*> sizes = {"hidden_size", "intermediate_size", "num_hidden_layers", "num_attention_heads",
                                    "vocab_size"};
  if (c.has("num_key_value_heads")) sizes.push_back("num_key_value_heads");
  for (const char* key : sizes) {
    if (!c.has(key)) throw ValueError(str_cat(path, ": missing required field \"", key, "\""));
    const auto& v = c.json()[key];
    if (!v.is_number_integer() || v.get<int64_t>() <= 0)
      throw ValueError(str_cat(path, ": field \"", key, "\" must be a positive integer, got ", v.dump()));
  }
  model::llama::check_supported(c, path);
  return c;
}

void check_output_path(const std::string& flag, const std::string& path, bool directory) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p = fs::absolute(path, ec);
  if (fs::exists(p, ec)) {
    if (directory && !fs::is_directory(p, ec))
      throw UsageError(str_cat("--", flag, " ", path, " exists and is not a directory"));
    if (!directory && fs::is_directory(p, ec)) throw UsageError(str_cat("--", flag, " ", path, " is a directory"));
    if (::access(p.c_str(), W_OK) != 0) throw UsageError(str_cat("--", flag, " ", path, " is not writable"));
    return;
  }
  fs::path ancestor = p.parent_path();
  while (!ancestor.empty() && !fs::exists(ancestor, ec) && ancestor != ancestor.parent_path())
    ancestor = ancestor.parent_path();
  if (!fs::is_directory(ancestor, ec))
    throw UsageError(str_cat("--", flag, " ", path, " cannot be created: ", ancestor.string(), " is not a directory"));
  if (!directory && ancestor != p.parent_path())
    throw UsageError(str_cat("--", flag, " ", path, " cannot be created: no directory ", p.parent_path().string()));
  if (::access(ancestor.c_str(), W_OK) != 0)
    throw UsageError(str_cat("--", flag, " ", path, " cannot be created: ", ancestor.string(), " is not writable"));
}

void check_not_input(const std::string& flag, const std::string& path, const std::vector<InputPath>& inputs) {
  if (path.empty()) return;
  const std::string out = io::resolve_path(path);
  for (const auto& in : inputs) {
    if (in.path.empty()) continue;
    const std::string src = io::resolve_path(in.path);
    if (in.directory ? io::path_within(out, src) : out == src)
      throw UsageError(str_cat("--", flag, " ", path, out == src ? " is" : " lies in", " the input --", in.flag, " ",
                               in.path, ": an output never overwrites an input; choose another path"));
  }
}

void check_save_dir(const std::string& path, int tp, int pp) {
  namespace fs = std::filesystem;
  check_output_path("save", path, true);
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return;
  for (const auto& e : fs::directory_iterator(path, ec)) {
    const std::string name = e.path().filename().string();
    const auto file = model::llama::parse_model_file(name);
    if (file && (file->tp_size != tp || file->pp_size != pp))
      throw UsageError(str_cat("--save ", path, " already holds ", name, " from a run at tp ", file->tp_size, " x pp ",
                               file->pp_size, " (this run is tp ", tp, " x pp ", pp, "); remove it or save elsewhere"));
  }
}

model::llama::LlamaConfigPtr job_config(const JobSpec& s, const LlamaConfig& base) {
  auto c = std::make_shared<LlamaConfig>(base.json());
  c->set("device", s.device);
  c->set("split_dlayer", s.split_dlayer);
  c->set("checkpoint_interval", s.activation_checkpoint_interval);
  c->set("checkpoint_grad_step", s.checkpoint_grad_step);
  c->set("seq_len", s.seq_len + 1);
  if (s.layout == "fused") {
    c->set("partition_method", stage_boundaries(s, base));
    c->set("one_layerspec", true);
  } else {
    c->set("partition_method", std::string("parameters"));
    c->set("one_layerspec", false);
  }
  return c;
}

model::llama::ParallelConfigPtr job_parallel_config(const JobSpec& s) {
  auto pc = std::make_shared<model::llama::ParallelConfig>();
  pc->set("batch_size", s.micro_batch);
  pc->set("seq_length", s.seq_len + 1);
  pc->set("low_mem", s.low_mem);
  pc->set("params_dtype", s.dtype);
  pc->set("init_seed", s.seed);
  return pc;
}

std::shared_ptr<model::llama::LlamaForCausalLMPipe> build_model(const JobSpec& s, const LlamaConfig& base) {
  validate_job(s, base, ps::get_world_size());
  core::precision::set_compute_dtype(core::precision::parse_precision(s.precision));
  ps::initialize_model_parallel(s.tp, s.pp);
  core::tensor_parallel::manual_seed(s.seed);
  auto config = job_config(s, base);
  auto pc = job_parallel_config(s);
  pipe::PipelineModuleOptions engine;
  engine.num_stages(s.pp);
  engine.virtual_stages(s.virtual_stages);
  if (s.layout == "per-layer") {
    const auto parts = stage_boundaries(s, base);
    engine.partition(std::vector<int>(parts.begin(), parts.end()));
  }
  return std::make_shared<model::llama::LlamaForCausalLMPipe>(config, pc, engine);
}

std::vector<at::Tensor> stage_inputs(const JobSpec& s, const at::Tensor& ids, const at::Tensor& targets) {
  if (s.layout == "per-layer") return {ids, targets};
  at::Tensor marker = at::full({ids.size(0), 1}, ids.size(1), at::kLong);
  return {ids, at::cat({marker, targets}, 1)};
}

void say0(const std::string& line) {
  if (ps::get_rank() == 0) std::cout << line << std::endl;
}

}  // namespace vorlen::tools
