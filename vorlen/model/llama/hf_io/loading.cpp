// from_pretrained: direct load of a cache directory, then the derived per-stage cache, then
// a rebuild of that cache from the Hugging Face checkpoint. Ranks agree on each outcome
// through a collective, so they always take the same path and never wait at a barrier that
// some of them skip; a rebuild that fails on one rank fails on every rank.
#include <malloc.h>
#include <sys/stat.h>
#include <torch/torch.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "vorlen/common/errors.h"
#include "vorlen/common/json_text.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/process_owner.h"
#include "vorlen/core/rank0_work.h"
#include "vorlen/io/atomic_file.h"
#include "vorlen/io/file_lock.h"
#include "vorlen/io/manifest.h"
#include "vorlen/io/paths.h"
#include "vorlen/io/permissions.h"
#include "vorlen/io/progress.h"
#include "vorlen/io/safetensors.h"
#include "vorlen/io/torch_pickle.h"
#include "vorlen/io/weight_index.h"
#include "vorlen/io/weights.h"
#include "vorlen/model/llama/hf_io/hf_io.h"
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

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An error message that names `path`: the reader's own message when it does, else prefixed.
std::string naming(const std::string& path, const std::string& message) {
  return message.find(path) != std::string::npos ? message : str_cat(path, ": ", message);
}

// The record of what a cache was built from: the source checkpoint's weight files (the
// single files, the index files and every shard they name) and config.json, each with its
// size and modification time in nanoseconds.
constexpr const char* kCacheKind = "conversion-cache";

nlohmann::json source_record(const std::string& model_path) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(model_path, ec)) {
    const std::string n = e.path().filename().string();
    auto ends = [&](const std::string& suffix) {
      return n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (n == "config.json" || ends(".safetensors") || ends(".bin") || ends(".index.json")) names.insert(n);
  }
  for (const char* index : {"pytorch_model.bin.index.json", "model.safetensors.index.json"}) {
    if (!names.count(index)) continue;
    try {
      for (const auto& [tensor, shard] : io::read_weight_index(path_join(model_path, index))) names.insert(shard);
    } catch (const std::exception&) {
      // A malformed index is recorded by its own size and time; the load reports it.
    }
  }
  nlohmann::json files = nlohmann::json::array();
  for (const auto& n : names) {
    struct stat st {};
    if (::stat(path_join(model_path, n).c_str(), &st) != 0) continue;
    const int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    files.push_back({{"name", n}, {"size", int64_t(st.st_size)}, {"mtime_ns", mtime_ns}});
  }
  return files;
}

// What differs between the recorded source files and the present ones, e.g.
// "model.safetensors changed"; empty when they agree.
std::string source_change(const nlohmann::json& recorded, const nlohmann::json& now) {
  std::map<std::string, nlohmann::json> a, b;
  if (recorded.is_array())
    for (const auto& f : recorded)
      if (f.is_object() && f.contains("name") && f["name"].is_string()) a[f["name"].get<std::string>()] = f;
  for (const auto& f : now) b[f["name"].get<std::string>()] = f;
  for (const auto& [name, f] : b) {
    const auto it = a.find(name);
    if (it == a.end()) return str_cat(name, " is new");
    if (it->second.value("size", int64_t(-1)) != f["size"].get<int64_t>() ||
        it->second.value("mtime_ns", int64_t(-1)) != f["mtime_ns"].get<int64_t>())
      return str_cat(name, " changed");
  }
  for (const auto& [name, f] : a)
    if (!b.count(name)) return str_cat(name, " was removed");
  return "";
}

// The stage's tensor names and shapes, hashed: two builds of the same stage agree, a stage of
// another partition or tensor-parallel size does not.
std::string stage_signature(LlamaForCausalLMPipe& model) {
  std::vector<std::string> keys = model.pipe2hf.keys();
  std::sort(keys.begin(), keys.end());
  const StateDict params = model.state_dict();
  std::ostringstream text;
  for (const auto& k : keys) {
    text << k;
    if (const at::Tensor* p = params.find(k)) text << p->sizes();
    text << '\n';
  }
  const std::string s = text.str();
  return hex64(xxh64(s));
}

