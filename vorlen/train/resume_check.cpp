/*
 * Decides whether a job may continue from a checkpoint, so that the samples already consumed still
 * mean the same data. check_resume opens the checkpoint and goes from the model and LoRA kind
 * through sequence length and run directory to data settings, file contents and schedule, throwing
 * at the first mismatch. File contents are compared as fingerprints: run_inputs computes them for
 * the present job, and compare_settings holds them against the "inputs" entry of the checkpoint's
 * state. A schedule change is the one difference that can be allowed, and it comes back as text.
 * adopt_schedule belongs before check_resume, and settings meant to differ from the run's must be
 * applied after it.
 */
#include "vorlen/train/resume_check.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/common/xxh64.h"
#include "vorlen/io/read_file.h"
#include "vorlen/train/adapter_files.h"
#include "vorlen/train/checkpoint.h"
#include "vorlen/train/run_dir.h"
#include "vorlen/train/token_cache.h"

namespace vorlen::train {

namespace fs = std::filesystem;

// Size and hash of a file's content, null for an empty path. Up to 16 MiB the whole file is
// hashed; beyond that only 16 blocks of 1 MiB, so the cost stops growing with the file. Block
// size, block count and key names are part of the recorded value: change them and files that did
// not change no longer match older checkpoints.
nlohmann::json file_fingerprint(const std::string& path) {
  if (path.empty()) return nullptr;
  constexpr uint64_t kBlock = uint64_t(1) << 20, kBlocks = 16;
  io::ReadFile f(path, path);
  const uint64_t size = f.size();
  Xxh64 h;
  std::vector<char> buf(kBlock);
  // Feeds the range to the hash in pieces no larger than `buf`; the pieces' order matters, their
  // size does not.
  auto hash_range = [&](uint64_t at, uint64_t n) {
    while (n > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n, kBlock));
      f.read_at(buf.data(), want, at);
      h.update(buf.data(), want);
      at += want;
      n -= want;
    }
  };
  // For 31 MiB the stride is (31 - 1) / 15 = 2 MiB, so blocks start at 0, 2, ... 30 MiB. The
  // division rounds down, so no block reaches past the end.
  if (size <= kBlock * kBlocks) {
    hash_range(0, size);
  } else {
    // Block i starts at i/(n-1) of the way: the first and the last blocks are always in.
    for (uint64_t i = 0; i < kBlocks; ++i) hash_range((size - kBlock) / (kBlocks - 1) * i, kBlock);
  }
  return {{"size", size}, {"xxh64", hex64(h.digest())}};
}

// Tokenizer files are keyed by file name without directory, so a tokenizer moved elsewhere still
// matches. All three keys are present even when null, which compare_settings needs to index the
// result.
nlohmann::json run_inputs(const JobConfig& c) {
  nlohmann::json tok = nullptr;
  if (!c.data.tokenizer().empty()) {
    tok = nlohmann::json::object();
    for (const auto& f : tokenizer_files(c.data.tokenizer()))
      tok[fs::path(f).filename().string()] = file_fingerprint(f);
  }
  return {{"data", file_fingerprint(c.data.data())},
          {"eval_data", file_fingerprint(c.eval.eval_data())},
          {"tokenizer", tok}};
}

