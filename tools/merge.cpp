// vorlen merge: the per-rank files save_pretrained wrote (config.json + one safetensors file
// per (tensor rank, pipeline rank), Hugging Face names, each tensor that rank's shard) joined
// into one standard Hugging Face checkpoint. The joining and its checks are the library's
// (vorlen/model/llama/hf_io/merge.h); this is the command around it.
#include <filesystem>
#include <iostream>
#include <set>

#include "tools/commands.h"
#include "tools/job.h"
#include "tools/options.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/torch_error.h"
#include "vorlen/io/manifest.h"
#include "vorlen/io/permissions.h"
#include "vorlen/model/llama/hf_io/hf_io.h"
#include "vorlen/model/llama/hf_io/hf_writer.h"
#include "vorlen/model/llama/hf_io/merge.h"
#include "vorlen/model/llama/hf_io/model_file.h"
#include "vorlen/model/llama/memory_estimate.h"
#include "vorlen/train/adapter_files.h"
#include "vorlen/train/checkpoint.h"

namespace vorlen::tools {
namespace {

struct MergeOptions {
  std::string in;
  std::string out;
  std::string max_shard_size = "5GB";
  std::string model;  // with lora: the base model
  std::string lora;   // a PEFT adapter directory to fold into the base
};

const OptionTable<MergeOptions>& merge_options() {
  static const OptionTable<MergeOptions> table = [] {
    using O = MergeOptions;
    OptionTable<O> t(
        "vorlen merge --in SAVED --out DIR [--max-shard-size SIZE]\n"
        "       vorlen merge --model BASE --lora ADAPTER --out DIR [--max-shard-size SIZE]",
        "Joins the per-rank files training saved (tensor-TT-of-TT-pipeline-PP-of-PP.safetensors and\n"
        "config.json) into one Hugging Face checkpoint, with the tokenizer and generation files; or\n"
        "folds a LoRA adapter (an adapter run's checkpoint, or any PEFT adapter directory) into its\n"
        "base model: W + (lora_alpha / r) B A for every adapted projection.");
    t.value(
         "in", &O::in, "SAVED",
         "directory save_pretrained wrote, a training checkpoint's step directory, or a vorlen train --save directory "
         "(its latest complete step); a LoRA run's checkpoint is folded into its base model")
        .default_text("none: --lora");
    t.value("model", &O::model, "BASE",
            "with --lora, or --in of a LoRA run: the base model (a Hugging Face checkpoint directory)")
        .default_text("the adapter's base_model_name_or_path");
    t.value("lora", &O::lora, "ADAPTER",
            "a PEFT LoRA adapter directory (adapter_config.json, adapter_model.safetensors) to fold into --model")
        .default_text("none");
    t.value("out", &O::out, "DIR", "output directory (absent or empty)").required();
    t.value("max-shard-size", &O::max_shard_size, "SIZE", "shard the weights above this size (B, KB, MB, GB, GiB)");
    return t;
  }();
  return table;
}

namespace fs = std::filesystem;

// What --in is, decided before a weight is read. A training checkpoint's step directory (it holds
// trainer_state.json, optimizer files or a manifest, or has the name of a step or of a save
// still being written) is taken only with a manifest that lists every file merge reads and that
// they match: without one the save never completed. Any other directory is what save_pretrained
// wrote, which has no manifest: its files are checked as they are read (every per-rank file
// present, each a well-formed safetensors file holding exactly the model's tensors).
std::string input_kind(const std::string& dir) {
  const std::string name = fs::path(dir).lexically_normal().filename().string().empty()
                               ? fs::path(dir).lexically_normal().parent_path().filename().string()
                               : fs::path(dir).lexically_normal().filename().string();
  std::error_code ec;
  bool step = train::is_training_checkpoint(dir) || train::parse_step_dir_name(name) || train::is_temporary_name(name);
  bool run = false;  // holds step directories of its own
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string entry = e.path().filename().string();
    if (entry.rfind("optimizer-", 0) == 0 && model::llama::parse_model_file(entry.substr(10))) step = true;
    if (e.is_directory(ec) && (train::parse_step_dir_name(entry) || train::is_temporary_name(entry))) run = true;
  }
  if (!step) {
    if (run)
      throw ValueError(str_cat("--in ", dir, " holds step directories but no ", train::kLatestName,
                               " file: no save of that run completed"));
    return "a directory save_pretrained wrote (no manifest: every per-rank file checked as it is read)";
  }
  const auto manifest = io::read_manifest(dir);
  if (!manifest)
    throw ValueError(str_cat("--in ", dir, " is a training checkpoint without ", io::kManifestName,
                             ": the save never completed", train::is_temporary_name(name) ? " (it was cut short)" : "",
                             "; merge a complete step, or the run directory for its latest"));
  io::verify_manifest(dir, *manifest);
  std::set<std::string> listed;
  for (const auto& entry : manifest->files) listed.insert(entry.name);
  const model::llama::RankFiles files = model::llama::find_rank_files(dir);
  std::vector<std::string> read = {"config.json"};
  for (int p = 0; p < files.pp; ++p)
    for (int t = 0; t < files.tp; ++t) read.push_back(model::llama::model_file(t, files.tp, p, files.pp));
  for (const auto& file : read)
    if (!listed.count(file))
      throw ValueError(
          str_cat("--in ", dir, ": ", file, " is not listed in its ", io::kManifestName, " (added after the save)"));
  const auto& meta = manifest->meta;
  const bool numbered = meta.is_object() && meta.contains("step") && meta["step"].is_number_integer();
  return str_cat("a training checkpoint", numbered ? str_cat(" at step ", meta["step"].get<int64_t>()) : "",
                 " (every file checked against its manifest)");
}

// The bytes of an element of the model held whole, in the dtype it was saved in.
double saved_element_bytes(const model::llama::LlamaConfig& config) {
  return config.get_or<std::string>("torch_dtype", "float32") == "bfloat16" ? 2 : 4;
}

// A LoRA adapter (--lora, or --in of an adapter run) folded into its base model.
int merge_lora(const MergeOptions& o, const std::string& adapter_dir, int64_t max_shard) {
  check_input_path(o.lora.empty() ? "in" : "lora", adapter_dir, true);
  check_input_path("model", o.model, true);
  train::Adapter adapter;
  try {
    adapter = train::read_adapter(adapter_dir);
  } catch (const FormatError& e) {
    throw UsageError(str_cat(o.lora.empty() ? "--in " : "--lora ", e.what()));
  }
  const std::string base = o.model.empty() ? adapter.base_model : o.model;
  if (base.empty())
    throw UsageError(str_cat(adapter.dir, "/", train::kAdapterConfigName,
                             " names no base_model_name_or_path: give the base model with --model"));
  check_not_input("out", o.out, {{"model", base, true}, {o.lora.empty() ? "in" : "lora", adapter_dir, true}});
  model::llama::LlamaConfig config = load_model_config(base);
  try {
    train::check_adapter(adapter, config);
  } catch (const FormatError& e) {
    throw UsageError(str_cat(o.lora.empty() ? "--in " : "--lora ", e.what(), " (base ", base, ")"));
  }
  as_usage_error([&] { model::llama::check_output_dir(o.out); });  // before reading the base
  model::llama::check_checkpoint_memory(config, saved_element_bytes(config), "merge of " + base);
  io::TensorDict tensors =
      core::with_operation(str_cat("reading ", base), [&] { return model::llama::read_hf_tensors(base, config); });
  train::merge_adapter(tensors, adapter, config);
  config.stamp_written(o.out, tensors);
  // The merged model is as private as the base it comes from.
  const io::DerivedModes modes = io::derived_modes(base);
  model::llama::write_hf_checkpoint(o.out, config, tensors, max_shard, &modes);
  train::copy_model_side_files(base, o.out, modes.file);
  std::cout << "merged the LoRA adapter of " << adapter.dir << " (" << adapter.config.describe() << ") into " << base
            << ": " << tensors.size() << " tensors into " << o.out << "\n";
  return 0;
}

}  // namespace