// A layout's entry in the cache record: the conversions of several tp x pp layouts of one
// source live side by side.
std::string layout_key(int tp, int pp) { return str_cat("tp", tp, "-pp", pp); }

// "tp 2 x pp 1, tp 1 x pp 2": the layouts a cache record holds.
std::string layouts_held(const nlohmann::json& layouts) {
  std::string out;
  if (layouts.is_object())
    for (const auto& [key, l] : layouts.items())
      if (l.is_object()) out += str_cat(out.empty() ? "" : ", ", "tp ", l.value("tp", 0), " x pp ", l.value("pp", 0));
  return out;
}

// Why this rank's stage file in the cache may not be used, or "" when it may. Throws when
// the directory's manifest belongs to something that is not a cache (a training
// checkpoint): such a directory is never rebuilt over.
std::string cache_staleness(const std::string& dir, const std::string& file, const std::string& model_path,
                            bool source_present, int tp, int pp, const std::string& signature) {
  std::optional<io::Manifest> manifest;
  try {
    manifest = io::read_manifest(dir);
  } catch (const std::exception& e) {
    return e.what();
  }
  if (manifest && manifest->meta.value("kind", std::string()) != kCacheKind)
    throw ValueError(str_cat(dir, ": its manifest is not a conversion cache's; refusing to use it as the cache of ",
                             model_path, " (give another --cache-dir)"));
  const nlohmann::json layouts =
      manifest ? manifest->meta.value("layouts", nlohmann::json::object()) : nlohmann::json::object();
  if (manifest && (!layouts.is_object() || !layouts.contains(layout_key(tp, pp)))) {
    const std::string held = layouts_held(layouts);
    return str_cat("it holds no tp ", tp, " x pp ", pp, " conversion", held.empty() ? "" : " (only " + held + ")");
  }
  if (!file_exists(path_join(dir, file))) return str_cat(file, " is missing");
  if (!manifest) return source_present ? "it has no record of its source" : "";
  const auto& meta = manifest->meta;
  const auto stages = layouts[layout_key(tp, pp)].value("stages", nlohmann::json::object());
  if (!stages.is_object() || stages.value(file, std::string()) != signature)
    return str_cat(file, " was built for another stage layout");
  if (source_present) {
    const std::string change = source_change(meta.value("source_files", nlohmann::json()), source_record(model_path));
    if (!change.empty()) return change;
  }
  io::Manifest mine;
  for (const auto& f : manifest->files)
    if (f.name == file || f.name == "config.json") mine.files.push_back(f);
  if (mine.files.size() != 2) return str_cat("its manifest does not list ", file, " and config.json");
  try {
    io::verify_manifest(dir, mine);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Creates the cache directory (its missing parents as well) with the source's permissions, or
// narrows an existing one to them.
void prepare_cache_dir(const std::string& dir, const io::DerivedModes& modes) {
  const std::string parent = std::filesystem::path(dir + "/.").lexically_normal().parent_path().parent_path().string();
  if (!parent.empty()) io::make_dirs(parent);
  io::make_dir_with_mode(dir, modes.dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 0777 & ~modes.dir) != 0)
    ::chmod(dir.c_str(), st.st_mode & 0777 & modes.dir);  // best effort: another owner's directory stays
}

// Reads `wanted` from the Hugging Face checkpoint and converts it: the pickled index, else the
// safetensors index, else pytorch_model.bin, else model.safetensors. A route whose file is
// absent is skipped; when every route fails the error gives each present route's own error.
StateDict read_checkpoint(const std::string& model_path, const Pipe2HF& wanted_map,
                          const std::function<void(StateDict&, StateDict&)>& convert) {
  std::vector<std::string> errors;
  const std::pair<const char*, ShardReader> indexes[] = {{"pytorch_model.bin.index.json", read_torch_shard},
                                                         {"model.safetensors.index.json", read_safetensors_shard}};
  for (const auto& [name, reader] : indexes) {
    const std::string index = path_join(model_path, name);
    if (!file_exists(index)) continue;
    try {
      return load_model(model_path, index, reader, convert, wanted_map);
    } catch (const std::exception& e) {
      errors.push_back(naming(index, e.what()));
    }
  }
  // Only the wanted tensors are read from a single file.
  std::vector<std::string> wanted;
  for (const auto& item : wanted_map)
    for (const auto& n : item.value().names) wanted.push_back(n);
  const std::pair<const char*, ShardReader> singles[] = {{"pytorch_model.bin", read_torch_shard},
                                                         {"model.safetensors", read_safetensors_shard}};
  for (const auto& [name, reader] : singles) {
    const std::string path = path_join(model_path, name);
    if (!file_exists(path)) continue;
    try {
      StateDict tmp = reader(path, wanted), converted;
      convert(converted, tmp);
      return converted;
    } catch (const std::exception& e) {
      errors.push_back(naming(path, e.what()));
    }
  }
  if (errors.empty()) {
    if (!std::filesystem::is_directory(model_path))
      throw FormatError(str_cat(model_path, ": no such checkpoint directory"));
    throw FormatError(str_cat(model_path,
                              ": no weights (looked for pytorch_model.bin.index.json, model.safetensors.index.json, "
                              "pytorch_model.bin and model.safetensors)"));
  }
  std::string all;
  for (const auto& e : errors) all += (all.empty() ? "" : "; ") + e;
  throw FormatError(all);
}

// The lock every job that uses a cache directory takes (on rank 0): shared while it checks and
// loads its files, exclusive while it converts, so no job removes or replaces files another
// is reading, and none reads a layout half written.
constexpr const char* kCacheLockName = ".vorlen-lock";

// At tp 1 every tensor of a stage is a whole checkpoint tensor: a stage reads its tensors
// straight from a safetensors checkpoint (memory-mapped) and fuses query/key/value and
// gate/up in memory, exactly what a cache file would hold. The route taken must be a
// safetensors one: no pickled index ahead of it, and a single pytorch_model.bin only
// behind an index.
bool loads_without_conversion(const std::string& model_path, int tp) {
  if (tp != 1) return false;
  if (file_exists(path_join(model_path, "pytorch_model.bin.index.json"))) return false;
  if (file_exists(path_join(model_path, "model.safetensors.index.json"))) return true;
  return !file_exists(path_join(model_path, "pytorch_model.bin")) &&
         file_exists(path_join(model_path, "model.safetensors"));
}

// Why `dir` (to be created, or to be written in) cannot be written; "" when it can.
std::string unwritable(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec);
  while (!p.empty() && !std::filesystem::exists(p, ec) && p != p.parent_path()) p = p.parent_path();
  if (::access(p.c_str(), W_OK) == 0) return "";
  return str_cat(p.string(), ": ", std::strerror(errno));
}

