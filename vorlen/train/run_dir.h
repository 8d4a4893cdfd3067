// A run directory (`save`) and its owner. It holds one run: run.json (the run id and the
// settings it started with), the step directories, `latest`, the temporaries of saves in
// progress and the lock file. A new run is refused where another run's files are (unless
// `overwrite` replaces them) or where anything else is; a resumed run only continues its own.
// One process writes it at a time: global rank 0 of the job holds an advisory lock on
// .vorlen-lock for the whole run, and a second job that finds it held is refused, told who
// holds it.
//
//   check_run_dir(save, "", false);                      // before any rank starts: ValueError when refused
//   RunDirLock lock = RunDirLock::take(save, run_id, settings, false, false);  // rank 0, for the run
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "vorlen/io/file_lock.h"

namespace vorlen::train {

/// The names a run directory keeps besides its step directories and temporaries (and its
/// plot, plot.html).
inline constexpr const char* kRunRecordName = "run.json";
inline constexpr const char* kRunLockName = ".vorlen-lock";

/// What a directory holds, as a run directory.
struct RunDirContents {
  bool exists = false;
  /// The run whose files it holds: run.json's id, or (for a run saved before run.json was
  /// written) the one in the trainer_state.json of the step `latest` names; "" when unknown.
  std::string run_id;
  /// It holds a run's files (run.json, `latest` or a step directory).
  bool has_run = false;
  /// The newest step directory named by `latest`, "" when none.
  std::string latest;
  /// The first entry that is not a run's ("" when none).
  std::string foreign;
};

/// `also`: names of files the run writes there besides its checkpoints (its log, its plot),
/// which are not foreign.
RunDirContents inspect_run_dir(const std::string& dir, const std::vector<std::string>& also = {});

/// The checks of `save` DIR before a run writes it: refused (ValueError naming the directory
/// and what it holds) when it holds files that are not a run's; when it holds another run
/// (`resume_run_id` empty: a new run, unless `overwrite`; else a run other than that one);
/// and, with `check_lock`, when another process holds its lock. `also` as for inspect_run_dir.
void check_run_dir(const std::string& dir, const std::string& resume_run_id, bool overwrite,
                   const std::vector<std::string>& also = {}, bool check_lock = true);

/// Rank 0's hold on a run directory for the length of a run. Released, the lock file goes,
/// and so does a directory the run created and saved nothing in.
class RunDirLock {
 public:
  /// Creates `dir` when missing, takes its lock (refused, naming the holder, when another
  /// process holds it), repeats check_run_dir under the lock, and removes the old run's
  /// files when a new run `overwrite`s them (not those named in `also`: this run's own).
  static RunDirLock take(const std::string& dir, const std::string& run_id, const nlohmann::json& settings,
                         const std::string& resume_run_id, bool overwrite, unsigned dir_mode, unsigned file_mode,
                         const std::vector<std::string>& also = {});
  /// Writes run.json (the run id and the settings) unless the directory has it: after the
  /// run's first checkpoint, so that a run that saves nothing leaves nothing.
  void record();

  RunDirLock(RunDirLock&&) noexcept = default;
  RunDirLock& operator=(RunDirLock&&) = delete;
  ~RunDirLock();

  const std::string& dir() const { return dir_; }

 private:
  RunDirLock(std::string dir, io::FileLock lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}
  std::string dir_;
  io::FileLock lock_;
  std::string run_id_;
  nlohmann::json settings_;
  unsigned file_mode_ = 0600;
  bool created_ = false;
};

/// The owner record of a save's temporary directory (the rank 0 that writes it), kept inside
/// it while it is written.
inline constexpr const char* kTempOwnerName = ".owner";

/// Whether a temporary directory left in a run directory may be removed: its owner record
/// says its writer has certainly ended (core::ProcessOwner::certainly_gone).
bool temporary_owner_gone(const std::string& temp_dir);

}  // namespace vorlen::train
