// vorlen merge: the per-rank files save_pretrained wrote (config.json + one safetensors file
// per (tensor rank, pipeline rank), Hugging Face names, each tensor that rank's shard) joined
// into one standard Hugging Face checkpoint. The joining and its checks are the library's
// (vorlen/model/llama/checkpoint/merge.h); this is the command around it.
#include <iostream>

#include "tools/commands.h"
#include "tools/flags.h"
#include "tools/hf_checkpoint.h"
#include "tools/job.h"
#include "vorlen/common/errors.h"
#include "vorlen/io/permissions.h"
#include "vorlen/model/llama/checkpoint/merge.h"
#include "vorlen/train/checkpoint.h"

namespace vorlen::tools {
namespace {

const char* kUsage =
    "usage: vorlen merge --in SAVED --out DIR [--max-shard-size SIZE]\n"
    "Joins the per-rank files training saved (tensor-TT-of-TT-pipeline-PP-of-PP.safetensors and\n"
    "config.json) into one Hugging Face checkpoint, with the tokenizer and generation files.\n"
    "  --in SAVED             directory save_pretrained wrote, a training checkpoint's step directory,\n"
    "                         or a train --save directory (its latest complete step)\n"
    "  --out DIR              output directory (absent or empty)\n"
    "  --max-shard-size SIZE  shard the weights above this size (default 5GB)\n";

}  // namespace

int cmd_merge(const Args& args) {
  Flags flags(args, {"in", "out", "max-shard-size"}, {"help"});
  if (flags.on("help")) {
    std::cout << kUsage;
    return 0;
  }
  if (!flags.positional().empty()) throw UsageError("unexpected argument '" + flags.positional()[0] + "'");
  const std::string given = flags.str("in"), out_dir = flags.str("out");
  // A run directory means its latest complete step; a directory with a manifest must match it.
  check_not_input("out", out_dir, {{"in", given, true}});
  const std::string in_dir = train::resolve_step_dir(given);
  train::verify_directory(in_dir);
  const int64_t max_shard =
      flags.has("max-shard-size") ? parse_size(flags.str("max-shard-size")) : kDefaultMaxShardSize;
  model::llama::LlamaConfig config = model::llama::read_saved_config(in_dir);
  check_output_dir(out_dir);
  const model::llama::MergedCheckpoint merged = model::llama::merge_rank_files(in_dir, config);
  config.stamp_written(out_dir, merged.tensors);
  // The merged model is as private as the checkpoint it comes from.
  const io::DerivedModes modes = io::derived_modes(in_dir);
  write_hf_checkpoint(out_dir, config, merged.tensors, max_shard, &modes);
  train::copy_model_side_files(in_dir, out_dir, modes.file);
  std::cout << "merged " << merged.tp * merged.pp << " files (tensor-parallel " << merged.tp << ", pipeline "
            << merged.pp << ") of " << in_dir << " into " << out_dir << ": " << merged.tensors.size() << " tensors\n";
  return 0;
}

}  // namespace vorlen::tools