// The cache for a checkpoint whose own "-parallel" directory cannot be written:
// $XDG_CACHE_HOME/vorlen (or ~/.cache/vorlen), in a directory named by the checkpoint and a
// fingerprint of it (its path and the names, sizes and times of its weight files and
// config.json), so two checkpoints never share one and a changed checkpoint gets a fresh one.
std::string user_cache_dir(const std::string& model_path) {
  std::string root;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/')
    root = std::string(xdg) + "/vorlen";
  else if (const char* home = std::getenv("HOME"); home && *home)
    root = std::string(home) + "/.cache/vorlen";
  else
    throw ValueError(str_cat(derived_cache_dir(model_path),
                             " cannot be written and neither XDG_CACHE_HOME nor HOME is set: give `cache_dir`"));
  const std::string source = io::resolve_path(model_path);
  std::string name = std::filesystem::path(source).filename().string();
  if (name.empty()) name = "model";
  return str_cat(root, "/", name, "-", hex64(xxh64(source + "\n" + source_record(model_path).dump())));
}

// Rank 0's choice of the cache directory: `cached_dir` when given; else the derived one
// beside the checkpoint when it can be written there, or when a cache someone else built
// there holds this layout; else the user's cache. Says so when it is not the derived one.
std::string choose_cache_dir(const std::string& model_path, const std::string& cached_dir, int tp, int pp) {
  if (!cached_dir.empty()) return cached_dir;
  const std::string derived = derived_cache_dir(model_path);
  const std::string why = unwritable(derived);
  if (why.empty()) return derived;
  try {
    const auto m = io::read_manifest(derived);
    if (m && m->meta.value("kind", std::string()) == kCacheKind &&
        m->meta.value("layouts", nlohmann::json::object()).contains(layout_key(tp, pp)) &&
        source_change(m->meta.value("source_files", nlohmann::json()), source_record(model_path)).empty())
      return derived;  // read only: the staleness checks still apply
  } catch (const std::exception&) {
  }
  const std::string dir = user_cache_dir(model_path);
  std::cout << "cache: " << derived << " cannot be written (" << why << "); using " << dir
            << " instead (the cache_dir setting chooses another)" << std::endl;
  return dir;
}

