// Training checkpoints: everything a run needs to continue, in one directory per step.
//
//   RUN/step-00000100/   config.json and tensor-TT-of-TT-pipeline-PP-of-PP.safetensors exactly
//                        as save_pretrained writes them (so `vorlen merge` takes the directory);
//                        optimizer-tensor-TT-of-TT-pipeline-PP-of-PP.safetensors: AdamW's
//                        "NAME.exp_avg" and "NAME.exp_avg_sq" of each weight NAME the rank
//                        holds, under the Hugging Face names and tensor-parallel cuts of the
//                        weights (tensors.h), so they are joined and re-cut like the weights;
//                        trainer_state.json (step, schedule, data position, RNG, layout, losses);
//                        the tokenizer and generation files of the source model; and
//                        manifest.json, written last: every file with its size and XXH64.
//   RUN/latest           "step-00000100\n": the newest complete step directory.
//
// A save becomes visible only when it is complete on every rank: each rank writes its files
// into RUN/step-00000100.tmp.<pid>.<hex> (the project's temporary-name pattern, see
// atomic_file.h), the ranks agree that every write succeeded (a collective), then rank 0 writes
// the manifest, renames the directory into place and replaces RUN/latest atomically (write,
// rename, fsync of RUN). A step directory that already exists is swapped with the new one in
// one rename (RENAME_EXCHANGE) and only then removed: the final name always holds one complete
// checkpoint, never a mix. Temporaries an interrupted save left in RUN are removed by the next
// save. Readers (resume, merge, eval) check the files against the manifest first.
//
// A LoRA run (lora.h) saves its adapters instead of the model: no per-rank files, but, written
// by global rank 0 as full tensors, adapter_config.json and adapter_model.safetensors as PEFT
// writes them (so the step directory is a PEFT adapter directory) and
// adapter_optimizer.safetensors with the AdamW moments under the same keys ("KEY.exp_avg",
// "KEY.exp_avg_sq"); config.json (the base model's), trainer_state.json, the side files and the
// manifest as above.
#pragma once

#include <ATen/core/Tensor.h>
#include <torch/ordered_dict.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorlen/io/atomic_file.h"
#include "vorlen/io/manifest.h"
#include "vorlen/io/permissions.h"
#include "vorlen/io/tensor_dict.h"
#include "vorlen/train/adapter_files.h"

namespace vorlen::model::llama {
class LlamaForCausalLMPipe;
class LlamaConfig;
}  // namespace vorlen::model::llama
namespace vorlen::pipe {
class AdamW;
}

