/*
 * Connects the subcommands to the library: it declares the options that fill a ModelLayout, then
 * checks the layout, the paths and the adapter a command was given. A command parses with the
 * table for its use and passes the resulting layout to validate_job, check_memory and warn_layout.
 * Problems the library reports as ValueError or FormatError leave here as UsageError, worded in
 * terms of flags. The path checks look at the file system without changing it, so they describe
 * its state at the time of the call. Output from say0 and warn_layout depends on the rank
 * parallel_state reports at that moment.
 */
#include "tools/job.h"
#include "tools/launcher.h"

#include <torch/torch.h>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <limits>

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/rank_env.h"
#include "vorlen/io/paths.h"
#include "vorlen/model/llama/hf_io/model_file.h"
#include "vorlen/model/llama/memory_estimate.h"
#include "vorlen/train/config.h"

namespace vorlen::tools {

namespace ps = core::parallel_state;
using model::llama::LlamaConfig;

// A const at namespace scope has internal linkage by default. The extern declaration in job.h,
// included above, is what lets other source files link to this string.
const char* const kDataHelp =
    "token ids: a .npy 1-D array of any integer dtype, a *.txt file (read as bytes), or raw tokens with "
    "--data-format";

std::vector<std::pair<std::string, std::string>> attention_form_choices() {
  return {{"cpu", "the fused-attention form of the NPU operator: a boolean mask tensor and the rotary multiply"},
          {"cuda", "the packed key/value flash-attention form: a boolean causal flag and [S, D/2] rotary tables"},
          {"npu", "the same form as cpu"}};
}

// Forwards the training library's own list, so the choices shown by the commands follow whatever
// that list contains.
std::vector<std::pair<std::string, std::string>> data_format_choices() { return train::token_format_choices(); }

// Adds to a table the caller already has, so a command can offer these three options without the
// rest of the layout options. virtual_stages changes the help text of --partition and nothing
// else.
void declare_layout_options(OptionTable<ModelLayout>& t, bool virtual_stages) {
  t.value("layout", &ModelLayout::layout_, "fused|per-layer", "how the model is cut into pipeline stages")
      .choices({{"fused", "one fused stage module per pipeline rank"},
                {"per-layer", "one engine layer per block, cut into stages by the engine"}});
  // With pp 4 the list needs 5 boundaries, and with 2 virtual stages as well it needs 4 x 2 + 1 =
  // 9. That count depends on other flags, so this entry can only describe it in the help and bound
  // the values.
  t.value("partition", &ModelLayout::partition_, "b0,b1,...",
          std::string("stage boundaries, pp + 1 of them") +
              (virtual_stages ? " (pp x V + 1 with --virtual-stages V)" : "") +
              ", in units (fused: embedding, half-layers, head; per-layer: engine layers)")
      .min(0)
      .max(std::numeric_limits<int>::max())
      .default_text("balanced by work");
  t.off("no-split-dlayer", &ModelLayout::split_dlayer_,
        "per-layer layout: whole decoder layers instead of attention and MLP halves");
}

namespace {

// Builds the table for one use. Options are added in the order the help should show them, and
// those that need a backward pass are left out for evaluation, which keeps ModelLayout's defaults
// for them.
OptionTable<ModelLayout> make_layout_options(LayoutUse use) {
  // True for the benchmark as well as for training; the two tables differ just in the help of
  // --seed.
  const bool training = use != LayoutUse::kEvaluation;
  const std::string placement =
      torch::cuda::is_available()
          ? "this build has CUDA: tensors live on the GPU and every form runs LibTorch's composite device ops"
          : "this build has no CUDA: tensors live on the CPU and every form runs our fused CPU kernels";
  OptionTable<ModelLayout> t;
  t.section("model and parallelism");
  // Every integer has a ceiling well past any real job (a job has at most kMaxProcesses
  // processes) and well short of what products of them can overflow.
  t.value("tp", &ModelLayout::tp_, "N", "tensor-parallel size").min(1).max(kMaxProcesses);
  t.value("pp", &ModelLayout::pp_, "N", "pipeline-parallel size (stages)").min(1).max(kMaxProcesses);
  t.value("virtual-stages", &ModelLayout::virtual_stages_, "V",
          "model chunks per pipeline rank: the model is cut into pp x V stages and rank r holds stages r, "
          "r + pp, ...; more than 1 runs the interleaved 1F1B schedule (smaller bubble, more transfers) and "
          "needs pp >= 2 and a number of micro-batches that is a multiple of pp")
      .min(1)
      .max(kMaxProcesses);
  declare_layout_options(t);
  // Both ceilings are 2^24 = 16777216, so seq-len times micro-batch is at most 2^48, which leaves
  // ample room in an int64_t for further factors.
  t.value("seq-len", &ModelLayout::seq_len_, "S", "tokens per sample").min(1).max(int64_t(1) << 24);
  t.value("micro-batch", &ModelLayout::micro_batch_, "B", "samples per micro-batch").min(1).max(int64_t(1) << 24);
  if (training) {
    t.value("recompute-interval", &ModelLayout::recompute_interval_, "N",
            "activation recomputation: keep only the inputs of chunks of N layers (fused layout: half-layers) and "
            "recompute their activations in backward, to save memory; 0 = off")
        .min(0)
        .max(1 << 24)
        .alias("activation-checkpoint-interval")
        .alias("checkpoint-interval");
    // With G = 4, three chunks in four are recomputed and the fourth is kept. With G = 1 each
    // chunk is the last of its own group, which is why nothing is recomputed.
    t.value("recompute-grad-step", &ModelLayout::recompute_grad_step_, "G",
            "fused layout: of every G consecutive chunks the last keeps its activations instead of being "
            "recomputed, so 1 recomputes none; use 2 or more with --recompute-interval")
        .min(1)
        .max(1 << 24)
        .alias("checkpoint-grad-step");
  }
  t.on("low-mem", &ModelLayout::low_mem_,
       "only the first rank of each tensor group reads the micro-batch and broadcasts it");
  t.value("attention-form", &ModelLayout::attention_form_, "cpu|cuda|npu",
          "the attention call form the model is built with (the config's device); where tensors live does not "
          "depend on it (" +
              placement + ")")
      .choices(attention_form_choices())
      .alias("device");
  t.value("dtype", &ModelLayout::dtype_, "float32|bfloat16", "parameter type")
      .choices(
          {{"float32", ""},
           {"bfloat16", training ? "pure bfloat16: parameters and optimiser moments too" : "bfloat16 parameters"}});
  t.value("precision", &ModelLayout::precision_, "fp32|bf16", "the dtype forward and backward compute in")
      .choices({{"fp32", "everything in the parameters' dtype"},
                {"bf16",
                 "mixed: float32 parameters, gradients and AdamW moments; matrix products, attention and "
                 "activations (also between pipeline stages) in bfloat16; norm statistics, softmax and the "
                 "loss in float32"}});
  // Evaluation stops here, so an option declared below this point is not offered to it. Options
  // meant for all three uses belong above.
  if (!training) return t;
  t.value("grad-reduce-dtype", &ModelLayout::grad_reduce_dtype_, "float32|bfloat16",
          "dtype of the data-parallel gradient all-reduce (the sums come back into float32 gradients)")
      .choices({{"float32", ""}, {"bfloat16", "half the bytes, bfloat16 rounding of each replica's gradient"}});
  t.value("seed", &ModelLayout::seed_, "N",
          use == LayoutUse::kTraining ? "random seed (initial weights before loading, data order with --shuffle)"
                                      : "random seed of the initial weights");
  return t;
}

}  // namespace

// All three tables are built on the first call, whichever use is asked for, and live until the
// process ends, so callers may keep the reference.
const OptionTable<ModelLayout>& layout_options(LayoutUse use) {
  static const OptionTable<ModelLayout> training = make_layout_options(LayoutUse::kTraining);
  static const OptionTable<ModelLayout> benchmark = make_layout_options(LayoutUse::kBenchmark);
  static const OptionTable<ModelLayout> evaluation = make_layout_options(LayoutUse::kEvaluation);
  switch (use) {
    case LayoutUse::kBenchmark:
      return benchmark;
    case LayoutUse::kEvaluation:
      return evaluation;
    // Covers kTraining and also any use added later without a case of its own, which would then
    // get the training options.
    default:
      return training;
  }
}

// Catches the ValueError itself instead of going through as_usage_error, because it may add advice
// on starting enough processes to the message.
void validate_job(const ModelLayout& layout, const LlamaConfig& config, int world, int64_t micro_batches) {
  try {
    layout.validate(config, world, micro_batches);
  } catch (const ValueError& e) {
    // The flag names are put in first, so the search below runs on the final wording. That search
    // depends on the phrase "number of processes" appearing in the library's message; if the
    // phrase changes there, the advice is no longer added.
    std::string message = with_flag_names(e.what());
    // A layout that needs more processes than the job has: how to give it them.
    const int64_t needed = int64_t{layout.tp()} * layout.pp();
    // For tp 2 x pp 4, needed is 8. A world of 1 gets the advice to start 8 processes, a world of
    // 12 (12 % 8 = 4) is told to use a multiple of 8, and a world of 16 keeps the library's
    // message as it is. Testing needed > 1 first also keeps a zero out of the modulo.
    if (needed > 1 && world % needed != 0 && message.find("number of processes") != std::string::npos)
      message += world == 1
                     ? str_cat(": start ", needed, " processes with --nproc ", needed,
                               ", or run under a launcher that sets RANK and WORLD_SIZE (torchrun, srun, mpirun)")
                     : str_cat(": give --nproc a multiple of ", needed);
    throw UsageError(message);
  }
}

void check_memory(const ModelLayout& layout, const LlamaConfig& config, int world, int64_t grad_accum, bool training,
                  bool adapters_only) {
  as_usage_error([&] {
    // Takes both the total and the local process count, since the ranks on one machine share its
    // memory: a job of 16 ranks over two machines may have only 8 here.
    model::llama::check_memory(layout, config, world, core::local_processes(world), grad_accum, training,
                               adapters_only);
  });
}

// An existing path is judged by its type and its write permission. For a new one the nearest
// existing ancestor is judged instead, because that is where the first new entry would be created.
void check_output_path(const std::string& flag, const std::string& path, bool directory) {
  namespace fs = std::filesystem;
  // The overloads that take an error code return false on failure instead of throwing, so a path
  // that cannot be examined ends in one of the UsageErrors below or counts as absent.
  std::error_code ec;
  // Made absolute so that a bare name such as "out" has a parent to test and the walk below can
  // climb as far as the root.
  const fs::path p = fs::absolute(path, ec);
  if (fs::exists(p, ec)) {
    if (directory && !fs::is_directory(p, ec))
      throw UsageError(str_cat("--", flag, " ", path, " exists and is not a directory"));
    if (!directory && fs::is_directory(p, ec)) throw UsageError(str_cat("--", flag, " ", path, " is a directory"));
    if (::access(p.c_str(), W_OK) != 0) throw UsageError(str_cat("--", flag, " ", path, " is not writable"));
    return;
  }
  fs::path ancestor = p.parent_path();
  // For /data/runs/a/b where only /data exists, this climbs from /data/runs/a through /data/runs
  // and stops at /data. The root is its own parent, so the last comparison ends the loop there.
  while (!ancestor.empty() && !fs::exists(ancestor, ec) && ancestor != ancestor.parent_path())
    ancestor = ancestor.parent_path();
  // Catches a path that runs through a file: for notes.txt/out the nearest existing ancestor is
  // notes.txt, which can hold nothing.
  if (!fs::is_directory(ancestor, ec))
    throw UsageError(str_cat("--", flag, " ", path, " cannot be created: ", ancestor.string(), " is not a directory"));
  // Missing levels are accepted for a directory but not for a file. In the example above,
  // /data/runs/a/b passes as a directory and is refused as a file, because its parent does not
  // exist.
  if (!directory && ancestor != p.parent_path())
    throw UsageError(str_cat("--", flag, " ", path, " cannot be created: no directory ", p.parent_path().string()));
  if (::access(ancestor.c_str(), W_OK) != 0)
    throw UsageError(str_cat("--", flag, " ", path, " cannot be created: ", ancestor.string(), " is not writable"));
}

void check_input_path(const std::string& flag, const std::string& path, bool directory) {
  namespace fs = std::filesystem;
  if (path.empty()) return;
  std::error_code ec;
  // status follows symbolic links, so a link is judged by its target. The one result serves all
  // the tests below, and what is not a directory counts as a file, including a pipe or a device.
  const fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) throw UsageError(str_cat("--", flag, " ", path, ": no such ", directory ? "directory" : "file"));
  if (directory && !fs::is_directory(st)) throw UsageError(str_cat("--", flag, " ", path, " is not a directory"));
  if (!directory && fs::is_directory(st)) throw UsageError(str_cat("--", flag, " ", path, " is a directory"));
}

