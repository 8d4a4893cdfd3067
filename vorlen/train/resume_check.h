// What a resumed run must share with the run it continues, checked against the checkpoint's
// trainer_state.json before any work. The samples a run has consumed and the ones it holds out
// are positions in its token stream: the data (by fingerprint, wherever the file now is), the
// evaluation split, the sequence length, the tokenizer and how documents become tokens, and
// the vocabulary must be the run's, or the resumed run is refused naming the setting. The
// schedule (`lr`, `steps`, `warmup`, `min_lr`) may change, but only when asked for
// (`override`), and what changed is printed.
//
//   check_resume(config, model_config);                  // ValueError naming the setting
//   adopt_schedule(&config_before_flags, checkpoint);    // a front end: settings not given keep the run's
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/train/config.h"

namespace vorlen::train {

struct Checkpoint;

/// A fingerprint of a file's content that a copy or a move keeps: its size and the XXH64 of
/// its bytes (of 16 evenly spread blocks of 1 MiB when it is larger than 16 MiB).
/// {"size": N, "xxh64": "hex"}; null for an empty path. FormatError naming the file when it
/// cannot be read.
nlohmann::json file_fingerprint(const std::string& path);

/// What a run's token stream is made of, recorded in trainer_state.json as "inputs": the
/// fingerprints of `data`, `eval_data` and the tokenizer's files.
nlohmann::json run_inputs(const JobConfig& config);

/// The names of the files a run writes into its `save` directory besides its checkpoints:
/// its `json_log` when that lies there (run_dir.h).
std::vector<std::string> run_dir_own_files(const JobConfig& config);

/// Checks that need no process group, before any work: what resuming needs of the checkpoint
/// (trainer_state.json, manifest, sizes, model config), the inputs and settings above against
/// the run's, and the run `save` holds. Throws ValueError naming the setting or file. Returns
/// the schedule changes `override` applies ("lr 0.001 -> 0.0005, steps 20 -> 40"), "" when
/// none. `check_lock` false leaves out whether another process holds the run directory: the
/// job's other ranks, whose rank 0 may still be releasing the run before this one.
std::string check_resume(const JobConfig& config, const model::llama::LlamaConfig& model_config,
                         bool check_lock = true);

/// The schedule settings (`lr`, `steps`, `warmup`, `min_lr`) of the run `resume` names, set
/// in `config`: a front end applies them before the settings it was given, so that what is
/// not given continues the run. Nothing when `resume` cannot be read (check_resume says why).
void adopt_schedule(JobConfig* config, const std::string& resume);

}  // namespace vorlen::train