namespace vorlen::train {

inline constexpr const char* kTrainerStateName = "trainer_state.json";
inline constexpr const char* kAdapterOptimizerName = "adapter_optimizer.safetensors";
inline constexpr const char* kLatestName = "latest";

/// "step-00000100".
std::string step_dir_name(int64_t step);
/// The step of a step directory name, or nothing for another name.
std::optional<int64_t> parse_step_dir_name(const std::string& name);
/// "optimizer-tensor-01-of-02-pipeline-02-of-02.safetensors": the optimizer file beside
/// model_file(t, tp, p, pp); merge and the cache never take it for a model file.
std::string optimizer_file(int tp_rank, int tp_size, int pp_rank, int pp_size);
/// True for names of the form "<name>.tmp.<pid>.<12 hex digits>" that AtomicFile and the
/// checkpoint writer give to what they are still writing (io/atomic_file.h).
using io::is_temporary_name;

/// Files copied from the source model directory into each checkpoint when they exist.
const std::vector<std::string>& model_side_files();
/// A side file to copy: its name in the copy, and the path it is copied from.
using SideFile = std::pair<std::string, std::string>;
/// Where a model's side files come from, those that exist: the tokenizer files from
/// `tokenizer` when one is given (a directory: its tokenizer.json, tokenizer.model,
/// tokenizer_config.json and special_tokens_map.json; a file: that file alone, as
/// tokenizer.json when it ends in ".json", else as tokenizer.model, which is how
/// text::Tokenizer::load reads it), else from `model_dir`; generation_config.json from
/// `model_dir`, else from the tokenizer's directory.
std::vector<SideFile> side_file_sources(const std::string& model_dir, const std::string& tokenizer = "");
/// Copies them into `to` (atomically, with `mode`); returns their names.
std::vector<std::string> copy_side_files(const std::vector<SideFile>& files, const std::string& to, unsigned mode = 0);
/// copy_side_files(side_file_sources(from), to, mode).
std::vector<std::string> copy_model_side_files(const std::string& from, const std::string& to, unsigned mode = 0);

/// True when `dir` is a run directory (holds `latest`) or a step directory (holds
/// trainer_state.json or a manifest).
bool is_training_checkpoint(const std::string& dir);
/// A run directory's latest step directory, or `dir` itself when it is not a run directory.
/// Throws ValueError naming `latest` when it is malformed or names a missing directory.
std::string resolve_step_dir(const std::string& dir);
/// Checks a directory against its manifest when it has one (FormatError naming the file);
/// returns whether it had one.
bool verify_directory(const std::string& dir);

/// A step directory opened for resuming: its state and manifest, checked.
struct Checkpoint {
  std::string dir;
  nlohmann::json state;  // trainer_state.json
  io::Manifest manifest;
  int64_t step = 0;
  int tp = 0, pp = 0, dp = 0;
  std::string run_id;
  bool adapter = false;  // a LoRA run's: adapter files instead of per-rank ones
};

/// Opens `path` (a run directory: its latest step; or a step directory) and checks, reading
/// no weights: trainer_state.json present and well-formed (bounded reader; every required
/// field, naming it), the manifest present, of the same run and step, listing every model
/// and optimizer file of the layout with the sizes they have. Throws ValueError or
/// FormatError naming the directory and the field or file.
Checkpoint open_checkpoint(const std::string& path);

/// Throws ValueError naming the first field in which the checkpoint's config.json and
/// `config` describe different models (settings that only concern training, and names and
/// versions, are not compared).
void check_same_model(const Checkpoint& checkpoint, const model::llama::LlamaConfig& config);

/// A LoRA run's checkpoint: its adapter (adapter_files.h) and the adapter's AdamW moments, full
/// tensors under PEFT's keys, each file checked against the manifest. FormatError naming the
/// file and tensor when one is missing or of another shape than the adapter's tensor.
struct AdapterState {
  Adapter adapter;
  io::TensorDict exp_avg, exp_avg_sq;
};
AdapterState read_adapter_state(const Checkpoint& checkpoint);

/// What a rank loads from a checkpoint of any layout, for the stage it holds.
struct StageState {
  /// Pipeline name -> this rank's shard, for every parameter of the stage.
  torch::OrderedDict<std::string, at::Tensor> weights, exp_avg, exp_avg_sq;
};

/// Reads this rank's shard of the weights (and, with `moments`, of the AdamW moments) of
/// every parameter of `model`'s stage from `checkpoint`, whatever tp x pp it was saved at:
/// only the saved files holding tensors of this stage are read, each checked against the
/// manifest first; a tensor cut for another tensor-parallel size is joined from its shards
/// and cut again (merge.h, weight_conversion.h). Throws FormatError naming the file or tensor.
StageState read_stage_state(const Checkpoint& checkpoint, const model::llama::LlamaForCausalLMPipe& model,
                            bool moments);

/// Writes a rank's part of one checkpoint and commits it with every other rank.
///
///   CheckpointWriter w(run_dir, source_model_dir);
///   w.start(step, model, optimizer, state_json, background);  // every rank
///   ...                                                        // training may go on
///   std::string dir = w.commit();  // collective: every rank, after its writes are done
class CheckpointWriter {
 public:
  /// `run_dir`: where step directories go; `source_model`: the model directory training
  /// started from (its side files, unless set_side_files says otherwise; permissions);
  /// keep_last 0 keeps every checkpoint.
  CheckpointWriter(std::string run_dir, std::string source_model, int keep_last = 0);
  /// The side files rank 0 copies into every checkpoint (side_file_sources).
  void set_side_files(std::vector<SideFile> files) { side_files_ = std::move(files); }
  /// Rank 0 holds the run directory's lock (run_dir.h) for as long as this writer lives: a
  /// temporary another process left there is abandoned (its writer let the lock go) and
  /// removed. Without it, only those whose writer has certainly ended are.
  void set_holds_run_lock(bool holds) { holds_run_lock_ = holds; }
  ~CheckpointWriter();
  CheckpointWriter(const CheckpointWriter&) = delete;
  CheckpointWriter& operator=(const CheckpointWriter&) = delete;

