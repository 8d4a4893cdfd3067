// vorlen merge: the per-rank files save_pretrained wrote (config.json + one safetensors file
// per (tensor rank, pipeline rank), Hugging Face names, each tensor that rank's shard) joined
// into one standard Hugging Face checkpoint.
//
// Shard rules by Hugging Face name (piece r of tp along a dim, or whole on every rank):
//   embed_tokens, lm_head                       dim 0
//   o_proj.weight, down_proj.weight             dim 1
//   q/k/v/gate/up projection weights and biases dim 0
//   norms, o_proj.bias, down_proj.bias          whole (the copies must be equal)
#include <torch/torch.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tools/commands.h"
#include "tools/flags.h"
#include "tools/hf_checkpoint.h"
#include "vorlen/common/errors.h"
#include "vorlen/io/safetensors.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"

namespace vorlen::tools {
namespace {

namespace fs = std::filesystem;
using model::llama::LlamaConfig;
using model::llama::model_file;

const char* kUsage =
    "usage: vorlen merge --in SAVED --out DIR [--max-shard-size SIZE]\n"
    "Joins the per-rank files training saved (tensor-TT-of-TT-pipeline-PP-of-PP.safetensors and\n"
    "config.json) into one Hugging Face checkpoint.\n"
    "  --in SAVED             directory save_pretrained wrote\n"
    "  --out DIR              output directory (absent or empty)\n"
    "  --max-shard-size SIZE  shard the weights above this size (default 5GB)\n";

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/// The dimension a tensor is cut along across tensor ranks; -1 for a replicated tensor.
int shard_dim(const std::string& name) {
  if (name.find("embed_tokens") != std::string::npos || name.find("lm_head") != std::string::npos) return 0;
  if (ends_with(name, "o_proj.weight") || ends_with(name, "down_proj.weight")) return 1;
  for (const char* p : {"q_proj.", "k_proj.", "v_proj.", "gate_proj.", "up_proj."})
    if (name.find(p) != std::string::npos) return 0;
  if (name.find("norm") != std::string::npos || ends_with(name, "o_proj.bias") || ends_with(name, "down_proj.bias"))
    return -1;
  throw ValueError(str_cat("tensor ", name, ": no tensor-parallel layout is known for this name"));
}

std::string shape_str(const at::Tensor& t) {
  std::ostringstream os;
  os << t.sizes();
  return os.str();
}

struct RankFile {
  int t = 0, tp = 0, p = 0, pp = 0;  // 1-based, as in the name
  std::string name;
};

// The per-rank files of `dir`, checked to form one complete tp x pp set.
std::vector<RankFile> discover(const std::string& dir, int* tp_out, int* pp_out) {
  static const std::regex kName(R"(tensor-(\d+)-of-(\d+)-pipeline-(\d+)-of-(\d+)\.safetensors)");
  std::vector<RankFile> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, kName)) continue;
    RankFile f{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), name};
    if (f.tp < 1 || f.pp < 1 || f.t < 1 || f.t > f.tp || f.p < 1 || f.p > f.pp ||
        model_file(f.t - 1, f.tp, f.p - 1, f.pp) != name)
      throw ValueError(str_cat(dir, ": malformed per-rank file name ", name));
    files.push_back(f);
  }
  if (files.empty())
    throw ValueError(
        str_cat(dir, " holds no per-rank checkpoint files (tensor-TT-of-TT-pipeline-PP-of-PP.safetensors)"));
  std::set<int> tps, pps;
  for (const auto& f : files) {
    tps.insert(f.tp);
    pps.insert(f.pp);
  }
  auto list = [](const std::set<int>& s) {
    std::ostringstream os;
    for (int x : s) os << (os.tellp() > 0 ? ", " : "") << x;
    return os.str();
  };
  if (tps.size() > 1)
    throw ValueError(str_cat(dir, ": per-rank files disagree on the tensor-parallel size (", list(tps), ")"));
  if (pps.size() > 1)
    throw ValueError(str_cat(dir, ": per-rank files disagree on the pipeline size (", list(pps), ")"));
  const int tp = *tps.begin(), pp = *pps.begin();
  std::set<std::string> present;
  for (const auto& f : files) present.insert(f.name);
  std::vector<std::string> missing;
  for (int p = 0; p < pp; ++p)
    for (int t = 0; t < tp; ++t)
      if (!present.count(model_file(t, tp, p, pp))) missing.push_back(model_file(t, tp, p, pp));
  if (!missing.empty()) {
    std::ostringstream os;
    for (const auto& m : missing) os << (os.tellp() > 0 ? ", " : "") << m;
    throw ValueError(str_cat(dir, ": incomplete checkpoint for tensor-parallel size ", tp, " and pipeline size ", pp,
                             ": missing ", os.str()));
  }
  *tp_out = tp;
  *pp_out = pp;
  return files;
}

