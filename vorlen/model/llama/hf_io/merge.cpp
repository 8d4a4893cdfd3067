/*
 * Rebuilds whole tensors from a checkpoint saved as one safetensors file per tensor-parallel rank
 * and pipeline stage. find_rank_files derives the two sizes from the file names and insists on a
 * full grid; merge_rank_files then walks the stages, joins each tensor's shards through
 * join_shards, and collects the results in one dictionary. That dictionary is checked against the
 * tensor list the config implies before anything is returned. Inconsistencies found along the way
 * raise ValueError, so a caller never receives a partial merge. read_saved_config supplies a
 * config from the same directory.
 */
#include "vorlen/model/llama/hf_io/merge.h"

#include <torch/torch.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <unordered_set>

#include "vorlen/common/errors.h"
#include "vorlen/io/safetensors.h"
#include "vorlen/model/llama/config/supported.h"
#include "vorlen/model/llama/hf_io/model_file.h"
#include "vorlen/model/llama/tensors.h"

namespace vorlen::model::llama {

namespace {

namespace fs = std::filesystem;

std::string shape_str(const at::Tensor& t) {
  std::ostringstream os;
  os << t.sizes();
  return os.str();
}

// Joins the items with ", " and no trailing separator, so {1, 2} gives "1, 2" and an empty
// container gives an empty string.
template <class Container>
std::string comma_list(const Container& items) {
  std::ostringstream os;
  bool first = true;
  for (const auto& x : items) {
    os << (first ? "" : ", ") << x;
    first = false;
  }
  return os.str();
}

}  // namespace

LlamaConfig read_saved_config(const std::string& dir) {
  if (!fs::is_directory(dir)) throw ValueError(str_cat("input ", dir, " is not a directory"));
  const fs::path config_path = fs::path(dir) / "config.json";
  if (!fs::exists(config_path)) throw ValueError(str_cat(dir, ": missing config.json"));
  return read_checked_config(config_path.string());
}

// Works from file names alone and opens no file. The directory must be readable, since
// directory_iterator throws its own filesystem error otherwise.
RankFiles find_rank_files(const std::string& dir) {
  std::set<std::string> present;
  // Sets collapse repeated sizes, so more than one element means that files from different layouts
  // share the directory.
  std::set<int> tps, pps;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const auto parsed = parse_model_file(name);
    // Names the parser does not recognise, such as config.json, are skipped; a recognised but
    // malformed name stops the merge.
    if (!parsed) continue;
    if (!parsed->well_formed) throw ValueError(str_cat(dir, ": malformed per-rank file name ", name));
    present.insert(name);
    tps.insert(parsed->tp_size);
    pps.insert(parsed->pp_size);
  }
  if (present.empty())
    throw ValueError(
        str_cat(dir, " holds no per-rank checkpoint files (tensor-TT-of-TT-pipeline-PP-of-PP.safetensors)"));
  if (tps.size() > 1)
    throw ValueError(str_cat(dir, ": per-rank files disagree on the tensor-parallel size (", comma_list(tps), ")"));
  if (pps.size() > 1)
    throw ValueError(str_cat(dir, ": per-rank files disagree on the pipeline size (", comma_list(pps), ")"));
  const int tp = *tps.begin(), pp = *pps.begin();
  // Each (t, p) pair needs its file: tp = 2 and pp = 3 require six names. All the absent ones are
  // gathered first so that a single error lists them together.
  std::vector<std::string> missing;
  for (int p = 0; p < pp; ++p)
    for (int t = 0; t < tp; ++t)
      if (!present.count(model_file(t, tp, p, pp))) missing.push_back(model_file(t, tp, p, pp));
  if (!missing.empty())
    throw ValueError(str_cat(dir, ": incomplete checkpoint for tensor-parallel size ", tp, " and pipeline size ", pp,
                             ": missing ", comma_list(missing)));
  return {tp, pp};
}

// Shards must come in rank order, because they are concatenated as given. files runs parallel to
// shards and is used only to name the culprit in errors.
at::Tensor join_shards(const std::string& name, const std::vector<at::Tensor>& shards,
                       const std::vector<std::string>& files) {
  if (shards.empty()) throw ValueError(str_cat("tensor ", name, ": no shards to join"));
  const at::Tensor& first = shards[0];
  // Types are compared up front because torch::cat would otherwise promote mixed dtypes silently.
  for (size_t r = 1; r < shards.size(); ++r)
    if (shards[r].scalar_type() != first.scalar_type())
      throw ValueError(str_cat("tensor ", name, " has dtype ", first.scalar_type(), " in ", files[0], " but ",
                               shards[r].scalar_type(), " in ", files[r]));
  // A lone shard is already the whole tensor, so it is returned without looking up its cut
  // dimension.
  if (shards.size() == 1) return first;
  const int64_t dim = static_cast<int64_t>(cut_of(name));
  // A negative dimension marks a replicated tensor: every rank must hold an identical copy, and
  // the first one stands for all.
  if (dim < 0) {
    for (size_t r = 1; r < shards.size(); ++r) {
      if (!shards[r].sizes().equals(first.sizes()))
        throw ValueError(str_cat("replicated tensor ", name, " has shape ", shape_str(first), " in ", files[0], " but ",
                                 shape_str(shards[r]), " in ", files[r]));
      if (!torch::equal(shards[r], first))
        throw ValueError(str_cat("replicated tensor ", name, " differs between ", files[0], " and ", files[r]));
    }
    return first;
  }
  // Starts at 0 so that the first shard is also checked for having the cut dimension. Sizes may
  // differ only along that dimension: for dim 0, [4, 8] and [4, 8] join to [8, 8], while [4, 8]
  // and [4, 6] are rejected.
  for (size_t r = 0; r < shards.size(); ++r) {
    bool ok = shards[r].dim() == first.dim() && shards[r].dim() > dim;
    for (int64_t d = 0; ok && d < first.dim(); ++d) ok = d == dim || shards[r].size(d) == first.size(d);
    if (!ok)
      throw ValueError(str_cat("tensor ", name, " (cut along dim ", dim, ") has shape ", shape_str(first), " in ",
                               files[0], " but ", shape_str(shards[r]), " in ", files[r]));
  }
  return torch::cat(shards, dim);
}