  /// Takes host copies of this rank's weights and moments (of an optimiser over every
  /// trainable parameter) and writes them (with `background`, on a worker thread) into the step's temporary directory;
  /// rank 0 adds config.json, trainer_state.json and the source model's side files. Every rank calls it. A save still
  /// pending is committed first (a collective).
  void start(int64_t step, model::llama::LlamaForCausalLMPipe& model, const pipe::AdamW& optimizer,
             const std::vector<std::string>& parameter_names, const nlohmann::json& trainer_state, bool background);
  /// The same with the full-shape moments given (one per parameter name, in its order; those
  /// of a sharded optimiser, gathered): only ranks that save read them.
  /// With `lora` (a LoRA run: the parameters are its adapters) the adapters and their moments
  /// are gathered on rank 0, which writes the adapter files (see the banner): every rank calls
  /// it with its own moments (each rank's, also when sharded: gathered with keep everywhere).
  void start(int64_t step, model::llama::LlamaForCausalLMPipe& model, const std::vector<at::Tensor>& exp_avg,
             const std::vector<at::Tensor>& exp_avg_sq, const std::vector<std::string>& parameter_names,
             const nlohmann::json& trainer_state, bool background, const LoraAdapters* lora = nullptr);
  /// The dtype floating weights are written in (config.json's torch_dtype says so);
  /// nullopt: the parameters' own. Optimiser moments are always written as they are.
  void set_save_dtype(c10::optional<c10::ScalarType> dtype) { save_dtype_ = dtype; }
  /// A save was started and not yet committed.
  bool pending() const;
  /// This rank's writes are done (always after a foreground start).
  bool writes_done() const;
  /// Collective over every rank: waits for this rank's writes, agrees with every rank, and
  /// (rank 0) writes the manifest, renames the step directory into place, replaces `latest`
  /// and removes checkpoints beyond keep_last. Returns the step directory; throws naming the
  /// ranks and their errors when any write failed (the temporary is removed, `latest` and
  /// every complete checkpoint stay as they were).
  std::string commit();
  /// The step of the pending save.
  int64_t pending_step() const;

  /// The checkpoint commit() made last: its directory, files, bytes and the seconds from
  /// start() to its commit.
  struct SavedCheckpoint {
    std::string dir;
    size_t files = 0;
    uint64_t bytes = 0;
    double seconds = 0;
  };
  const SavedCheckpoint& last_saved() const { return last_; }

 private:
  struct Pending;
  std::string run_dir_, source_model_;
  int keep_last_;
  io::DerivedModes modes_;
  std::unique_ptr<Pending> pending_;
  uint64_t saves_ = 0;
  SavedCheckpoint last_;
  c10::optional<c10::ScalarType> save_dtype_;
  std::string temp_tag_;  // agreed by every rank: the ".tmp.<pid>.<hex>" of this run's saves
  std::vector<SideFile> side_files_;
  bool holds_run_lock_ = false;
};

/// Called at each named point of the save protocol, on the rank that reaches it: "write" (on
/// the thread that writes, before its files; an exception thrown there fails this rank's
/// write), "written" (its files written, before the agreement), "agreed" (rank 0, before the
/// manifest), "manifest" (before the rename), "renamed" (before `latest` is replaced), "latest"
/// (before old checkpoints are removed). For tests that interrupt a save there; none by
/// default. Set it before any save starts.
using SavePointObserver = std::function<void(const char* point)>;
void set_save_point_observer(SavePointObserver observer);

}  // namespace vorlen::train
