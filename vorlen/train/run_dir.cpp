/*
 * Decides whether a run may write into a directory, then holds that directory for it.
 * inspect_run_dir sorts the entries into a run's files, names to ignore and foreign ones, and
 * check_contents turns that into a refusal or lets the run pass. check_run_dir asks early and
 * keeps no hold, so RunDirLock::take asks again once it has the lock. The lock file carries a text
 * about its holder, which a refused process reads for its message.
 */
#include "vorlen/train/run_dir.h"

#include <algorithm>
#include <filesystem>

#include "vorlen/common/errors.h"
#include "vorlen/common/json_text.h"
#include "vorlen/core/process_owner.h"
#include "vorlen/io/atomic_file.h"
#include "vorlen/io/json_file.h"
#include "vorlen/io/permissions.h"
#include "vorlen/io/read_file.h"
#include "vorlen/train/checkpoint.h"

namespace vorlen::train {

namespace fs = std::filesystem;

namespace {

constexpr io::JsonLimits kRunRecordJson{"run record", uint64_t(1) << 22, 64};

std::string join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

// The run id a step directory's trainer_state.json records ("" when it cannot be read).
std::string run_id_of_step(const std::string& step_dir) {
  // A failure gives the same answer as a missing id: check_contents then sees an unknown run and
  // will not let another continue into it.
  try {
    return io::read_json_file(join(step_dir, kTrainerStateName), io::kTrainerStateJson).value("run_id", std::string());
  } catch (const std::exception&) {
    return "";
  }
}

// Who holds a lock file, for a message.
std::string holder_of(const std::string& lock_path) {
  const auto owner = core::ProcessOwner::from_text(io::FileLock::holder(lock_path));
  return owner ? owner->describe() : std::string("another process");
}

std::string in_use(const std::string& dir, const std::string& lock_path) {
  return str_cat("`save` ", dir, " is being written by ", holder_of(lock_path), " (it holds the run directory's lock ",
                 lock_path, "): wait for that run to end, or save elsewhere");
}

}  // namespace

RunDirContents inspect_run_dir(const std::string& dir, const std::vector<std::string>& also) {
  RunDirContents c;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return c;
  c.exists = true;
  std::string newest_step;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name == kRunLockName || is_temporary_name(name) || name == "plot.html" ||
        std::find(also.begin(), also.end(), name) != also.end())
      continue;
    if (name == kRunRecordName || name == kLatestName || (parse_step_dir_name(name) && e.is_directory(ec))) {
      c.has_run = true;
      continue;
    }
    // Directory order is unspecified, so the smallest name is kept: with notes.txt and data.bin
    // present, the message names data.bin.
    if (c.foreign.empty() || name < c.foreign) c.foreign = name;
  }
  const std::string record = join(dir, kRunRecordName);
  if (fs::exists(record, ec)) {
    try {
      c.run_id = io::read_json_file(record, kRunRecordJson).value("run_id", std::string());
    } catch (const std::exception&) {
    }
  }
  if (fs::exists(join(dir, kLatestName), ec)) {
    try {
      c.latest = resolve_step_dir(dir);
      if (c.run_id.empty()) c.run_id = run_id_of_step(c.latest);
    } catch (const std::exception&) {
    }
  }
  return c;
}

namespace {

void check_contents(const std::string& dir, const std::string& resume_run_id, bool overwrite,
                    const std::vector<std::string>& also) {
  const RunDirContents c = inspect_run_dir(dir, also);
  if (!c.exists) return;
  // Tested before `overwrite` is looked at, so a foreign file refuses the run even when
  // `overwrite` is given.
  if (!c.foreign.empty())
    throw ValueError(str_cat("`save` ", dir, " holds ", c.foreign,
                             ", which is not a training run's: save into a new or empty directory"));
  if (c.has_run) {
    const std::string what = str_cat(c.run_id.empty() ? std::string("a run") : "run " + c.run_id,
                                     c.latest.empty() ? std::string() : " (latest " + c.latest + ")");
    if (resume_run_id.empty() && !overwrite)
      throw ValueError(str_cat("`save` ", dir, " holds ", what, ": give `overwrite` to replace it, or `resume` ", dir,
                               " to continue it"));
    // An unknown id ("") differs from the resumed one too and is refused. A directory without a
    // run passes, so a run may resume into a new place.
    if (!resume_run_id.empty() && c.run_id != resume_run_id)
      throw ValueError(str_cat("`save` ", dir, " holds ", what, ", not run ", resume_run_id,
                               " that `resume` continues: save elsewhere"));
  }
}

}  // namespace