namespace {

std::string shown(const nlohmann::json& v) {
  if (v.is_null()) return "none";
  if (v.is_string()) return v.get<std::string>().empty() ? "none" : v.get<std::string>();
  return v.dump();
}

// Refuses a resumed run whose `setting` is `now` where the run it continues had `then`.
[[noreturn]] void refuse(const Checkpoint& k, const std::string& setting, const std::string& now,
                         const std::string& then, const std::string& why) {
  throw ValueError(str_cat("`resume` ", k.dir, ": `", setting, "` is ", now, " in this run but ", then,
                           " in the run it continues (", why, "): give the run's, or start a new run"));
}

// Settings are compared before files because they cost nothing, while the fingerprints read the
// data.
void compare_settings(const Checkpoint& k, const JobConfig& c) {
  JobConfig saved;
  try {
    saved = JobConfig::from_json(k.state);
  } catch (const std::exception& e) {
    throw ValueError(str_cat("`resume` ", k.dir, ": ", kTrainerStateName, ": ", e.what()));
  }
  const char* stream = "the samples it has consumed are positions in that token stream";
  auto same = [&](const std::string& setting, const nlohmann::json& now, const nlohmann::json& then, const char* why) {
    if (now != then) refuse(k, setting, shown(now), shown(then), why);
  };
  same("data_format", c.data.data_format(), saved.data.data_format(), stream);
  // Only the presence of a tokenizer is compared here, not its path; its content is compared
  // below. Past this line both runs have one or neither does, so `field` and `append_eos` matter
  // only in the first case.
  same("tokenizer", !c.data.tokenizer().empty(), !saved.data.tokenizer().empty(),
       "text or token ids: another token stream");
  if (!c.data.tokenizer().empty()) {
    same("field", c.data.field(), saved.data.field(), stream);
    same("append_eos", c.data.append_eos(), saved.data.append_eos(), stream);
  }
  same("pack", c.data.pack(), saved.data.pack(), "examples packed several to a sequence or one each: other samples");
  same("shuffle", c.data.shuffle(), saved.data.shuffle(), "another order of the samples");
  same("eval_fraction", c.eval.eval_fraction(), saved.eval.eval_fraction(),
       "the held-out samples would move between training and evaluation");
  same("eval_data", !c.eval.eval_data().empty(), !saved.eval.eval_data().empty(), "another evaluation");

  // The files themselves, by content (a run saved before they were recorded is not checked).
  const nlohmann::json recorded = k.state.value("inputs", nlohmann::json());
  if (!recorded.is_object()) return;
  const nlohmann::json now = run_inputs(c);
  auto same_file = [&](const char* key, const std::string& setting, const std::string& path, const char* why) {
    const nlohmann::json then = recorded.value(key, nlohmann::json());
    // A null record means there is no earlier fingerprint to hold the file against.
    if (!then.is_null() && then != now[key])
      throw ValueError(str_cat("`resume` ", k.dir, ": `", setting, "` ", path, " is not the file the run it continues ",
                               "read (", now[key].dump(), " now, ", then.dump(), " then; ", why,
                               "): give the run's, or start a new run"));
  };
  same_file("data", "data", c.data.data(), stream);
  same_file("eval_data", "eval_data", c.eval.eval_data(), "another evaluation");
  same_file("tokenizer", "tokenizer", c.data.tokenizer(), "another vocabulary: the same text gives other ids");
}

// The schedule settings as text, by name.
std::vector<std::pair<std::string, std::string>> schedule_values(const ScheduleConfig& s) {
  // check_resume pairs two of these lists by index, so the order must be fixed. Rates go through
  // JSON because std::to_string keeps six decimals and would turn 1e-7 into 0.000000, hiding a
  // change.
  return {{"lr", nlohmann::json(s.lr()).dump()},
          {"steps", std::to_string(s.steps())},
          {"warmup", std::to_string(s.warmup())},
          {"min_lr", s.min_lr() ? nlohmann::json(*s.min_lr()).dump() : "none"}};
}

}  // namespace

// Name of the JSON log if it lies directly in the save directory, else nothing. Both paths are
// made absolute and normalised first, and a trailing slash is dropped: save "runs/a/" with log
// "runs/a/log.jsonl" gives "log.jsonl".
std::vector<std::string> run_dir_own_files(const JobConfig& c) {
  const std::string& log = c.logging.json_log();
  if (log.empty() || c.checkpoint.save().empty()) return {};
  std::error_code ec;
  const fs::path run = fs::absolute(c.checkpoint.save(), ec).lexically_normal();
  const fs::path at = fs::absolute(log, ec).lexically_normal();
  auto trimmed = [](fs::path p) { return p.filename().empty() ? p.parent_path() : p; };
  if (trimmed(at.parent_path()) != trimmed(run)) return {};
  return {at.filename().string()};
}