int cmd_merge(const Args& args) {
  const auto& table = merge_options();
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  const MergeOptions o = table.parse(args);
  const int64_t max_shard = parse_size(o.max_shard_size);
  if (o.in.empty() == o.lora.empty()) throw UsageError("give --in SAVED, or --lora ADAPTER (with --model BASE)");
  if (!o.lora.empty()) return merge_lora(o, o.lora, max_shard);
  if (train::is_adapter_dir(train::resolve_step_dir(o.in))) return merge_lora(o, o.in, max_shard);
  if (!o.model.empty()) throw UsageError("--model is the base of a LoRA adapter: give it with --lora");
  const std::string& given = o.in;
  const std::string& out_dir = o.out;
  check_input_path("in", given, true);
  // A run directory means its latest complete step; a directory with a manifest must match it.
  check_not_input("out", out_dir, {{"in", given, true}});
  as_usage_error([&] { model::llama::check_output_dir(out_dir); });  // before reading the checkpoint
  const std::string in_dir = train::resolve_step_dir(given);
  if (!fs::is_directory(in_dir)) throw ValueError(str_cat("--in ", in_dir, ": no such directory"));
  const std::string kind = input_kind(in_dir);
  model::llama::LlamaConfig config = model::llama::read_saved_config(in_dir);
  model::llama::check_checkpoint_memory(config, saved_element_bytes(config), "merge of " + in_dir);
  const model::llama::MergedCheckpoint merged =
      core::with_operation(str_cat("joining the per-rank files of ", in_dir),
                           [&] { return model::llama::merge_rank_files(in_dir, config); });
  config.stamp_written(out_dir, merged.tensors);
  // The merged model is as private as the checkpoint it comes from.
  const io::DerivedModes modes = io::derived_modes(in_dir);
  core::with_operation(str_cat("writing ", out_dir),
                       [&] { model::llama::write_hf_checkpoint(out_dir, config, merged.tensors, max_shard, &modes); });
  train::copy_model_side_files(in_dir, out_dir, modes.file);
  std::cout << "merged " << merged.tp * merged.pp << " files (tensor-parallel " << merged.tp << ", pipeline "
            << merged.pp << ") of " << in_dir << ", " << kind << ", into " << out_dir << ": " << merged.tensors.size()
            << " tensors\n";
  return 0;
}

}  // namespace vorlen::tools