void check_not_input(const std::string& flag, const std::string& path, const std::vector<InputPath>& inputs) {
  if (path.empty()) return;
  const std::string out = io::resolve_path(path);
  for (const auto& in : inputs) {
    if (in.path.empty()) continue;
    const std::string src = io::resolve_path(in.path);
    // With the directory "model" as input, model/out is refused as lying in it. With the file
    // data/a.npy as input, only that same file is refused and data/b.npy passes. Both sides are
    // resolved first, so a link to an input does not get past the comparison.
    if (in.directory ? io::path_within(out, src) : out == src)
      throw UsageError(str_cat("--", flag, " ", path, out == src ? " is" : " lies in", " the input --", in.flag, " ",
                               in.path, ": an output never overwrites an input; choose another path"));
  }
}

void check_save_dir(const std::string& path, int tp, int pp) {
  namespace fs = std::filesystem;
  check_output_path("save", path, true);
  std::error_code ec;
  // A directory that does not exist yet passed the check above and holds no earlier files, so
  // there is nothing to compare.
  if (!fs::is_directory(path, ec)) return;
  // Looks at the top level only. If the directory cannot be opened, the error code makes the
  // iterator equal to the end and the loop body does not run.
  for (const auto& e : fs::directory_iterator(path, ec)) {
    const std::string name = e.path().filename().string();
    const auto file = model::llama::parse_model_file(name);
    // Names that are not model files parse to nothing and are ignored. In a run at tp 2 x pp 2, a
    // file from tp 2 x pp 1 is refused, while files from the same tp x pp are accepted.
    if (file && (file->tp_size != tp || file->pp_size != pp))
      throw UsageError(str_cat("--save ", path, " already holds ", name, " from a run at tp ", file->tp_size, " x pp ",
                               file->pp_size, " (this run is tp ", tp, " x pp ", pp, "); remove it or save elsewhere"));
  }
}