// Joins one tensor's shards (one per tensor rank, in rank order).
at::Tensor join(const std::string& name, const std::vector<at::Tensor>& shards, const std::vector<std::string>& files) {
  const at::Tensor& first = shards[0];
  for (size_t r = 1; r < shards.size(); ++r)
    if (shards[r].scalar_type() != first.scalar_type())
      throw ValueError(str_cat("tensor ", name, " has dtype ", first.scalar_type(), " in ", files[0], " but ",
                               shards[r].scalar_type(), " in ", files[r]));
  if (shards.size() == 1) return first;
  const int dim = shard_dim(name);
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
  for (size_t r = 0; r < shards.size(); ++r) {
    bool ok = shards[r].dim() == first.dim() && shards[r].dim() > dim;
    for (int64_t d = 0; ok && d < first.dim(); ++d) ok = d == dim || shards[r].size(d) == first.size(d);
    if (!ok)
      throw ValueError(str_cat("tensor ", name, " (cut along dim ", dim, ") has shape ", shape_str(first), " in ",
                               files[0], " but ", shape_str(shards[r]), " in ", files[r]));
  }
  return torch::cat(shards, dim);
}

}  // namespace

int cmd_merge(const Args& args) {
  Flags flags(args, {"in", "out", "max-shard-size"}, {"help"});
  if (flags.on("help")) {
    std::cout << kUsage;
    return 0;
  }
  if (!flags.positional().empty()) throw UsageError("unexpected argument '" + flags.positional()[0] + "'");
  const std::string in_dir = flags.str("in"), out_dir = flags.str("out");
  const int64_t max_shard =
      flags.has("max-shard-size") ? parse_size(flags.str("max-shard-size")) : kDefaultMaxShardSize;
  if (!fs::is_directory(in_dir)) throw ValueError(str_cat("input ", in_dir, " is not a directory"));
  const fs::path config_path = fs::path(in_dir) / "config.json";
  if (!fs::exists(config_path)) throw ValueError(str_cat(in_dir, ": missing config.json"));
  LlamaConfig config = LlamaConfig::from_json_file(config_path.string());
  check_output_dir(out_dir);

  int tp = 0, pp = 0;
  discover(in_dir, &tp, &pp);

  // One pipeline stage at a time: its tp files must hold the same names, which no other
  // stage holds.
  io::TensorDict merged;
  std::map<std::string, int> stage_of;
  for (int p = 0; p < pp; ++p) {
    std::vector<std::string> names;
    std::vector<io::SafetensorsFile> files;
    for (int t = 0; t < tp; ++t) {
      names.push_back(model_file(t, tp, p, pp));
      files.emplace_back((fs::path(in_dir) / names.back()).string());
    }
    const std::vector<std::string> keys = files[0].keys();
    const std::set<std::string> key_set(keys.begin(), keys.end());
    for (int t = 1; t < tp; ++t) {
      for (const auto& k : files[t].keys())
        if (!key_set.count(k))
          throw ValueError(str_cat("tensor ", k, " is in ", names[t], " but missing from ", names[0]));
      for (const auto& k : keys)
        if (!files[t].contains(k))
          throw ValueError(str_cat("tensor ", k, " is in ", names[0], " but missing from ", names[t]));
    }
    for (const auto& k : keys) {
      if (auto it = stage_of.find(k); it != stage_of.end())
        throw ValueError(str_cat("tensor ", k, " is in pipeline stage ", it->second + 1, " and in stage ", p + 1, " (",
                                 names[0], ")"));
      stage_of[k] = p;
      std::vector<at::Tensor> shards;
      for (int t = 0; t < tp; ++t) shards.push_back(files[t].get(k));
      merged.insert(k, join(k, shards, names));
    }
  }

  // The joined tensors must be the model config.json describes: a missing tensor or a wrong
  // shape means the files come from another model or an incomplete save.
  for (const auto& [name, shape] : llama_tensor_layout(config)) {
    if (!merged.contains(name)) {
      if (name == "lm_head.weight" && config.tie_word_embeddings()) continue;
      throw ValueError(str_cat(in_dir, ": no per-rank file holds tensor ", name));
    }
    const at::Tensor& t = merged[name];
    if (t.sizes().vec() != shape)
      throw ValueError(str_cat("merged tensor ", name, " has shape ", shape_str(t), " but config.json implies ",
                               c10::IntArrayRef(shape)));
  }
  std::vector<std::string> all;
  for (const auto& item : merged) all.push_back(item.key());
  io::TensorDict ordered;
  for (const auto& k : order_hf_names(all)) ordered.insert(k, merged[k]);
  config.set("_name_or_path", out_dir);
  write_hf_checkpoint(out_dir, config, ordered, max_shard);
  std::cout << "merged " << tp * pp << " files (tensor-parallel " << tp << ", pipeline " << pp << ") into " << out_dir
            << ": " << ordered.size() << " tensors\n";
  return 0;
}

}  // namespace vorlen::tools