MergedCheckpoint merge_rank_files(const std::string& dir, const LlamaConfig& config) {
  const RankFiles layout = find_rank_files(dir);
  const int tp = layout.tp, pp = layout.pp;
  const bool tied = config.tie_word_embeddings();

  io::TensorDict merged;
  // Maps each merged tensor to the zero-based stage that first supplied it; error messages add 1
  // to it.
  std::map<std::string, int> stage_of;
  for (int p = 0; p < pp; ++p) {
    std::vector<std::string> names;
    std::vector<io::SafetensorsFile> files;
    for (int t = 0; t < tp; ++t) {
      names.push_back(model_file(t, tp, p, pp));
      files.emplace_back((fs::path(dir) / names.back()).string());
    }
    const std::vector<std::string> keys = files[0].keys();
    const std::set<std::string> key_set(keys.begin(), keys.end());
    // Key sets are compared in both directions, so the join loop below can fetch every key of rank
    // 0 from every other rank.
    for (int t = 1; t < tp; ++t) {
      for (const auto& k : files[t].keys())
        if (!key_set.count(k))
          throw ValueError(str_cat("tensor ", k, " is in ", names[t], " but missing from ", names[0]));
      for (const auto& k : keys)
        if (!files[t].contains(k))
          throw ValueError(str_cat("tensor ", k, " is in ", names[0], " but missing from ", names[t]));
    }
    for (const auto& k : keys) {
      std::vector<at::Tensor> shards;
      for (int t = 0; t < tp; ++t) shards.push_back(files[t].get(k));
      at::Tensor joined = join_shards(k, shards, names);
      if (auto it = stage_of.find(k); it != stage_of.end()) {
        // Only a tied embedding has copies on two stages, and they must be equal.
        if (!tied || k != kEmbedTokensName)
          throw ValueError(str_cat("tensor ", k, " is in pipeline stage ", it->second + 1, " and in stage ", p + 1,
                                   " (", names[0], ")"));
        // The comparison uses joined tensors, not single shards. An equal copy is then skipped,
        // leaving the earlier stage's tensor and stage_of entry in place.
        if (!joined.sizes().equals(merged[k].sizes()) || !torch::equal(joined, merged[k]))
          throw ValueError(str_cat("the copies of the tied embedding ", k, " in pipeline stages ", it->second + 1,
                                   " and ", p + 1, " (", names[0], ") differ"));
        continue;
      }
      stage_of[k] = p;
      merged.insert(k, std::move(joined));
    }
  }

  // A tied model's checkpoint holds the embedding only. An output projection saved beside it
  // is dropped when it is the embedding; one that differs is a trained head config.json does
  // not describe (Hugging Face would ignore it), so the merge stops rather than lose it.
  if (tied && merged.contains(kLmHeadName)) {
    // The comparison below needs the embedding, so its absence is reported here first.
    if (!merged.contains(kEmbedTokensName))
      throw ValueError(str_cat(dir, ": no per-rank file holds tensor ", kEmbedTokensName));
    const at::Tensor& head = merged[kLmHeadName];
    if (!head.sizes().equals(merged[kEmbedTokensName].sizes()) || !torch::equal(head, merged[kEmbedTokensName]))
      throw ValueError(str_cat(dir,
                               ": config.json ties the output projection to the embedding (tie_word_embeddings "
                               "true), but the files hold a ",
                               kLmHeadName, " that differs from ", kEmbedTokensName,
                               "; set \"tie_word_embeddings\": false in ", dir, "/config.json to keep that head"));
    merged.erase(kLmHeadName);
  }

  // The joined tensors must be the model config.json describes: a missing tensor, a wrong
  // shape or a tensor the model does not have means the files come from another model or an
  // incomplete save.
  std::unordered_set<std::string> expected;
  // Catches missing or misshapen tensors and fills expected, which the next loop uses to find
  // extras. The shape test also covers the total along the cut dimension, which join_shards leaves
  // open.
  for (const auto& tensor : llama_tensors(config)) {
    expected.insert(tensor.name);
    if (!merged.contains(tensor.name)) throw ValueError(str_cat(dir, ": no per-rank file holds tensor ", tensor.name));
    const at::Tensor& t = merged[tensor.name];
    if (t.sizes().vec() != tensor.shape)
      throw ValueError(str_cat("merged tensor ", tensor.name, " has shape ", shape_str(t), " but config.json implies ",
                               c10::IntArrayRef(tensor.shape)));
  }
  for (const auto& item : merged)
    if (!expected.count(item.key()))
      throw ValueError(str_cat(dir, ": tensor ", item.key(), " (in ", model_file(0, tp, stage_of[item.key()], pp),
                               ") is not a tensor of the model config.json describes"));

  MergedCheckpoint out;
  out.tp = tp;
  out.pp = pp;
  // Inserts the tensors in the sequence order_hf_names returns rather than the order in which the
  // stages supplied them.
  for (const auto& k : order_hf_names(merged.keys())) out.tensors.insert(k, merged[k]);
  return out;
}

}  // namespace vorlen::model::llama