// Returns the schedule changes that `override` let through, such as "steps 1000 -> 2000, warmup 0
// -> 100"; empty for a new run or an unchanged schedule.
std::string check_resume(const JobConfig& c, const model::llama::LlamaConfig& config, bool check_lock) {
  const std::string& resume = c.checkpoint.resume();
  if (resume.empty()) {
    if (!c.checkpoint.save().empty())
      check_run_dir(c.checkpoint.save(), "", c.checkpoint.overwrite(), run_dir_own_files(c), check_lock);
    return "";
  }
  const Checkpoint k = open_checkpoint(resume);
  check_same_model(k, config);
  if (k.adapter != c.lora.enabled())
    throw ValueError(k.adapter ? str_cat("`resume` ", k.dir,
                                         " is a LoRA run's checkpoint (its adapters, no model): resume it with "
                                         "the run's `lora_rank`")
                               : str_cat("`resume` ", k.dir,
                                         " is a checkpoint of the whole model: resume it without `lora_rank` and "
                                         "`lora`"));
  if (k.adapter) {
    LoraConfig saved;
    try {
      saved = read_adapter_config(k.dir);
    } catch (const FormatError& e) {
      throw ValueError(str_cat("`resume` ", e.what()));
    }
    c.lora.lora_config(&saved, k.dir);
  }
  const int64_t saved_seq = k.state["layout"]["seq_len"].get<int64_t>();
  if (saved_seq != c.layout.seq_len())
    refuse(k, "seq_len", std::to_string(c.layout.seq_len()), std::to_string(saved_seq),
           "the data position counts samples of it");
  if (!c.checkpoint.save().empty())
    check_run_dir(c.checkpoint.save(), k.run_id, false, run_dir_own_files(c), check_lock);
  compare_settings(k, c);

  // The schedule: changed only when asked for.
  JobConfig saved;
  // Parsing the state again relies on compare_settings having run first, since that is where a
  // parse failure gets a message naming the checkpoint.
  saved.schedule = JobConfig::from_json(k.state).schedule;
  const auto before = schedule_values(saved.schedule), after = schedule_values(c.schedule);
  std::string changes;
  for (size_t i = 0; i < before.size(); ++i)
    if (before[i].second != after[i].second)
      changes += str_cat(changes.empty() ? "" : ", ", before[i].first, " ", before[i].second, " -> ", after[i].second);
  if (!changes.empty() && !c.checkpoint.override())
    throw ValueError(str_cat("`resume` ", k.dir, ": the schedule differs from the run's (", changes,
                             "): give `override` to apply the change, or leave those settings out to keep the run's"));
  // Applies even with `override`: a checkpoint at step 800 cannot continue with `steps` 500, while
  // 800 is accepted.
  if (k.step > c.schedule.steps())
    throw ValueError(str_cat("`resume` ", k.dir, " is at step ", k.step, ", beyond `steps` ", c.schedule.steps(),
                             " (`steps` counts the steps of the whole run)"));
  return changes;
}

void adopt_schedule(JobConfig* config, const std::string& resume) {
  if (resume.empty()) return;
  try {
    // The state is parsed completely before the first setter runs, so a checkpoint that cannot be
    // read leaves `config` as it was.
    const JobConfig saved = JobConfig::from_json(open_checkpoint(resume).state);
    config->schedule.lr(saved.schedule.lr())
        .steps(saved.schedule.steps())
        .warmup(saved.schedule.warmup())
        .min_lr(saved.schedule.min_lr());
  } catch (const std::exception&) {
    // check_resume reports it
  }
}

}  // namespace vorlen::train
