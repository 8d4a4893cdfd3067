// What train, eval, generate and bench share: the options of the model layout, its validation
// as a usage error, and the checks of the paths a command reads and writes.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/options.h"
#include "vorlen/common/errors.h"
#include "vorlen/model/llama/build.h"
#include "vorlen/model/llama/init.h"
#include "vorlen/train/adapter_files.h"

namespace vorlen::tools {

using model::llama::build_model;
using model::llama::load_model_config;
using model::llama::ModelLayout;
using model::llama::preset_config;
using model::llama::stage_inputs;

/// What a command does with the model, which decides the layout options it takes.
enum class LayoutUse {
  kTraining,    // train: every option; the seed also orders the data with --shuffle
  kBenchmark,   // bench train: every option; the seed draws the initial weights
  kEvaluation,  // eval: no backward, so no recomputation, gradient reduction or seed
};

/// The options that fill a ModelLayout for a command that builds a model.
const OptionTable<ModelLayout>& layout_options(LayoutUse use = LayoutUse::kTraining);
/// --layout, --partition and --no-split-dlayer: how the model is cut into stages;
/// `virtual_stages`: the command takes --virtual-stages, which --partition's help counts.
void declare_layout_options(OptionTable<ModelLayout>& t, bool virtual_stages = true);

/// The values of --attention-form, each with the call form it selects.
std::vector<std::pair<std::string, std::string>> attention_form_choices();

/// The --data help and the --data-format choices of the commands that read token data.
extern const char* const kDataHelp;
std::vector<std::pair<std::string, std::string>> data_format_choices();

/// Runs `check`; a library ValueError becomes a usage error, its settings named as flags.
template <class F>
void as_usage_error(F&& check) {
  try {
    check();
  } catch (const ValueError& e) {
    throw UsageError(with_flag_names(e.what()));
  }
}

/// ModelLayout::validate as a usage error (its settings named as flags). `micro_batches`: the
/// micro-batches per engine call (--grad-accum); 0 skips that check.
void validate_job(const ModelLayout& layout, const model::llama::LlamaConfig& config, int world_size,
                  int64_t micro_batches = 0);

/// model::llama::check_memory for the processes of this machine, as a usage error.
void check_memory(const ModelLayout& layout, const model::llama::LlamaConfig& config, int world_size,
                  int64_t grad_accum, bool training, bool adapters_only = false);

/// Checks, before any work, that `path` given as --flag can be written: an existing path
/// must be a directory when `directory` and a regular file otherwise; a new one needs its
/// nearest existing ancestor to be a writable directory. Throws UsageError naming both.
void check_output_path(const std::string& flag, const std::string& path, bool directory);

/// Checks, before any work, that the input `path` given as --flag exists and is a directory
/// (`directory`) or not one. Throws UsageError naming both. "" is skipped.
void check_input_path(const std::string& flag, const std::string& path, bool directory);

/// An input of the command an output must not overwrite: a directory (nothing may be written
/// at it or inside it) or a file (nothing may be written at it).
struct InputPath {
  std::string flag;  // "model", "data", ...
  std::string path;
  bool directory;
};

/// Checks, before any work, that the output `path` given as --flag does not resolve (through
/// symbolic links) to an input file, nor to or inside an input directory. Inputs given as ""
/// are skipped. Throws UsageError naming both flags.
void check_not_input(const std::string& flag, const std::string& path, const std::vector<InputPath>& inputs);

/// --save DIR: writable (as above) and not already holding per-rank files of a different
/// tp x pp, which would leave a set no merge can join.
void check_save_dir(const std::string& path, int tp, int pp);

/// The --lora help of the commands that run a model with a LoRA adapter unmerged.
extern const char* const kLoraHelp;

/// The adapter --lora names, read and checked against the model before any work: UsageError
/// naming the flag and what is wrong.
train::Adapter read_lora_flag(const std::string& dir, const model::llama::LlamaConfig& config);

/// Prints on global rank 0 only.
void say0(const std::string& line);

/// Prints the layout's warnings for `config` (ModelLayout::warnings, settings as flags) on
/// global rank 0, to standard error: "vorlen COMMAND: warning: ...".
void warn_layout(const std::string& command, const ModelLayout& layout, const model::llama::LlamaConfig& config);

}  // namespace vorlen::tools