// "process 123 on node-a since ..." of the job holding a cache lock, for a message.
std::string lock_holder_text(const std::string& lock_path) {
  const std::string text = io::FileLock::holder(lock_path);
  const auto owner = core::ProcessOwner::from_text(text);
  return owner ? owner->describe() : std::string("another job");
}
// This stage's tensors from the Hugging Face checkpoint, cut and fused.
StateDict convert_checkpoint(LlamaForCausalLMPipe& model, const std::string& model_path) {
  return read_checkpoint(model_path, model.pipe2hf,
                         [&model](StateDict& sd, StateDict& tmp) { model.get_weights_(sd, tmp); });
}

}  // namespace

io::TensorDict read_hf_tensors(const std::string& model_path, const LlamaConfig& config) {
  Pipe2HF wanted;
  for (const auto& t : llama_tensors(config)) wanted.insert(t.name, HFName(t.name));
  StateDict tensors = read_checkpoint(model_path, wanted, [&](StateDict& out, StateDict& tmp) {
    for (const auto& t : llama_tensors(config)) {
      const at::Tensor* found = tmp.find(t.name);
      if (!found) throw KeyError(str_cat("'", t.name, "': missing from the checkpoint"));
      if (!found->sizes().equals(t.shape))
        throw FormatError(str_cat("tensor ", t.name, " has shape ", found->sizes(), ", config.json implies ",
                                  at::IntArrayRef(t.shape)));
      out.insert(t.name, *found);
    }
  });
  return tensors;
}