const char* const kLoraHelp =
    "a LoRA adapter to run the model with, unmerged: a PEFT adapter directory (adapter_config.json, "
    "adapter_model.safetensors) or a LoRA run's checkpoint (a vorlen train --save directory or one of its steps)";

// A FormatError from reading the adapter or from matching it to the config is reported under
// --lora. Other exceptions pass through unchanged.
train::Adapter read_lora_flag(const std::string& dir, const model::llama::LlamaConfig& config) {
  try {
    train::Adapter adapter = train::read_adapter(dir);
    train::check_adapter(adapter, config);
    return adapter;
  } catch (const FormatError& e) {
    throw UsageError(str_cat("--lora ", e.what()));
  }
}

void say0(const std::string& line) {
  // endl flushes each line, so progress shows at once even when standard output is a pipe, as it
  // may be under a launcher.
  if (ps::get_rank() == 0) std::cout << line << std::endl;
}

void warn_layout(const std::string& command, const ModelLayout& layout, const LlamaConfig& config) {
  // Returns before the warnings are computed, so the other ranks do no work here and a job prints
  // each warning once.
  if (ps::get_rank() != 0) return;
  for (const auto& w : layout.warnings(config))
    std::cerr << "vorlen " << command << ": warning: " << with_flag_names(w) << std::endl;
}

}  // namespace vorlen::tools
