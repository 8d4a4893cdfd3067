/*
 * Saves and reopens sharded training checkpoints. A save has two halves: start copies the state to
 * host memory and writes files into a temporary directory, perhaps on a thread, and commit gathers
 * each rank's result, after which rank 0 writes the manifest, renames the directory into place and
 * updates the latest pointer. Resuming goes the other way: open_checkpoint validates the
 * directory, check_same_model compares configs, and the stage or adapter readers load tensors,
 * re-cutting them when the layout has changed. The ranks must call start and commit together and
 * in the same order, since both use collectives.
 */
#include "vorlen/train/checkpoint.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <torch/torch.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include "vorlen/common/errors.h"
#include "vorlen/common/json_text.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/process_owner.h"
#include "vorlen/io/atomic_file.h"
#include "vorlen/io/json_file.h"
#include "vorlen/io/read_file.h"
#include "vorlen/io/safetensors.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/hf_io/merge.h"
#include "vorlen/model/llama/hf_io/model_file.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/model/llama/pipeline/weight_conversion.h"
#include "vorlen/pipe/optimizer.h"
#include "vorlen/train/lora.h"
#include "vorlen/train/run_dir.h"

namespace vorlen::train {

namespace fs = std::filesystem;
namespace ps = core::parallel_state;
using model::llama::model_file;
using model::llama::StateDict;

namespace {

std::string join_path(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

// Flushes the directory's entries, so that files created or renamed in it survive a crash. It is
// best effort: a directory that can't be opened is skipped and the result of fsync is not looked
// at.
void fsync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Names.

std::string step_dir_name(int64_t step) {
  char buf[32];
  // Pads to eight digits and grows beyond that: 100 gives step-00000100 and 123456789 gives
  // step-123456789. The longest int64_t still fits the buffer.
  std::snprintf(buf, sizeof buf, "step-%08lld", static_cast<long long>(step));
  return buf;
}

std::optional<int64_t> parse_step_dir_name(const std::string& name) {
  // The prefix takes 5 characters, so 13 means at least eight digits and 23 at most eighteen.
  // Eighteen nines are below the int64_t limit, so stoll below cannot overflow.
  if (name.size() < 13 || name.compare(0, 5, "step-") != 0 || name.size() > 23) return std::nullopt;
  for (size_t i = 5; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  const int64_t step = std::stoll(name.substr(5));
  // Formatting the number again rejects second spellings of a step: step-000000100 parses as 100,
  // which prints with one zero fewer, so it is refused.
  if (step_dir_name(step) != name) return std::nullopt;
  return step;
}

std::string optimizer_file(int tp_rank, int tp_size, int pp_rank, int pp_size) {
  return "optimizer-" + model_file(tp_rank, tp_size, pp_rank, pp_size);
}

const std::vector<std::string>& model_side_files() {
  static const std::vector<std::string> files = {"tokenizer.json", "tokenizer_config.json", "tokenizer.model",
                                                 "special_tokens_map.json", "generation_config.json"};
  return files;
}

// The largest of them, tokenizer.json, is read within the same bound as when it is loaded.
constexpr uint64_t kMaxSideFileBytes = io::kTokenizerJson.max_bytes;

// Builds a list of candidate paths for each known name and keeps the first that is a regular file.
// Names without one are left out, so a model lacking some of these files is no error. Only paths
// are recorded here; the contents are read when a save copies them.
std::vector<SideFile> side_file_sources(const std::string& model_dir, const std::string& tokenizer) {
  auto regular = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  std::error_code ec;
  const bool tok_dir = !tokenizer.empty() && fs::is_directory(tokenizer, ec);
  std::vector<SideFile> out;
  for (const auto& name : model_side_files()) {
    std::vector<std::string> from;
    // Generation settings belong to the model, so its directory comes first and a tokenizer
    // directory is just the fallback.
    if (name == "generation_config.json") {
      from = {join_path(model_dir, name)};
      if (tok_dir) from.push_back(join_path(tokenizer, name));
    } else if (tokenizer.empty()) {
      from = {join_path(model_dir, name)};
    } else if (tok_dir) {
      from = {join_path(tokenizer, name)};
    } else {
      // A tokenizer given as one file is stored under the standard name for its kind: my_tok.json
      // becomes tokenizer.json, and a file without that ending becomes tokenizer.model. The other
      // tokenizer names get no source, so files of the model's own tokenizer are not mixed in.
      const bool json = tokenizer.size() >= 5 && tokenizer.compare(tokenizer.size() - 5, 5, ".json") == 0;
      if (name == (json ? "tokenizer.json" : "tokenizer.model")) from = {tokenizer};
    }
    for (const auto& f : from)
      if (regular(f)) {
        out.emplace_back(name, f);
        break;
      }
  }
  return out;
}

std::vector<std::string> copy_side_files(const std::vector<SideFile>& files, const std::string& to, unsigned mode) {
  std::vector<std::string> copied;
  for (const auto& [name, src] : files) {
    const std::string bytes = io::read_whole_file(src, "tokenizer or generation file", kMaxSideFileBytes);
    io::AtomicFile out(join_path(to, name));
    out.write(bytes.data(), bytes.size());
    // Set on the temporary file, so the final name never shows up with different permissions. A
    // mode of 0 leaves them as created.
    if (mode != 0) io::set_mode(out.temp_path(), mode);
    out.commit();
    copied.push_back(name);
  }
  return copied;
}

std::vector<std::string> copy_model_side_files(const std::string& from, const std::string& to, unsigned mode) {
  return copy_side_files(side_file_sources(from), to, mode);
}

// ---------------------------------------------------------------------------------------
// Opening.

bool is_training_checkpoint(const std::string& dir) {
  // The latest pointer marks a run directory, the other two names a single step. The error_code
  // overloads turn an unreadable path into false instead of an exception.
  std::error_code ec;
  return fs::exists(join_path(dir, kLatestName), ec) || fs::exists(join_path(dir, kTrainerStateName), ec) ||
         fs::exists(join_path(dir, io::kManifestName), ec);
}

std::string resolve_step_dir(const std::string& dir) {
  const std::string latest = join_path(dir, kLatestName);
  std::error_code ec;
  // Without a pointer the directory is taken to be a step directory already.
  if (!fs::exists(latest, ec)) return dir;
  io::ReadFile f(latest, latest);
  // Bounds the allocation below; a step name with its newline is at most 24 bytes.
  if (f.size() > 256) throw ValueError(str_cat(latest, ": ", f.size(), " bytes; expected a step directory name"));
  std::string text(f.size(), '\0');
  if (!text.empty()) f.read_at(text.data(), text.size(), 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Requiring the exact form also means the joined path is a direct child of dir, since a name
  // with a slash does not parse.
  if (!parse_step_dir_name(text))
    throw ValueError(str_cat(latest, ": '", text, "' is not a step directory name (step-NNNNNNNN)"));
  const std::string step_dir = join_path(dir, text);
  if (!fs::is_directory(step_dir, ec)) throw ValueError(str_cat(latest, " names ", text, ", which is missing"));
  return step_dir;
}

bool verify_directory(const std::string& dir) {
  const auto m = io::read_manifest(dir);
  // The result tells only whether there was a manifest to check against; a missing one is left for
  // the caller to judge.
  if (!m) return false;
  io::verify_manifest(dir, *m);
  return true;
}

namespace {

// Looks up a required field and tests its type through a pointer to one of the json predicates.
// The path serves the messages alone. The returned reference points into j, so j must outlive it.
const nlohmann::json& field(const nlohmann::json& j, const std::string& path, const std::string& key,
                            bool (nlohmann::json::*is)() const noexcept, const char* what) {
  if (!j.is_object() || !j.contains(key)) throw ValueError(str_cat(path, ": missing field \"", key, "\""));
  const auto& v = j[key];
  if (!(v.*is)()) throw ValueError(str_cat(path, ": field \"", key, "\" must be ", what, ", got ", v.dump()));
  return v;
}

}  // namespace

// Checks run from cheap to costly: the trainer state's fields, its agreement with the manifest,
// the presence and size of each needed file, then the checksums of the two small JSON files.
// Tensor files are not hashed here; the stage and adapter readers do that when they load them, so
// opening a large checkpoint stays quick.
Checkpoint open_checkpoint(const std::string& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) throw ValueError(str_cat("`resume` ", path, ": no such directory"));
  Checkpoint c;
  c.dir = resolve_step_dir(path);
  const std::string state_path = join_path(c.dir, kTrainerStateName);
  if (!fs::exists(state_path, ec))
    throw ValueError(str_cat(c.dir, ": no ", kTrainerStateName,
                             " (not a training checkpoint; a directory saved without the trainer's state cannot be "
                             "resumed)"));
  try {
    c.state = io::read_json_file(state_path, io::kTrainerStateJson);
  } catch (const FormatError& e) {
    throw ValueError(str_cat(state_path, ": malformed: ", e.what()));
  }
  using J = nlohmann::json;
  if (!c.state.is_object()) throw ValueError(str_cat(state_path, ": not a JSON object"));
  if (field(c.state, state_path, "format", &J::is_string, "a string") != "vorlen-trainer-state")
    throw ValueError(str_cat(state_path, ": field \"format\" is not \"vorlen-trainer-state\""));
  c.run_id = field(c.state, state_path, "run_id", &J::is_string, "a string").get<std::string>();
  // The parser stores a negative number as signed and 3.0 as a float, so both fail this predicate.
  c.step = field(c.state, state_path, "step", &J::is_number_unsigned, "a non-negative integer").get<int64_t>();
  // The value is dropped: this call and the similar ones below just make sure that later readers
  // of the state find the field with the right type.
  field(c.state, state_path, "samples_consumed", &J::is_number_unsigned, "a non-negative integer");
  field(c.state, state_path, "optimizer_steps", &J::is_number_unsigned, "a non-negative integer");
  field(c.state, state_path, "losses", &J::is_array, "an array");
  const auto& layout = field(c.state, state_path, "layout", &J::is_object, "an object");
  const std::string lpath = state_path + " layout";
  c.tp = field(layout, lpath, "tp", &J::is_number_unsigned, "a positive integer").get<int>();
  c.pp = field(layout, lpath, "pp", &J::is_number_unsigned, "a positive integer").get<int>();
  c.dp = field(layout, lpath, "dp", &J::is_number_unsigned, "a positive integer").get<int>();
  field(layout, lpath, "micro_batch", &J::is_number_unsigned, "a positive integer");
  field(layout, lpath, "seq_len", &J::is_number_unsigned, "a positive integer");
  // The unsigned test lets 0 through. A zero tp or pp would make the loop over shard files below
  // ask for nothing.
  if (c.tp < 1 || c.pp < 1 || c.dp < 1) throw ValueError(str_cat(lpath, ": tp, pp and dp must be positive"));
  // One loss is kept per step, so a state at step 100 must list exactly 100.
  if (static_cast<int64_t>(c.state["losses"].size()) != c.step)
    throw ValueError(
        str_cat(state_path, ": field \"losses\" holds ", c.state["losses"].size(), " entries for step ", c.step));

  auto manifest = io::read_manifest(c.dir);
  if (!manifest)
    throw ValueError(str_cat(c.dir, ": no ", io::kManifestName, " (an incomplete save, or not a vorlen checkpoint)"));
  c.manifest = std::move(*manifest);
  const auto& meta = c.manifest.meta;
  if (meta.value("run_id", std::string()) != c.run_id)
    throw ValueError(str_cat(c.dir, ": the manifest is of run ", meta.value("run_id", std::string("?")),
                             ", trainer_state.json of run ", c.run_id, ": files of two runs"));
  // A manifest without a step reads as -1, which cannot equal the unsigned step of the trainer
  // state, so it fails as well.
  if (meta.value("step", int64_t(-1)) != c.step)
    throw ValueError(str_cat(c.dir, ": the manifest is of step ", meta.value("step", int64_t(-1)),
                             ", trainer_state.json of step ", c.step));
  std::map<std::string, uint64_t> listed;
  for (const auto& f : c.manifest.files) listed[f.name] = f.size;
  std::vector<std::string> needed = {"config.json", kTrainerStateName};
  // The manifest's file list decides the kind of run: an adapter checkpoint has three fixed
  // adapter files, a full one has files per shard.
  c.adapter = listed.count(kAdapterConfigName) > 0;
  if (c.adapter) {
    needed.insert(needed.end(), {kAdapterConfigName, kAdapterModelName, kAdapterOptimizerName});
  } else {
    // Files exist per pipeline stage and tensor-parallel rank; dp plays no part in the names. With
    // tp 2 and pp 3 this adds six model and six optimizer files, 14 needed names with the two JSON
    // files.
    for (int p = 0; p < c.pp; ++p)
      for (int t = 0; t < c.tp; ++t) {
        needed.push_back(model_file(t, c.tp, p, c.pp));
        needed.push_back(optimizer_file(t, c.tp, p, c.pp));
      }
  }
  for (const auto& name : needed) {
    auto it = listed.find(name);
    if (it == listed.end()) throw ValueError(str_cat(c.dir, ": the manifest does not list ", name));
    struct stat st {};
    const std::string p = join_path(c.dir, name);
    if (::stat(p.c_str(), &st) != 0) throw ValueError(str_cat(c.dir, ": ", name, " is missing"));
    // Comparing sizes finds a truncated file without reading it.
    if (static_cast<uint64_t>(st.st_size) != it->second)
      throw ValueError(str_cat(c.dir, ": ", name, " has ", st.st_size, " bytes, the manifest says ", it->second,
                               " (truncated or replaced): it does not match the manifest"));
  }
  // trainer_state.json is what the state came from: check its checksum now.
  for (const auto& f : c.manifest.files)
    if (f.name == kTrainerStateName || f.name == "config.json") io::verify_manifest(c.dir, io::Manifest{{}, {f}});
  return c;
}

void check_same_model(const Checkpoint& checkpoint, const model::llama::LlamaConfig& config) {
  // Names, versions and the settings that only concern training are not compared.
  static const std::set<std::string> ignored = [] {
    std::set<std::string> keys = {"_name_or_path", "transformers_version", "torch_dtype", "architectures"};
    for (const auto& k : model::llama::LlamaConfig::training_fields()) keys.insert(k);
    return keys;
  }();
  const std::string path = join_path(checkpoint.dir, "config.json");
  const nlohmann::json saved = io::read_json_file(path, io::kConfigJson);
  const nlohmann::json& given = config.json();
  std::set<std::string> keys;
  // The union of both key sets is compared, so a field present on one side alone is noticed too.
  for (const auto& [k, v] : saved.items()) keys.insert(k);
  for (const auto& [k, v] : given.items()) keys.insert(k);
  for (const auto& k : keys) {
    if (ignored.count(k)) continue;
    // An absent field stands as null, so a field explicitly set to null equals one that is left
    // out.
    const nlohmann::json a = saved.contains(k) ? saved[k] : nlohmann::json(),
                         b = given.contains(k) ? given[k] : nlohmann::json();
    if (a != b)
      throw ValueError(str_cat("`resume` ", checkpoint.dir,
                               ": the checkpoint's model differs from `model`'s in field \"", k, "\" (",
                               a.is_null() ? "absent" : a.dump(), " in the checkpoint, ",
                               b.is_null() ? "absent" : b.dump(), " in `model`)"));
  }
}

// ---------------------------------------------------------------------------------------
// Reading a stage.

namespace {

// A saved file opened after checking it against the manifest.
io::SafetensorsFile open_checked(const Checkpoint& c, const std::string& name) {
  bool found = false;
  for (const auto& f : c.manifest.files)
    if (f.name == name) {
      // A manifest reduced to this one entry limits the hashing to the file about to be opened. An
      // unlisted name is refused before any open.
      io::verify_manifest(c.dir, io::Manifest{{}, {f}});
      found = true;
    }
  if (!found) throw FormatError(str_cat(c.dir, ": the manifest does not list ", name));
  return io::SafetensorsFile(join_path(c.dir, name));
}

}  // namespace

// Loads the adapter through read_adapter, which checks the directory against its manifest, then
// looks up two moments for each adapter tensor. The stored keys are the adapter's key plus a
// suffix; the results go under the plain key, so all three dictionaries can be indexed alike. The
// loop follows the adapter's tensors, so extra entries in the moments file are not noticed.
AdapterState read_adapter_state(const Checkpoint& c) {
  if (!c.adapter) throw FormatError(str_cat(c.dir, ": not a LoRA run's checkpoint (no ", kAdapterConfigName, ")"));
  AdapterState out;
  out.adapter = read_adapter(c.dir);
  const std::string name = join_path(c.dir, kAdapterOptimizerName);
  const io::SafetensorsFile moments = open_checked(c, kAdapterOptimizerName);
  for (const auto& item : out.adapter.tensors) {
    for (const char* suffix : {".exp_avg", ".exp_avg_sq"}) {
      const std::string key = item.key() + suffix;
      if (!moments.contains(key)) throw FormatError(str_cat(name, ": no tensor ", key));
      at::Tensor t = moments.get(key);
      if (!t.sizes().equals(item.value().sizes()))
        throw FormatError(
            str_cat(name, ": tensor ", key, " has shape ", t.sizes(), ", its adapter tensor ", item.value().sizes()));
      (std::string(suffix) == ".exp_avg" ? out.exp_avg : out.exp_avg_sq).insert(item.key(), std::move(t));
    }
  }
  return out;
}

// Loads what this rank's stage needs from a checkpoint whose tp and pp may differ from the current
// ones. It lists the Hugging Face names of the stage, finds the saved stages that hold them, and
// reads weights and, when asked, both moments through one shared routine. Changing pp only changes
// which saved stages are visited; changing tp also means joining and cutting shards.
StageState read_stage_state(const Checkpoint& c, const model::llama::LlamaForCausalLMPipe& model, bool moments) {
  const int tp = ps::get_tensor_model_parallel_world_size(), tp_rank = ps::get_tensor_model_parallel_rank();
  // The Hugging Face names this stage holds.
  std::set<std::string> wanted;
  for (const auto& item : model.pipe2hf)
    for (const auto& n : item.value().names) wanted.insert(n);
  // Which saved stage holds each (headers only).
  std::map<int, std::vector<std::string>> by_stage;
  // Tensor-parallel rank 0 speaks for its whole stage here: the shards of a stage are expected to
  // list the same names, and a shard that lacks one fails in the read below. Stages holding
  // nothing wanted get no entry and are not opened again.
  for (int p = 0; p < c.pp; ++p) {
    const io::SafetensorsFile f(join_path(c.dir, model_file(0, c.tp, p, c.pp)));
    for (const auto& k : f.keys())
      if (wanted.count(k)) by_stage[p].push_back(k);
  }
  // Same tensor-parallel size: each rank reads its own shard file, already cut for it.
  // Otherwise every shard is read, joined and cut again.
  const bool same_tp = c.tp == tp;
  // Rank 0 of 1 makes get_weights_ take the tensors whole, because the shard read is already this
  // rank's. Going from tp 2 to tp 4, both saved shards are joined and rank 3 takes the last of
  // four parts.
  const int cut_rank = same_tp ? 0 : tp_rank, cut_size = same_tp ? 1 : tp;
  StageState out;
  // Reads one kind of tensor: file_of picks the file family and the suffix the entry in it.
  // Entries land in tmp under their plain names, so moments pass through the same name mapping and
  // cutting as the weights they belong to.
  auto read_kind = [&](const std::function<std::string(int, int)>& file_of, const std::string& suffix,
                       StateDict& into) {
    StateDict tmp;
    for (const auto& [p, names] : by_stage) {
      std::vector<int> ranks;
      if (same_tp)
        ranks = {tp_rank};
      else
        for (int t = 0; t < c.tp; ++t) ranks.push_back(t);
      std::vector<io::SafetensorsFile> files;
      std::vector<std::string> file_names;
      for (int t : ranks) {
        file_names.push_back(file_of(t, p));
        files.push_back(open_checked(c, file_names.back()));
      }
      for (const auto& name : names) {
        std::vector<at::Tensor> shards;
        for (size_t i = 0; i < files.size(); ++i) {
          if (!files[i].contains(name + suffix))
            throw FormatError(str_cat(c.dir, ": ", file_names[i], " holds no tensor ", name + suffix));
          shards.push_back(files[i].get(name + suffix));
        }
        tmp.insert(name, model::llama::join_shards(name, shards, file_names));
      }
    }
    model::llama::get_weights_(into, tmp, model.pipe2hf, cut_rank, cut_size);
    // A wanted name that no saved stage lists never enters by_stage, so the loops above pass over
    // it; this test reports it by parameter.
    for (const auto& item : model.pipe2hf)
      if (!into.contains(item.key()))
        throw FormatError(str_cat(c.dir, ": no saved file holds ", item.value().names.front(), suffix, " (parameter ",
                                  item.key(), " of this stage)"));
  };
  read_kind([&](int t, int p) { return model_file(t, c.tp, p, c.pp); }, "", out.weights);
  if (moments) {
    auto opt = [&](int t, int p) { return optimizer_file(t, c.tp, p, c.pp); };
    read_kind(opt, ".exp_avg", out.exp_avg);
    read_kind(opt, ".exp_avg_sq", out.exp_avg_sq);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// The points of the save protocol.

namespace {
// A function-local static, constructed on first use. No lock guards it, and the "write" point is
// reported from the worker during a background save, so the observer should be changed only while
// no save is running.
SavePointObserver& save_point_observer() {
  static SavePointObserver observer;
  return observer;
}
void save_hook(const char* point) {
  if (const auto& observer = save_point_observer()) observer(point);
}
}  // namespace

void set_save_point_observer(SavePointObserver observer) { save_point_observer() = std::move(observer); }

// ---------------------------------------------------------------------------------------
// Writing.

struct CheckpointWriter::Pending {
  int64_t step = 0;
  // Both lie directly in the run directory, which keeps the final rename inside one parent.
  std::string temp_dir, final_dir;
  std::chrono::steady_clock::time_point started;
  // Stays non-joinable for a foreground save, which is why the joins test it first.
  std::thread worker;
  // Set after the result fields below are filled. It allows polling without blocking; commit joins
  // the thread before it reads those fields.
  std::atomic<bool> done{false};
  // The worker's result.
  bool ok = true;
  std::string error;
  std::vector<io::ManifestEntry> files;
  nlohmann::json meta;
};

CheckpointWriter::CheckpointWriter(std::string run_dir, std::string source_model, int keep_last)
    : run_dir_(std::move(run_dir)), source_model_(std::move(source_model)), keep_last_(keep_last) {
  // Permissions come from the source model, so checkpoints are no more open than the weights they
  // derive from. They and the side file paths are worked out once, while the side files' contents
  // are read again at each save.
  modes_ = io::derived_modes(source_model_);
  side_files_ = side_file_sources(source_model_);
}

CheckpointWriter::~CheckpointWriter() {
  // Destroying a joinable std::thread ends the process, so the worker is waited for. Nothing is
  // committed: a save still pending here stays under its temporary name.
  if (pending_ && pending_->worker.joinable()) pending_->worker.join();
}

bool CheckpointWriter::pending() const { return pending_ != nullptr; }
// True also when nothing is pending. It speaks for this rank alone, while commit needs all of
// them, so the ranks must agree before one acts on it.
bool CheckpointWriter::writes_done() const { return !pending_ || pending_->done.load(); }
int64_t CheckpointWriter::pending_step() const { return pending_ ? pending_->step : -1; }

void CheckpointWriter::start(int64_t step, model::llama::LlamaForCausalLMPipe& model, const pipe::AdamW& optimizer,
                             const std::vector<std::string>& parameter_names, const nlohmann::json& trainer_state,
                             bool background) {
  // The moments are reached through accessors that a const optimizer does not offer; the save only
  // reads them.
  auto& opt = const_cast<pipe::AdamW&>(optimizer);
  start(step, model, opt.exp_avg(), opt.exp_avg_sq(), parameter_names, trainer_state, background);
}

// Prepares a save in order: settle the names, create the temporary directory, take copies of the
// state, then hand them to a task that writes. Each rank must call it, including those with no
// file to write, because the tag broadcast and the adapter gather are collectives. A finished call
// leaves a pending save that has no final name until commit.
void CheckpointWriter::start(int64_t step, model::llama::LlamaForCausalLMPipe& model,
                             const std::vector<at::Tensor>& avg, const std::vector<at::Tensor>& avg_sq,
                             const std::vector<std::string>& parameter_names, const nlohmann::json& trainer_state,
                             bool background, const LoraAdapters* lora) {
  // One save is pending at a time. The earlier one is published first, and if it failed, its
  // exception comes out of this call.
  if (pending_) commit();
  const int rank = ps::get_rank();
  if (temp_tag_.empty()) {
    // Rank 0's pid and a random draw name this run's temporaries on every rank.
    at::Tensor tag = at::zeros({2}, at::kLong);
    if (rank == 0) {
      std::random_device rd;
      tag[0] = static_cast<int64_t>(::getpid());
      // Masked to 40 bits, which leaves twelve low bits for the save counter in the 48-bit suffix
      // built below.
      tag[1] = static_cast<int64_t>(((uint64_t(rd()) << 32) ^ rd()) & 0xFFFFFFFFFFull);
    }
    ps::get_world_group()->broadcast(tag, 0);
    temp_tag_ = str_cat(tag[0].item<int64_t>(), ".", tag[1].item<int64_t>());
  }
  auto p = std::make_unique<Pending>();
  p->step = step;
  p->started = std::chrono::steady_clock::now();
  p->meta = {{"run_id", trainer_state.value("run_id", std::string())}};
  p->final_dir = join_path(run_dir_, step_dir_name(step));
  {
    const auto parts = temp_tag_.find('.');
    char hex[16];
    // Multiplying by 4096 shifts the random part left by twelve bits, and the counter fills the
    // gap, so successive saves get different names. A draw of 1 with counter 2 gives 0x1002,
    // printed as 000000001002. The mask keeps the result to twelve digits, which fit the buffer
    // with the terminator.
    std::snprintf(hex, sizeof hex, "%012llx",
                  static_cast<unsigned long long>((std::stoull(temp_tag_.substr(parts + 1)) * 4096 + saves_) &
                                                  0xFFFFFFFFFFFFull));
    // With pid 4321 the name is step-00000100.tmp.4321.000000001002. Since the tag was broadcast
    // and each rank counts its saves alike, all ranks arrive at the same directory.
    p->temp_dir = p->final_dir + ".tmp." + temp_tag_.substr(0, parts) + "." + hex;
  }
  ++saves_;
  std::string setup_error;
  // Errors are stored, not thrown: a rank that left here would miss the gather in commit and keep
  // the others waiting. The text travels through the task and is reported to all ranks there.
  try {
    // A run directory this save creates is as private as the model (an existing one stays).
    const std::string parent = fs::path(run_dir_ + "/.").lexically_normal().parent_path().parent_path().string();
    // Parents are made with ordinary permissions; only the run directory itself gets the model's.
    // For /runs/a, with or without a trailing slash, the parent is /runs; a bare relative name has
    // none, hence the test for empty.
    if (!parent.empty()) io::make_dirs(parent);
    io::make_dir_with_mode(run_dir_, modes_.dir);
    if (rank == 0) {
      // What an interrupted save left behind: only names of the temporary pattern, and only
      // those no live writer owns (a live one's stay).
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(run_dir_, ec)) {
        const std::string name = e.path().filename().string();
        // Holding the run lock stands in for asking about each owner. This save's own directory is
        // excluded in either case.
        if (is_temporary_name(name) && e.path().string() != p->temp_dir &&
            (holds_run_lock_ || temporary_owner_gone(e.path().string())))
          fs::remove_all(e.path(), ec);
      }
    }
    io::make_dir_with_mode(p->temp_dir, modes_.dir);
    if (rank == 0)  // who writes it, until it is renamed: see temporary_owner_gone
      io::write_file_atomic(join_path(p->temp_dir, kTempOwnerName), core::ProcessOwner::current().to_text());
  } catch (const std::exception& e) {
    setup_error = e.what();
  }

  // Host copies now: training goes on while a background save writes them.
  StateDict weights, moments;
  // A LoRA run: the adapters and their moments, gathered on rank 0 (a collective of every rank).
  io::TensorDict adapter_weights, adapter_moments;
  std::string adapter_config;
  if (lora) {
    // The moments arrive in the order of parameter_names, but gather expects the order of the
    // adapter matrices, so index_of sorts them into place. A slot still undefined afterwards means
    // that no name mapped to that matrix.
    std::vector<at::Tensor> m(lora->matrices().size()), v(lora->matrices().size());
    if (avg.size() != parameter_names.size() || avg_sq.size() != parameter_names.size())
      throw std::logic_error(str_cat("CheckpointWriter::start: ", avg.size(), " and ", avg_sq.size(), " moments for ",
                                     parameter_names.size(), " adapter parameters"));
    for (size_t i = 0; i < parameter_names.size(); ++i) {
      const int k = lora->index_of(parameter_names[i]);
      if (k < 0) throw std::logic_error(str_cat("CheckpointWriter::start: ", parameter_names[i], " is no adapter"));
      m[static_cast<size_t>(k)] = avg[i];
      v[static_cast<size_t>(k)] = avg_sq[i];
    }
    for (size_t k = 0; k < m.size(); ++k)
      if (!m[k].defined())
        throw std::logic_error(str_cat("CheckpointWriter::start: no moments for ", lora->matrices()[k].parameter));
    // Runs even when setup_error is set, because skipping a collective on one rank would leave the
    // others stuck in it.
    adapter_weights = lora->gather();
    for (const auto& [values, suffix] : {std::pair(&m, ".exp_avg"), std::pair(&v, ".exp_avg_sq")})
      for (const auto& item : lora->gather(*values)) adapter_moments.insert(item.key() + suffix, item.value());
    // Only the adapter weights are converted; the moments keep their own dtype.
    if (save_dtype_) {
      torch::NoGradGuard no_grad;
      for (auto& item : adapter_weights) item.value() = item.value().to(*save_dtype_);
    }
    adapter_config =
        adapter_config_json(lora->config(), fs::absolute(source_model_).lexically_normal().string()).dump(2) + "\n";
  }
  // Shard files come from full-model saves on the ranks in save_rank. In a LoRA run rank 0 writes
  // the gathered adapter instead. The remaining ranks still get a task, with an empty file list,
  // so that commit handles them all alike.
  const bool saves = !lora && model.save_rank.count(rank) > 0 && setup_error.empty();
  const int tp = ps::get_tensor_model_parallel_world_size();
  const std::string model_name =
      model_file(ps::get_tensor_model_parallel_rank(), tp, ps::get_pipeline_model_parallel_rank(),
                 ps::get_pipeline_model_parallel_world_size());
  // Must equal what optimizer_file returns for the same ranks, since that is the name resuming
  // looks for.
  const std::string opt_name = "optimizer-" + model_name;
  if (saves) {
    try {
      // config.json exactly as save_pretrained writes it, then the weights it hands over.
      model.save_pretrained(p->temp_dir, true, [&](model::llama::SaveTask, int64_t, StateDict state, std::string) {
        // Keeps the state handed over and returns a function that does nothing, so the weights are
        // written by the task below under this writer's control.
        weights = std::move(state);
        return std::function<void()>([] {});
      });
      if (save_dtype_) {
        torch::NoGradGuard no_grad;
        StateDict cast;
        for (const auto& item : weights) {
          // Undefined and integer tensors pass through unconverted.
          const at::Tensor& w = item.value();
          cast.insert(item.key(), w.defined() && at::isFloatingType(w.scalar_type()) ? w.to(*save_dtype_) : w);
        }
        weights = std::move(cast);
      }
      if (rank == 0) {
        // The final path is recorded, because the temporary one is gone after the rename.
        model.config->set("_name_or_path", p->final_dir);
        // What the files hold: save_pretrained stamped the parameters' dtype; the model's own
        // config keeps it.
        model::llama::LlamaConfig written = *model.config;
        if (save_dtype_) written.set("torch_dtype", model::llama::dtype_name(*save_dtype_));
        written.to_json_file(join_path(p->temp_dir, "config.json"));
      }
      torch::NoGradGuard no_grad;
      StateDict m1, m2;
      if (avg.size() != parameter_names.size() || avg_sq.size() != parameter_names.size())
        throw std::logic_error(str_cat("CheckpointWriter::start: ", avg.size(), " and ", avg_sq.size(), " moments for ",
                                       parameter_names.size(), " parameters"));
      for (size_t i = 0; i < parameter_names.size(); ++i) {
        // Parameters without a Hugging Face mapping have no name to be saved under, so their
        // moments are left out.
        if (!model.pipe2hf.contains(parameter_names[i])) continue;
        m1.insert(parameter_names[i], avg[i]);
        m2.insert(parameter_names[i], avg_sq[i]);
      }
      StateDict h1, h2;
      // Moments go through the same mapping as the weights, so they get the same names and shard
      // layout. read_stage_state relies on this when it runs get_weights_ over them.
      model::llama::put_weights_(h1, m1, model.pipe2hf, *model.config, tp);
      model::llama::put_weights_(h2, m2, model.pipe2hf, *model.config, tp);
      // For a tensor already on the CPU, to() returns the same storage. The clone makes the copy
      // independent, so that the next optimizer step can't alter moments a background save is
      // still writing.
      for (const auto& item : h1) moments.insert(item.key() + ".exp_avg", item.value().to(at::kCPU).clone());
      for (const auto& item : h2) moments.insert(item.key() + ".exp_avg_sq", item.value().to(at::kCPU).clone());
    } catch (const std::exception& e) {
      setup_error = e.what();
    }
  }
  std::string state_text;
  // Turned into text now, so later changes to the caller's trainer state do not reach a save in
  // progress.
  if (rank == 0) state_text = json_dump(trainer_state, 1) + "\n";
  if (lora && rank == 0 && setup_error.empty()) {
    try {
      // config.json of the model the adapters were trained on (what resuming compares).
      model::llama::LlamaConfig written = *model.config;
      written.set("_name_or_path", p->final_dir);
      written.to_json_file(join_path(p->temp_dir, "config.json"));
    } catch (const std::exception& e) {
      setup_error = e.what();
    }
  }

  // Moving the unique_ptr into pending_ leaves the Pending object where it is, so this pointer
  // stays valid. The destructor and commit both join the worker before the object is freed.
  // Everything else the task uses is captured by value or moved in, since this call may return
  // before the task ends.
  Pending* raw = p.get();
  const std::string temp = p->temp_dir;
  const std::vector<SideFile> side_files = side_files_;
  const io::DerivedModes modes = modes_;
  auto task = [raw, temp, side_files, modes, rank, saves, setup_error, model_name, opt_name,
               weights = std::move(weights), moments = std::move(moments), state_text, adapter_config,
               adapter_weights = std::move(adapter_weights), adapter_moments = std::move(adapter_moments)]() mutable {
    try {
      // Raised inside the task so that a setup failure takes the same route to commit as a failed
      // write.
      if (!setup_error.empty()) throw std::runtime_error(setup_error);
      save_hook("write");
      std::vector<std::string> names;
      if (saves) {
        io::save_file(weights, join_path(temp, model_name));
        names.push_back(model_name);
        // Frees the host copy as soon as its file is written, before the next one is started.
        weights = StateDict();
        io::save_file(moments, join_path(temp, opt_name));
        names.push_back(opt_name);
        moments = StateDict();
      }
      if (rank == 0 && !adapter_config.empty()) {
        io::write_file_atomic(join_path(temp, kAdapterConfigName), adapter_config);
        io::save_file(adapter_weights, join_path(temp, kAdapterModelName));
        io::save_file(adapter_moments, join_path(temp, kAdapterOptimizerName));
        names.insert(names.end(), {kAdapterConfigName, kAdapterModelName, kAdapterOptimizerName});
        adapter_weights = io::TensorDict();
        adapter_moments = io::TensorDict();
      }
      if (rank == 0) {
        io::write_file_atomic(join_path(temp, kTrainerStateName), state_text);
        names.push_back(kTrainerStateName);
        names.push_back("config.json");
        for (const auto& n : copy_side_files(side_files, temp)) names.push_back(n);
      }
      for (const auto& n : names) {
        // Applies to all files this rank wrote, side files included. Each is then described from
        // disk, and those sizes and checksums become the manifest's entries.
        io::set_mode(join_path(temp, n), modes.file);
        raw->files.push_back(io::describe_file(temp, n));
      }
    } catch (const std::exception& e) {
      // An exception leaving a thread's function would end the process, so it is turned into a
      // result that commit reads after the join.
      raw->ok = false;
      raw->error = e.what();
    }
    // Comes last, on success and failure alike, so a poller that sees it knows the results are in
    // place.
    raw->done = true;
  };
  // A foreground save writes before start returns but still needs commit to be published.
  if (background)
    p->worker = std::thread(std::move(task));
  else
    task();
  pending_ = std::move(p);
}

// Publishes the pending save, or fails on all ranks together. Each rank waits for its own writer,
// the results are exchanged, and a single failure stops the save before the final name is touched.
// Otherwise rank 0 alone changes the run directory and broadcasts the outcome. The call blocks
// until every rank has joined in, and the returned path is the same on each of them.
std::string CheckpointWriter::commit() {
  if (!pending_) throw std::logic_error("CheckpointWriter::commit without a save");
  // Taken out first, so the writer is ready for another start even if this call throws.
  std::unique_ptr<Pending> p = std::move(pending_);
  if (p->worker.joinable()) p->worker.join();
  save_hook("written");
  nlohmann::json mine = {{"ok", p->ok}, {"error", p->error}, {"files", nlohmann::json::array()}};
  for (const auto& f : p->files) mine["files"].push_back({f.name, f.size, f.xxh64});
  // Also serves as a barrier: a rank contributes only after its writes have ended, so rank 0 never
  // publishes a directory still being filled. Each rank ends up with the same combined file list.
  const auto all = ps::get_world_group()->all_gather_strings(json_dump(mine));
  const int rank = ps::get_rank();
  std::string failures;
  std::vector<io::ManifestEntry> files;
  for (size_t r = 0; r < all.size(); ++r) {
    const auto j = nlohmann::json::parse(all[r]);
    if (!j["ok"].get<bool>())
      failures += str_cat(failures.empty() ? "" : "; ", "rank ", r, ": ", j["error"].get<std::string>());
    for (const auto& f : j["files"])
      files.push_back({f[0].get<std::string>(), f[1].get<uint64_t>(), f[2].get<std::string>()});
  }
  const std::string name = step_dir_name(p->step);
  std::error_code ec;
  // The error type tells a rank whose fault it was: one whose own writes succeeded gets
  // PeerFailure, a failing one gets runtime_error. The message with all the failures is the same
  // for both.
  if (!failures.empty()) {
    if (rank == 0) fs::remove_all(p->temp_dir, ec);
    const std::string message = str_cat("checkpoint ", p->final_dir, " was not saved: ", failures);
    if (p->ok) throw PeerFailure(message);  // this rank's own writes succeeded
    throw std::runtime_error(message);
  }
  std::string commit_error;
  // The order carries the guarantee. The manifest goes in last and marks the directory as
  // complete, the directory is flushed, then renamed, and the pointer moves only after that. A
  // stop at an earlier point leaves a temporary name that a later save can clean up, while the
  // pointer still names the previous step.
  if (rank == 0) {
    try {
      save_hook("agreed");
      io::Manifest m;
      m.meta = {{"run_id", p->meta["run_id"]},
                {"step", p->step},
                {"tp", ps::get_tensor_model_parallel_world_size()},
                {"pp", ps::get_pipeline_model_parallel_world_size()},
                {"dp", ps::get_data_parallel_world_size()},
                {"vorlen_version", VORLEN_VERSION}};
      // Sorting by name makes the manifest independent of how files were spread over the ranks.
      std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
      m.files = files;
      io::write_manifest(p->temp_dir, m, modes_.file);
      save_hook("manifest");
      fsync_dir(p->temp_dir);
      if (fs::exists(p->final_dir, ec)) {
        // Swap the complete new directory with the old one in one step, then remove the old.
        if (::renameat2(AT_FDCWD, p->temp_dir.c_str(), AT_FDCWD, p->final_dir.c_str(), RENAME_EXCHANGE) != 0) {
          // A file system without the exchange: the old directory moves aside under a
          // temporary name first (the final name is briefly absent; `latest` still names
          // the previous checkpoint only if it is another step).
          const int err = errno;
          // These codes say that the exchange is unsupported here; others, such as a permission
          // error, are real failures and are not retried by another route.
          if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
            throw std::system_error(err, std::generic_category(),
                                    str_cat("cannot replace ", p->final_dir, " with ", p->temp_dir));
          // Inserts ".old" before the temporary suffix, giving
          // step-00000100.old.tmp.4321.000000001002, which differs from both names in use.
          const std::string aside = p->final_dir + ".old" + p->temp_dir.substr(p->final_dir.size());
          if (::rename(p->final_dir.c_str(), aside.c_str()) != 0 ||
              ::rename(p->temp_dir.c_str(), p->final_dir.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(),
                                    str_cat("cannot replace ", p->final_dir, " with ", p->temp_dir));
          // After the exchange the temporary name already holds the old checkpoint. Pointing
          // temp_dir at the moved one makes the cleanup below the same for both routes.
          p->temp_dir = aside;
        }
        // The old checkpoint now under the temporary name is ours to remove, as its record says.
        io::write_file_atomic(join_path(p->temp_dir, kTempOwnerName), core::ProcessOwner::current().to_text());
        // The rename is flushed before the old checkpoint is deleted, so a crash in between does
        // not lose both.
        fsync_dir(run_dir_);
        save_hook("renamed");
        fs::remove_all(p->temp_dir, ec);
      } else {
        if (::rename(p->temp_dir.c_str(), p->final_dir.c_str()) != 0)
          throw std::system_error(errno, std::generic_category(),
                                  str_cat("cannot rename ", p->temp_dir, " to ", p->final_dir));
        fsync_dir(run_dir_);
        save_hook("renamed");
      }
      fs::remove(join_path(p->final_dir, kTempOwnerName), ec);  // a complete checkpoint has no writer
      {
        // Replaced atomically and only once the step directory has its final name, so a reader
        // finds either the old pointer or the new one. resolve_step_dir strips the newline.
        io::AtomicFile latest(join_path(run_dir_, kLatestName));
        const std::string text = name + "\n";
        latest.write(text.data(), text.size());
        io::set_mode(latest.temp_path(), modes_.file);
        latest.commit();
      }
      save_hook("latest");
      if (keep_last_ > 0) {
        // Older complete checkpoints beyond the newest keep_last; later steps (of a run that
        // was resumed from an earlier one) are left alone.
        std::vector<std::pair<int64_t, fs::path>> older;
        for (const auto& e : fs::directory_iterator(run_dir_, ec)) {
          const auto s = parse_step_dir_name(e.path().filename().string());
          if (s && *s < p->step && fs::exists(e.path() / io::kManifestName, ec)) older.push_back({*s, e.path()});
        }
        std::sort(older.begin(), older.end());
        // The step just saved takes one of the keep_last places. With keep_last 3 and older steps
        // 100, 200, 300 and 400, keep is 2 and the loop removes 100 and 200. With keep_last 1 all
        // the older ones go.
        const size_t keep = static_cast<size_t>(keep_last_ - 1);
        for (size_t i = 0; i + keep < older.size(); ++i) fs::remove_all(older[i].second, ec);
      }
    } catch (const std::exception& e) {
      // Held back until after the broadcast, where the other ranks are waiting. If the rename had
      // already happened, the temporary path no longer exists and the removal has nothing to do.
      commit_error = e.what();
      fs::remove_all(p->temp_dir, ec);
    }
  }
  // Carries rank 0's verdict, 1 for success. Rank 0 then throws its own error text, while the
  // others know only that it failed and throw PeerFailure.
  at::Tensor ok = at::full({1}, commit_error.empty() ? 1 : 0, at::kLong);
  ps::get_world_group()->broadcast(ok, 0);
  if (!commit_error.empty()) throw std::runtime_error(str_cat("checkpoint ", p->final_dir, ": ", commit_error));
  if (ok.item<int64_t>() == 0) throw PeerFailure(str_cat("checkpoint ", p->final_dir, " failed on rank 0"));
  // The file count and the bytes added below cover the listed files, not the manifest itself. The
  // time runs from start, so for a background save it includes any wait before commit was called.
  last_ = SavedCheckpoint{p->final_dir, files.size(), 0,
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - p->started).count()};
  for (const auto& f : files) last_.bytes += f.size;
  return p->final_dir;
}

}  // namespace vorlen::train
