// Joining the per-rank files save_pretrained wrote (config.json and one safetensors file per
// (tensor rank, pipeline rank), Hugging Face names, each tensor that rank's shard) into the full
// tensors of one Hugging Face checkpoint. Shards are joined along the tensor table's cuts
// (tensors.h); a tensor held whole must be equal on every tensor rank. Writing the result is
// the caller's (see tools/hf_checkpoint.h).
//
//   LlamaConfig config = read_saved_config("/run/saved");
//   MergedCheckpoint merged = merge_rank_files("/run/saved", config);
//   // merged.tensors: full tensors in checkpoint order; merged.tp, merged.pp: the layout joined
#pragma once

#include <string>
#include <vector>

#include "vorlen/io/tensor_dict.h"
#include "vorlen/model/llama/config/llama_config.h"

namespace vorlen::model::llama {

/// The config.json of a saved directory, checked (read_checked_config). Throws ValueError
/// naming the directory when it is not one or holds no config.json ("DIR: missing
/// config.json"), or naming the file and the field; FormatError when the file is not a JSON
/// object.
LlamaConfig read_saved_config(const std::string& dir);

/// The per-rank files of `dir`, checked to form one complete tp x pp set: every well-formed
/// name, all of one tensor-parallel and one pipeline size, none missing. Other files are
/// ignored. Throws ValueError naming the directory and the offending or missing files.
///
///   find_rank_files("/run/saved");  // {2, 2} for the four files of tp 2 x pp 2
struct RankFiles {
  int tp = 0, pp = 0;
};
RankFiles find_rank_files(const std::string& dir);

/// One tensor from its shards (one per tensor rank, in rank order; `files` names where each
/// came from, for messages): the shards concatenated along the table's cut, or, for a tensor
/// held whole, the first copy after checking that all are equal. A single shard is returned as
/// it is. Throws ValueError naming the tensor and files on a dtype or shape disagreement, on
/// unequal copies, or for a name outside the table (with more than one shard).
///
///   join_shards("model.layers.0.self_attn.o_proj.weight", {a, b}, files);  // cat({a, b}, 1)
at::Tensor join_shards(const std::string& name, const std::vector<at::Tensor>& shards,
                       const std::vector<std::string>& files);

struct MergedCheckpoint {
  io::TensorDict tensors;  // full tensors, in checkpoint order
  int tp = 0, pp = 0;      // the layout that was joined
};

/// Joins the complete set of per-rank files in `dir` (find_rank_files), one pipeline stage at
/// a time: a stage's tp files must hold the same names, which no other stage holds (except the
/// embedding of a tied model, whose copies must be equal). The result must be exactly the
/// checkpoint `config` describes: every tensor of the table present (no lm_head.weight with
/// tie_word_embeddings: a saved head equal to the embedding is dropped, one that differs is an
/// error), with its full shape, and no other tensor.
/// Throws ValueError naming the tensor, its files and shapes.
MergedCheckpoint merge_rank_files(const std::string& dir, const LlamaConfig& config);

}  // namespace vorlen::model::llama