namespace {

template <class F>
std::string error_of(F&& f) {
  try {
    f();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

void LlamaForCausalLMPipe::from_pretrained(const std::string& model_path, const std::string& cached_dir) {
  const int rank = ps::get_rank();
  const auto& world = ps::get_world_group();
  const int tp = ps::get_tensor_model_parallel_world_size(), pp = ps::get_pipeline_model_parallel_world_size();
  const std::string file =
      model_file(ps::get_tensor_model_parallel_rank(), tp, ps::get_pipeline_model_parallel_rank(), pp);
  std::error_code ec;
  const bool source_present = std::filesystem::is_directory(model_path, ec);
  auto refuse_inside = [&](const std::string& dir) {
    if (io::path_within(dir, model_path))
      throw ValueError(str_cat("the cache directory ", dir, " lies in the checkpoint ", model_path,
                               ": choose a cache directory outside it"));
  };
  if (!cached_dir.empty()) refuse_inside(cached_dir);

  // 1. The caller pointed at a cache directory: its files are checked against its manifest
  // when it has one. (With tied embeddings, a cache written before the head was tied may hold
  // a head copy that is not the embedding: the copies are made equal.)
  const std::string direct_file = path_join(model_path, file);
  const std::string direct_error = error_of([&] {
    if (!file_exists(direct_file)) throw FormatError(str_cat(direct_file, " is missing"));
    if (const auto m = io::read_manifest(model_path)) {
      io::Manifest mine;
      for (const auto& f : m->files)
        if (f.name == file) mine.files.push_back(f);
      io::verify_manifest(model_path, mine);
    }
    load_stage_file(*this, direct_file);
  });
  if (world->all_true(direct_error.empty())) {
    synchronize_tied_weights(true);
    return;
  }

  // 2. A layout that needs no conversion reads the checkpoint itself and writes nothing.
  if (world->all_true(source_present && loads_without_conversion(model_path, tp))) {
    const std::string error = error_of([&] {
      StateDict converted = convert_checkpoint(*this, model_path);
      check_converted(*this, converted, model_path);
      torch::NoGradGuard no_grad;
      auto params = state_dict();
      for (const auto& item : converted) params[item.key()].copy_(item.value());
    });
    if (!world->all_true(error.empty())) {
      if (!error.empty()) throw FormatError(str_cat("rank ", rank, ": loading ", model_path, ": ", error));
      throw PeerFailure(str_cat("loading ", model_path, " failed on another rank"));
    }
    synchronize_tied_weights(true);
    return;
  }

  // 3. The cache: the given or derived directory, or the user's cache when the checkpoint's
  // own directory cannot be written; rank 0 chooses, every rank uses its choice.
  std::string parallel_dir;
  {
    std::string chosen, error;
    if (rank == 0) error = error_of([&] { chosen = choose_cache_dir(model_path, cached_dir, tp, pp); });
    error = world->broadcast_string(error, 0);
    if (!error.empty()) {
      if (rank == 0) throw ValueError(error);
      throw PeerFailure(str_cat("choosing the cache of ", model_path, " failed on rank 0"));
    }
    parallel_dir = world->broadcast_string(chosen, 0);
  }
  const std::string stage_file = path_join(parallel_dir, file);
  refuse_inside(parallel_dir);
  // Whether the cache directory is there before any rank could create it (no rank writes
  // before the agreements below): a failed rebuild removes a directory it made.
  const bool dir_existed = std::filesystem::exists(parallel_dir, ec);
  const io::DerivedModes modes = io::derived_modes(model_path);
  const std::string lock_path = path_join(parallel_dir, kCacheLockName);

  // Rank 0 holds the cache's lock for the job (the other ranks read and write only between
  // its agreements): shared to check and load, exclusive to convert. A lock another job holds
  // is waited for, the other ranks waiting with rank 0 however long that takes.
  std::optional<io::FileLock> lock;
  auto take_lock = [&](io::FileLock::Mode mode) {
    const std::string error = core::run_on_rank0([&] {
      if (lock) lock->release();
      if (mode == io::FileLock::kShared && !std::filesystem::exists(parallel_dir)) return;  // nothing to read yet
      if (mode == io::FileLock::kExclusive) prepare_cache_dir(parallel_dir, modes);
      lock = io::FileLock::wait(lock_path, mode, [&] {
        std::cout << "cache " << parallel_dir << ": waiting for " << lock_holder_text(lock_path) << ", which "
                  << (mode == io::FileLock::kShared ? "is converting into it" : "is using it") << std::endl;
      });
      if (mode == io::FileLock::kExclusive) {
        lock->describe(core::ProcessOwner::current().to_text());
        ::chmod(lock_path.c_str(), modes.file);  // as private as the cache (best effort: it may be another's)
      }
    });
    if (!error.empty()) {
      if (rank == 0) throw FormatError(str_cat("cache ", parallel_dir, ": ", error));
      throw PeerFailure(str_cat("cache ", parallel_dir, ": taking its lock failed on rank 0"));
    }
  };

  // 4. The cache directory, when its record says it was built from the source as it is now,
  // at this layout, and its files are the ones recorded. Checked under the shared lock, and
  // again under the exclusive one (another job may have converted meanwhile).
  const std::string signature = stage_signature(*this);
  std::string stale, cache_error;
  bool cache_present = false;
  auto try_cache = [&]() {
    std::string refused =
        error_of([&] { stale = cache_staleness(parallel_dir, file, model_path, source_present, tp, pp, signature); });
    if (!world->all_true(refused.empty())) {
      if (!refused.empty()) throw ValueError(refused);
      throw PeerFailure(str_cat(parallel_dir, " cannot be used as a cache (see rank 0)"));
    }
    cache_present = file_exists(stage_file) || file_exists(path_join(parallel_dir, io::kManifestName));
    if (world->all_true(stale.empty())) {
      cache_error = error_of([&] { load_stage_file(*this, stage_file); });
      if (world->all_true(cache_error.empty())) return true;
      stale = cache_error.empty() ? "" : str_cat(file, " does not fit the model: ", cache_error);
    }
    return false;
  };
  take_lock(io::FileLock::kShared);
  if (try_cache()) {
    if (lock) lock->release();
    synchronize_tied_weights(true);
    return;
  }
  take_lock(io::FileLock::kExclusive);
  if (try_cache()) {
    lock->release();
    synchronize_tied_weights(true);
    return;
  }

  // Rank 0 keeps the conversions of other layouts when they were built from the source as it
  // is now: their entries and files stay, this layout's are added beside them. It reads the
  // record under the exclusive lock, so a layout another job added is kept.
  nlohmann::json kept_layouts = nlohmann::json::object();
  std::vector<io::ManifestEntry> kept_files;
  if (rank == 0 && source_present) {
    std::optional<io::Manifest> old;
    try {
      old = io::read_manifest(parallel_dir);
    } catch (const std::exception&) {
      // An unreadable record keeps nothing.
    }
    const nlohmann::json layouts =
        old ? old->meta.value("layouts", nlohmann::json::object()) : nlohmann::json::object();
    if (old && old->meta.value("kind", std::string()) == kCacheKind && layouts.is_object() &&
        source_change(old->meta.value("source_files", nlohmann::json()), source_record(model_path)).empty()) {
      std::set<std::string> files;
      for (const auto& [key, l] : layouts.items()) {
        if (key == layout_key(tp, pp) || !l.is_object() || !l.value("stages", nlohmann::json()).is_object()) continue;
        kept_layouts[key] = l;
        for (const auto& [name, signature] : l["stages"].items()) files.insert(name);
      }
      for (const auto& f : old->files)
        if (files.count(f.name) && file_exists(path_join(parallel_dir, f.name))) kept_files.push_back(f);
    }
  }
  {
    // Rank 0 says why a cache that was there is rebuilt (its own reason, else another rank's).
    std::string why;
    for (const auto& r : world->all_gather_strings(stale))
      if (why.empty() && !r.empty()) why = r;
    if (rank == 0 && cache_present && source_present) {
      if (!kept_layouts.empty() && why.rfind("it holds no tp", 0) == 0)
        std::cout << "cache " << parallel_dir << ": converting for tp " << tp << " x pp " << pp << " beside "
                  << layouts_held(kept_layouts) << std::endl;
      else
        std::cout << "cache " << parallel_dir << " is stale (" << why << "): rebuilding" << std::endl;
    }
  }

  // 5. Rebuild the cache, under the exclusive lock. Rank 0 first removes the old record, so a
  // rebuild cut short leaves a cache that the next load rebuilds, and what no kept layout
  // names (stage files of dropped layouts, temporaries of writes cut short: no other job
  // writes here while the lock is held); each saving rank then converts and writes its own
  // file (under a temporary name, renamed into place); once every rank has succeeded rank 0
  // writes config.json and, last, the manifest. A rebuild that fails on any rank removes
  // what it wrote on every rank.
  std::string prepare_error;
  if (rank == 0)
    prepare_error = error_of([&] {
      if (!source_present)
        throw FormatError(str_cat("the checkpoint ", model_path, " is absent and its cache cannot be used: ",
                                  stale.empty() ? std::string(file) + " is missing" : stale));
      for (const char* n : {io::kManifestName, "config.json"}) std::filesystem::remove(path_join(parallel_dir, n));
      std::set<std::string> kept;
      for (const auto& f : kept_files) kept.insert(f.name);
      for (const auto& e : std::filesystem::directory_iterator(parallel_dir)) {
        const std::string n = e.path().filename().string();
        const auto name = parse_model_file(n);
        if ((name && (name->tp_size != tp || name->pp_size != pp) && !kept.count(n)) || io::is_temporary_name(n))
          std::filesystem::remove(e.path());
      }
    });
  std::string error;
  std::string direct_note;
  if (file_exists(direct_file)) direct_note = str_cat(" (as a cache directory: ", direct_error, ")");
  if (!world->all_true(prepare_error.empty())) {
    if (!prepare_error.empty())
      throw FormatError(str_cat("converting ", model_path, " into ", parallel_dir, " failed: ", prepare_error,
                                cache_error.empty() ? "" : str_cat(" (the cache: ", cache_error, ")"), direct_note));
    throw PeerFailure(str_cat("converting ", model_path, " into ", parallel_dir, " failed on rank 0"));
  }
  bool wrote_stage = false;
  nlohmann::json mine = {{"file", file}, {"signature", signature}};
  std::vector<io::ManifestEntry> entries;
  if (save_rank.count(rank)) {
    error = error_of([&] {
      StateDict converted = convert_checkpoint(*this, model_path);
      check_converted(*this, converted, model_path);  // before anything is written
      // Ranks on another machine may not share rank 0's file system: the directory is made here too.
      if (rank != 0) prepare_cache_dir(parallel_dir, modes);
      io::save_file(converted, stage_file);
      wrote_stage = true;
      io::set_mode(stage_file, modes.file);
      const io::ManifestEntry e = io::describe_file(parallel_dir, file);
      mine["entry"] = {e.name, e.size, e.xxh64};
      if (rank == 0) config->stamp_written(parallel_dir, converted);
      converted = StateDict();
      malloc_trim(0);  // the checkpoint's tensors are gone: hand their memory back
    });
  }
  mine["error"] = error;
  bool every_rank_ok = true;
  nlohmann::json stages = nlohmann::json::object();
  for (const auto& text : world->all_gather_strings(json_dump(mine))) {
    const auto j = nlohmann::json::parse(text);
    every_rank_ok = every_rank_ok && j["error"].get<std::string>().empty();
    stages[j["file"].get<std::string>()] = j["signature"];
    if (j.contains("entry"))
      entries.push_back(
          {j["entry"][0].get<std::string>(), j["entry"][1].get<uint64_t>(), j["entry"][2].get<std::string>()});
  }
  // Rank 0 records the conversion: config.json, then the manifest naming every file.
  if (every_rank_ok && rank == 0)
    error = error_of([&] {
      const std::string config_path = path_join(parallel_dir, "config.json");
      config->to_json_file(config_path);
      io::set_mode(config_path, modes.file);
      entries.push_back(io::describe_file(parallel_dir, "config.json"));
      entries.insert(entries.end(), kept_files.begin(), kept_files.end());
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
      nlohmann::json layouts = kept_layouts;
      layouts[layout_key(tp, pp)] = {
          {"tp", tp},
          {"pp", pp},
          {"layout",
           {{"one_layerspec", config->get_or<bool>("one_layerspec", false)},
            {"partition_method",
             config->has("partition_method") ? config->json()["partition_method"] : nlohmann::json()},
            {"split_dlayer", split_dlayer}}},
          {"stages", stages}};
      io::Manifest m;
      m.meta = {{"kind", kCacheKind},
                {"source", io::resolve_path(model_path)},
                {"source_files", source_record(model_path)},
                {"layouts", layouts}};
      m.files = entries;
      io::write_manifest(parallel_dir, m, modes.file);
    });
  if (!world->all_true(every_rank_ok && error.empty())) {
    if (wrote_stage) std::filesystem::remove(stage_file, ec);
    if (rank == 0)
      for (const char* n : {io::kManifestName, "config.json"}) std::filesystem::remove(path_join(parallel_dir, n), ec);
    world->all_true(true);  // every rank has removed its files
    if (rank == 0 && !dir_existed) {
      // The directory this rebuild made goes too, with its lock file, when nothing else is in it.
      std::set<std::string> left;
      for (const auto& e : std::filesystem::directory_iterator(parallel_dir, ec)) left.insert(e.path().filename());
      if (left.empty() || left == std::set<std::string>{kCacheLockName}) {
        lock->release(true);
        std::filesystem::remove(parallel_dir, ec);
      }
    }
    if (!error.empty())
      throw FormatError(str_cat("rank ", rank, ": converting ", model_path, " failed: ", error, direct_note));
    throw PeerFailure(str_cat("converting ", model_path, " into ", parallel_dir, " failed on another rank"));
  }
  if (rank == 0) std::cout << "cached model in " << parallel_dir << std::endl;
  // The final load is agreed as well: a rank whose file does not fit fails, and so does
  // every other rank, rather than leaving a job with some stages loaded.
  const std::string load_error = error_of([&] { load_stage_file(*this, stage_file); });
  if (!world->all_true(load_error.empty())) {
    if (!load_error.empty()) throw FormatError(str_cat("rank ", rank, ": loading ", stage_file, ": ", load_error));
    throw PeerFailure(str_cat("loading the converted checkpoint ", parallel_dir, " failed on another rank"));
  }
  synchronize_tied_weights(true);
}

}  // namespace vorlen::model::llama
