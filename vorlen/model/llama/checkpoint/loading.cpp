// from_pretrained: direct load of a cache directory, then the derived per-stage cache, then
// a rebuild of that cache from the Hugging Face checkpoint. Ranks agree on each outcome
// through a collective, so they always take the same path and never wait at a barrier that
// some of them skip; a rebuild that fails on one rank fails on every rank.
#include <malloc.h>
#include <torch/torch.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/io/atomic_file.h"
#include "vorlen/io/progress.h"
#include "vorlen/io/safetensors.h"
#include "vorlen/io/torch_pickle.h"
#include "vorlen/io/weight_index.h"
#include "vorlen/io/weights.h"
#include "vorlen/model/llama/checkpoint/checkpoint_io.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/model/llama/tensors.h"

namespace vorlen::model::llama {

namespace ps = core::parallel_state;

std::string derived_cache_dir(const std::string& model_path) {
  std::string p = model_path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p + "-parallel";
}

std::string path_join(const std::string& a, const std::string& b) {
  if (!b.empty() && b.front() == '/') return b;
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string shard_path(const std::string& model_path, const std::string& index_path, const std::string& shard) {
  bool escapes = shard.empty() || shard.front() == '/';
  std::stringstream parts(shard);
  for (std::string part; std::getline(parts, part, '/');) escapes = escapes || part == "..";
  if (escapes)
    throw FormatError(str_cat(index_path, ": weight_map entry '", shard, "' leaves the checkpoint directory"));
  return path_join(model_path, shard);
}

StateDict read_safetensors_shard(const std::string& path, const std::vector<std::string>& wanted) {
  io::SafetensorsFile file(path);
  StateDict out;
  for (const auto& name : wanted)
    if (file.contains(name)) out.insert(name, file.get(name));
  io::check_weight_dtypes(path, out);
  return out;
}

StateDict read_torch_shard(const std::string& path, const std::vector<std::string>& wanted) {
  StateDict out = io::torch_load(path, wanted);  // reads only the storage records of the wanted tensors
  io::check_weight_dtypes(path, out);
  return out;
}

StateDict load_model(const std::string& model_path, const std::string& model_index_json, const ShardReader& read,
                     const std::function<void(StateDict&, StateDict&)>& get_weights, const Pipe2HF& pipe2hf) {
  const io::WeightMap weight_map = io::read_weight_index(model_index_json);

  std::set<std::string> local_hks;
  for (const auto& item : pipe2hf)
    for (const auto& n : item.value().names) local_hks.insert(n);
  std::map<std::string, std::vector<std::string>> by_file;  // shard file -> names it holds for us
  for (const auto& name : local_hks) {
    const auto it = weight_map.find(name);
    if (it == weight_map.end()) throw KeyError(str_cat(model_index_json, ": weight_map has no entry for '", name, "'"));
    by_file[it->second].push_back(name);
  }
  std::vector<std::string> files;
  for (const auto& [file, names] : by_file) files.push_back(shard_path(model_path, model_index_json, file));

  StateDict state_dict, source_dict;
  io::ProgressBar bar("loading checkpoint shards", static_cast<int64_t>(files.size()));
  size_t i = 0;
  for (const auto& [file, names] : by_file) {
    // One shard file at a time: only the wanted tensors are kept, the rest is dropped here.
    StateDict tmp = read(files[i++], names);
    for (const auto& name : names)
      if (tmp.contains(name)) source_dict.insert(name, tmp[name]);
    bar.step();
  }
  bar.finish();
  get_weights(state_dict, source_dict);
  return state_dict;
}

namespace {

// Loads `path` into the model when its keys are exactly pipe2hf's; throws otherwise. Every
// tensor is checked before any parameter is written, so a rejected file changes nothing.
void load_stage_file(LlamaForCausalLMPipe& model, const std::string& path) {
  StateDict sd = io::load_file(path);
  io::check_weight_dtypes(path, sd);
  // keys() returns a new vector on each call: take each once.
  const std::vector<std::string> sd_keys = sd.keys(), map_keys = model.pipe2hf.keys();
  const std::set<std::string> have(sd_keys.begin(), sd_keys.end()), want(map_keys.begin(), map_keys.end());
  if (have != want) throw AssertionError("pretrained weight's keys not matched!");
  torch::NoGradGuard no_grad;
  auto params = model.state_dict();
  if (params.size() != sd.size())
    throw KeyError(str_cat(path, ": holds ", sd.size(), " tensors, the stage has ", params.size()));
  for (const auto& item : sd) {
    const at::Tensor* p = params.find(item.key());
    if (!p) throw KeyError(str_cat(path, ": unexpected tensor '", item.key(), "'"));
    if (p->sizes() != item.value().sizes())
      throw ValueError(str_cat(path, ": tensor '", item.key(), "' has shape ", item.value().sizes(),
                               ", the model expects ", p->sizes()));
  }
  for (const auto& item : sd) params[item.key()].copy_(item.value());  // converts to the model's dtype
}

// Checks a stage's converted tensors against the stage before they are written: every
// parameter converted (naming the checkpoint tensors that are missing) with its shape.
void check_converted(LlamaForCausalLMPipe& model, const StateDict& converted, const std::string& model_path) {
  const StateDict params = model.state_dict();
  for (const auto& item : model.pipe2hf) {
    const at::Tensor* t = converted.find(item.key());
    if (!t) {
      const bool head = item.value().front() == kLmHeadName;
      throw AssertionError(
          str_cat("pretrained weight's keys not matched! ", model_path, ": the checkpoint has no tensor ",
                  to_string(item.value()), " (for ", item.key(), ")",
                  head ? "; a model whose output projection is its embedding says \"tie_word_embeddings\": true" : ""));
    }
    const at::Tensor* p = params.find(item.key());
    if (p && p->sizes() != t->sizes())
      throw ValueError(str_cat(model_path, ": tensor ", to_string(item.value()), " gives ", item.key(), " the shape ",
                               t->sizes(), ", the model expects ", p->sizes(), " (is config.json this checkpoint's?)"));
  }
}

// True on every rank when `ok` is true on every rank.
bool all_ranks(bool ok) {
  at::Tensor flag = at::full({1}, ok ? 1.0f : 0.0f);
  ps::get_world_group()->all_reduce(flag, core::ReduceOp::MIN);
  return flag.item<float>() > 0.5f;
}

template <class F>
bool attempt(F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void LlamaForCausalLMPipe::from_pretrained(const std::string& model_path, const std::string& cached_dir) {
  const int rank = ps::get_rank();
  const std::string file =
      model_file(ps::get_tensor_model_parallel_rank(), ps::get_tensor_model_parallel_world_size(),
                 ps::get_pipeline_model_parallel_rank(), ps::get_pipeline_model_parallel_world_size());
  const std::string parallel_dir = cached_dir.empty() ? derived_cache_dir(model_path) : cached_dir;
  const std::string stage_file = path_join(parallel_dir, file);
  // Whether the cache directory is there before any rank could create it (no rank writes
  // before the agreements below): a failed rebuild removes a directory it made.
  std::error_code ec;
  const bool dir_existed = std::filesystem::exists(parallel_dir, ec);

  // 1. The caller pointed at a cache directory. (With tied embeddings, a cache written before
  // the head was tied may hold a head copy that is not the embedding: the copies are made equal.)
  if (all_ranks(attempt([&] { load_stage_file(*this, path_join(model_path, file)); }))) {
    synchronize_tied_weights(true);
    return;
  }

  // 2. The derived (or given) cache directory.
  if (all_ranks(attempt([&] { load_stage_file(*this, stage_file); }))) {
    synchronize_tied_weights(true);
    return;
  }

  // 3. Rebuild the cache: each saving rank converts and writes its own file; rank 0 adds
  // config.json. A rebuild that fails on any rank removes what it wrote on every rank.
  std::string error;
  bool wrote_stage = false, wrote_config = false;
  if (save_rank.count(rank)) {
    try {
      io::make_dirs(parallel_dir);
      auto convert = [this](StateDict& sd, StateDict& tmp) { get_weights_(sd, tmp); };
      StateDict converted;
      // Sharded route: the pickled index, else the safetensors index. Its failure is kept
      // so that, when the single-file route fails as well, the error tells both stories.
      std::string sharded_error;
      try {
        try {
          converted = load_model(model_path, path_join(model_path, "pytorch_model.bin.index.json"), read_torch_shard,
                                 convert, pipe2hf);
        } catch (const std::exception& e) {
          sharded_error = e.what();
          converted = load_model(model_path, path_join(model_path, "model.safetensors.index.json"),
                                 read_safetensors_shard, convert, pipe2hf);
        }
        sharded_error.clear();
      } catch (const std::exception& e) {
        sharded_error = sharded_error.empty() ? e.what() : str_cat(sharded_error, "; ", e.what());
        converted = StateDict();
        try {
          // Only this stage's tensors are read from the single file.
          std::vector<std::string> wanted;
          for (const auto& item : pipe2hf)
            for (const auto& n : item.value().names) wanted.push_back(n);
          StateDict tmp;
          try {
            tmp = read_torch_shard(path_join(model_path, "pytorch_model.bin"), wanted);
          } catch (const std::exception&) {
            tmp = read_safetensors_shard(path_join(model_path, "model.safetensors"), wanted);
          }
          get_weights_(converted, tmp);
        } catch (const std::exception& single) {
          throw FormatError(str_cat(single.what(), " (sharded checkpoint: ", sharded_error, ")"));
        }
      }
      check_converted(*this, converted, model_path);  // before anything is written
      io::save_file(converted, stage_file);
      wrote_stage = true;
      if (rank == 0) {
        config->stamp_written(parallel_dir, converted);
        config->to_json_file(path_join(parallel_dir, "config.json"));
        wrote_config = true;
      }
      converted = StateDict();
      malloc_trim(0);  // the checkpoint's tensors are gone: hand their memory back
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  // Every rank learns whether every saving rank succeeded before anyone reads a file.
  if (!all_ranks(error.empty())) {
    if (wrote_stage) std::filesystem::remove(stage_file, ec);
    if (wrote_config) std::filesystem::remove(path_join(parallel_dir, "config.json"), ec);
    all_ranks(true);  // every rank has removed its files
    if (rank == 0 && !dir_existed && std::filesystem::is_empty(parallel_dir, ec))
      std::filesystem::remove(parallel_dir, ec);
    if (!error.empty()) throw FormatError(str_cat("rank ", rank, ": converting ", model_path, " failed: ", error));
    throw FormatError(str_cat("converting ", model_path, " into ", parallel_dir, " failed on another rank"));
  }
  if (rank == 0) std::cout << "cached model in " << parallel_dir << std::endl;
  // The final load is agreed as well: a rank whose file does not fit fails, and so does
  // every other rank, rather than leaving a job with some stages loaded.
  std::string load_error;
  try {
    load_stage_file(*this, stage_file);
  } catch (const std::exception& e) {
    load_error = e.what();
  }
  if (!all_ranks(load_error.empty())) {
    if (!load_error.empty()) throw FormatError(str_cat("rank ", rank, ": loading ", stage_file, ": ", load_error));
    throw FormatError(str_cat("loading the converted checkpoint ", parallel_dir, " failed on another rank"));
  }
  synchronize_tied_weights(true);
}

}  // namespace vorlen::model::llama
