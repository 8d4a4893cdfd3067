// vorlen merge: the per-rank files save_pretrained wrote (config.json + one safetensors file
// per (tensor rank, pipeline rank), Hugging Face names, each tensor that rank's shard) joined
// into one standard Hugging Face checkpoint. The joining and its checks are the library's
// (vorlen/model/llama/hf_io/merge.h); this is the command around it.
#include <iostream>

#include "tools/commands.h"
#include "tools/job.h"
#include "tools/options.h"
#include "vorlen/common/errors.h"
#include "vorlen/io/permissions.h"
#include "vorlen/model/llama/hf_io/hf_writer.h"
#include "vorlen/model/llama/hf_io/merge.h"
#include "vorlen/train/checkpoint.h"

namespace vorlen::tools {
namespace {

struct MergeOptions {
  std::string in;
  std::string out;
  std::string max_shard_size = "5GB";
};

const OptionTable<MergeOptions>& merge_options() {
  static const OptionTable<MergeOptions> table = [] {
    using O = MergeOptions;
    OptionTable<O> t("vorlen merge --in SAVED --out DIR [--max-shard-size SIZE]",
                     "Joins the per-rank files training saved (tensor-TT-of-TT-pipeline-PP-of-PP.safetensors and\n"
                     "config.json) into one Hugging Face checkpoint, with the tokenizer and generation files.");
    t.value("in", &O::in, "SAVED",
            "directory save_pretrained wrote, a training checkpoint's step directory, or a train --save directory "
            "(its latest complete step)")
        .required();
    t.value("out", &O::out, "DIR", "output directory (absent or empty)").required();
    t.value("max-shard-size", &O::max_shard_size, "SIZE", "shard the weights above this size (B, KB, MB, GB, GiB)");
    return t;
  }();
  return table;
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
  const std::string& given = o.in;
  const std::string& out_dir = o.out;
  // A run directory means its latest complete step; a directory with a manifest must match it.
  check_not_input("out", out_dir, {{"in", given, true}});
  const std::string in_dir = train::resolve_step_dir(given);
  train::verify_directory(in_dir);
  model::llama::LlamaConfig config = model::llama::read_saved_config(in_dir);
  model::llama::check_output_dir(out_dir);
  const model::llama::MergedCheckpoint merged = model::llama::merge_rank_files(in_dir, config);
  config.stamp_written(out_dir, merged.tensors);
  // The merged model is as private as the checkpoint it comes from.
  const io::DerivedModes modes = io::derived_modes(in_dir);
  model::llama::write_hf_checkpoint(out_dir, config, merged.tensors, max_shard, &modes);
  train::copy_model_side_files(in_dir, out_dir, modes.file);
  std::cout << "merged " << merged.tp * merged.pp << " files (tensor-parallel " << merged.tp << ", pipeline "
            << merged.pp << ") of " << in_dir << " into " << out_dir << ": " << merged.tensors.size() << " tensors\n";
  return 0;
}

}  // namespace vorlen::tools