void check_run_dir(const std::string& dir, const std::string& resume_run_id, bool overwrite,
                   const std::vector<std::string>& also, bool check_lock) {
  check_contents(dir, resume_run_id, overwrite, also);
  if (!check_lock) return;
  // Held by a running job: refused now rather than when the ranks start.
  const std::string lock_path = join(dir, kRunLockName);
  std::error_code ec;
  // A shared request fails while a job has the exclusive lock, yet does not collide with another
  // check doing the same.
  if (fs::exists(lock_path, ec) && !io::FileLock::try_lock(lock_path, io::FileLock::kShared))
    throw ValueError(in_use(dir, lock_path));
}

RunDirLock RunDirLock::take(const std::string& dir, const std::string& run_id, const nlohmann::json& settings,
                            const std::string& resume_run_id, bool overwrite, unsigned dir_mode, unsigned file_mode,
                            const std::vector<std::string>& also) {
  std::error_code ec;
  // Read before the directory is made: created_ depends on it, and a directory that was already
  // there must outlive an empty run.
  const bool existed = fs::exists(dir, ec);
  // The added "/." evens out a trailing slash: runs/a and runs/a/ both normalize to runs/a/, whose
  // first parent_path is runs/a and second is runs. A bare name gives "", with no parent to make.
  const std::string parent = fs::path(dir + "/.").lexically_normal().parent_path().parent_path().string();
  if (!parent.empty()) io::make_dirs(parent);
  io::make_dir_with_mode(dir, dir_mode);
  const std::string lock_path = join(dir, kRunLockName);
  std::optional<io::FileLock> lock = io::FileLock::try_lock(lock_path, io::FileLock::kExclusive);
  if (!lock) throw ValueError(in_use(dir, lock_path));
  // From here on an object owns the lock, so a throw below, such as a refusal by check_contents,
  // releases it through the destructor.
  RunDirLock held(dir, std::move(*lock));
  held.run_id_ = run_id;
  held.settings_ = settings;
  held.file_mode_ = file_mode;
  held.created_ = !existed;
  held.lock_.describe(core::ProcessOwner::current().to_text());
  io::set_mode(lock_path, file_mode);
  check_contents(dir, resume_run_id, overwrite, also);  // under the lock: nobody else changes it now

  if (resume_run_id.empty() && inspect_run_dir(dir, also).has_run) {
    // `overwrite`: the old run goes, and its temporaries (their writer is gone: we hold the lock).
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      // The lock file stays because the lock is on it: with the name gone, another process could
      // create a new file there and lock that.
      if (name != kRunLockName && std::find(also.begin(), also.end(), name) == also.end()) fs::remove_all(e.path(), ec);
    }
  }
  return held;
}

void RunDirLock::record() {
  const std::string path = join(dir_, kRunRecordName);
  std::error_code ec;
  if (fs::exists(path, ec)) return;
  const nlohmann::json r = {{"format", "vorlen-run"}, {"version", 1}, {"run_id", run_id_}, {"settings", settings_}};
  io::AtomicFile out(path);
  const std::string text = json_dump(r, 1) + "\n";
  out.write(text.data(), text.size());
  // Set on the temporary file, so run.json already has its mode when it appears under its name.
  io::set_mode(out.temp_path(), file_mode_);
  out.commit();
}

RunDirLock::~RunDirLock() {
  if (!lock_.held()) return;  // moved from
  // Must come before the is_empty test, as the lock file is itself an entry of the directory.
  lock_.release(true);
  std::error_code ec;
  if (created_ && fs::is_empty(dir_, ec) && !ec) fs::remove(dir_, ec);
}

bool temporary_owner_gone(const std::string& temp_dir) {
  std::string text;
  try {
    text = io::read_whole_file(join(temp_dir, kTempOwnerName), "owner record", 4096);
  } catch (const std::exception&) {
    return false;  // no record (yet): nothing proves its writer is gone
  }
  const auto owner = core::ProcessOwner::from_text(text);
  // An owner text that does not parse proves nothing either, and the directory is kept.
  return owner && owner->certainly_gone();
}

}  // namespace vorlen::train
