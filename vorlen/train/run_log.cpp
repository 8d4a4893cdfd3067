/*
 * Turns a JSON-lines training log into per-step series, piece by piece while the log may still be
 * growing, and finds that log in a run directory. RunLogReader::update splits the new bytes into
 * lines and hands them to read_line, which files each record in log_ by its event. Steps within a
 * series stay strictly ascending, which the binary searches rely on; add_point and truncate_after
 * keep it so when a resumed run goes over old steps again.
 */
#include "vorlen/train/run_log.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "vorlen/common/errors.h"
#include "vorlen/io/read_file.h"
#include "vorlen/train/config.h"
#include "vorlen/train/trainer.h"

namespace vorlen::train {
namespace {

using nlohmann::json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A log line is a few hundred bytes; a longer one means the file is not a log.
constexpr size_t kMaxLine = size_t(64) << 20;

// The line with bare NaN, Infinity and -Infinity outside strings quoted, so that the JSON
// parser takes them (as strings that number_of() reads back).
std::string quote_non_finite(const std::string& line) {
  if (line.find("NaN") == std::string::npos && line.find("Infinity") == std::string::npos) return line;
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      out += c;
      // Copies the character after a backslash along with it, so an escaped quote does not end the
      // string.
      if (c == '\\' && i + 1 < line.size())
        out += line[++i];
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    bool matched = false;
    for (const char* word : {"-Infinity", "Infinity", "NaN"}) {
      const size_t n = std::char_traits<char>::length(word);
      if (line.compare(i, n, word) == 0) {
        out += '"';
        out += word;
        out += '"';
        i += n - 1;
        matched = true;
        break;
      }
    }
    if (!matched) out += c;
  }
  return out;
}

// A logged number: a JSON number, null (not finite), or the words of quote_non_finite.
bool number_of(const json& v, double* out) {
  if (v.is_number()) {
    *out = v.get<double>();
    return true;
  }
  if (v.is_null()) {
    *out = kNaN;
    return true;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "NaN")
      *out = kNaN;
    else if (s == "Infinity")
      *out = std::numeric_limits<double>::infinity();
    else if (s == "-Infinity")
      *out = -std::numeric_limits<double>::infinity();
    else
      return false;
    return true;
  }
  return false;
}

// A step number: a whole JSON number >= 0.
bool step_of(const json& record, const char* key, int64_t* out) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return false;
  const double d = it->get<double>();
  // Written as !(d >= 0) so that NaN fails too. Up to 9e15, which is below 2^53, a double holds
  // whole numbers exactly: 100.0 reads as 100, while 2.5 and 1e30 are refused before the cast.
  if (!(d >= 0) || d > 9e15 || d != std::floor(d)) return false;
  *out = it->is_number_float() ? static_cast<int64_t>(d) : it->get<int64_t>();
  return true;
}

// Drops every point after `step`.
void truncate_after(LogSeries& s, int64_t step) {
  // upper_bound finds the first step greater than `step`, so its index is the number of points to
  // keep: for 10, 20, 30 and step 20 that is 2.
  const size_t keep = std::upper_bound(s.steps.begin(), s.steps.end(), step) - s.steps.begin();
  s.steps.resize(keep);
  s.values.resize(keep);
}

// A field of a record at `step`; replaces what the series holds from `step` on.
void add_point(RunLog& log, const std::string& key, int64_t step, double v) {
  LogSeries& s = log.series[key];
  // A step already passed cuts the series back to just before it: with 10, 20, 30 stored, a new 20
  // leaves 10 and 20. Appending without the cut would break the ascending order.
  if (!s.steps.empty() && step <= s.steps.back()) truncate_after(s, step - 1);
  s.steps.push_back(step);
  s.values.push_back(std::isfinite(v) ? v : kNaN);
  if (!std::isfinite(v)) ++log.not_finite;
}

// "--grad-accum N" or "--grad-accum=N" in a recorded command line.
bool grad_accum_in_command(const json& command, double* out) {
  if (!command.is_array()) return false;
  for (size_t i = 0; i < command.size(); ++i) {
    if (!command[i].is_string()) continue;
    const std::string& a = command[i].get_ref<const std::string&>();
    std::string value;
    if (a == "--grad-accum" && i + 1 < command.size() && command[i + 1].is_string())
      value = command[i + 1].get<std::string>();
    else if (a.rfind("--grad-accum=", 0) == 0)
      value = a.substr(13);
    else
      continue;
    char* end = nullptr;
    const double d = std::strtod(value.c_str(), &end);
    // The whole text must be a number of at least 1. "4x" stops strtod early and an empty text
    // gives 0; the search then goes on along the command line.
    if (end && *end == 0 && d >= 1) {
      *out = d;
      return true;
    }
  }
  return false;
}

// Tokens per step of the run a start record opens; NaN when it does not tell.
double tokens_per_step(const json& start) {
  double v = 0;
  if (start.contains("tokens_per_step") && number_of(start["tokens_per_step"], &v)) return v;
  const json job = start.value("job", json::object()), layout = start.value("layout", json::object());
  double seq = 0, micro = 0, dp = 0, accum = 0;
  if (!job.is_object() || !layout.is_object() || !number_of(job.value("seq_len", json()), &seq) ||
      !number_of(job.value("micro_batch", json()), &micro) || !number_of(layout.value("dp", json()), &dp))
    return kNaN;
  if (!(start.contains("grad_accum") && number_of(start["grad_accum"], &accum)) &&
      !(job.contains("grad_accum") && number_of(job["grad_accum"], &accum)) &&
      !grad_accum_in_command(start.value("command", json()), &accum))
    accum = ScheduleConfig{}.grad_accum();
  // With seq_len 1024, micro_batch 4, dp 2 and accumulation 8 this is 1024 * 4 * 2 * 8 = 65536. A
  // NaN among the factors carries through to the result.
  return seq * micro * dp * accum;
}

std::string string_field(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number_field(const json& record, const char* key) {
  double v = kNaN;
  const auto it = record.find(key);
  if (it != record.end()) number_of(*it, &v);
  return v;
}

}  // namespace

double RunLog::tokens_at(int64_t step) const {
  const auto t = series.find("tokens");
  if (t != series.end()) {
    const auto& s = t->second;
    // Only an exact match counts; a step between two logged ones falls through to the estimate
    // below.
    const auto it = std::lower_bound(s.steps.begin(), s.steps.end(), step);
    if (it != s.steps.end() && *it == step) return s.values[it - s.steps.begin()];
  }
  // Each start record's tokens per step apply from its start step on; the steps before the
  // first one (a run resumed into a fresh log) are taken at its rate.
  double tokens = 0, rate = kNaN;
  int64_t at = 0;
  // With rates of 100 from step 0 and 200 from step 10, step 15 gives 10 * 100 + 5 * 200 = 2000. A
  // lone rate of 100 from step 50 gives 50 * 100 + 10 * 100 = 6000 at step 60. When no record
  // starts by `step`, the rate is still NaN and so is the answer.
  for (const TokenRate& r : token_rates) {
    if (r.from > step) break;
    tokens += static_cast<double>(r.from - at) * (std::isnan(rate) ? r.per_step : rate);
    at = r.from;
    rate = r.per_step;
  }
  return tokens + static_cast<double>(step - at) * rate;
}

int64_t RunLog::last_step() const {
  int64_t last = 0;
  for (const auto& [key, s] : series)
    if (!s.steps.empty()) last = std::max(last, s.steps.back());
  for (const auto& s : saves) last = std::max(last, s.step);
  return last;
}

RunLogReader::RunLogReader(std::string path, std::string name) {
  log_.path = std::move(path);
  log_.name = std::move(name);
}

void RunLogReader::reset() {
  RunLog fresh;
  // Path and name are moved out first, as nothing else survives. log_ is then assigned in place,
  // so a reference obtained from log() stays valid but shows the emptied log.
  fresh.path = std::move(log_.path);
  fresh.name = std::move(log_.name);
  log_ = std::move(fresh);
  offset_ = 0;
  line_ = 0;
}

bool RunLogReader::update() {
  const io::ReadFile file(log_.path, "JSON log " + log_.path);
  if (file.size() < offset_) reset();
  if (file.size() == offset_) return false;
  std::string line;
  std::vector<char> buf(size_t(1) << 20);
  // pos runs ahead of offset_: from offset_ 100 in a 250-byte file whose last newline is byte 219,
  // pos ends at 250 and offset_ at 220. The 30 bytes left are read again next time unless they
  // already form a whole record.
  uint64_t pos = offset_;
  while (pos < file.size()) {
    const size_t n = file.read_some(buf.data(), std::min<uint64_t>(buf.size(), file.size() - pos), pos);
    if (n == 0) break;  // shrank while being read: the rest waits for the next update
    pos += n;
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line += buf[i];
        if (line.size() > kMaxLine)
          throw FormatError(str_cat("JSON log ", log_.path, " line ", line_ + 1, " is longer than ", kMaxLine >> 20,
                                    " MiB: not a JSON-lines log"));
        continue;
      }
      ++line_;
      read_line(line);
      // Moved only after read_line has returned, so a line that throws does not count as consumed.
      // The extra 1 is the newline, which `line` lacks.
      offset_ += line.size() + 1;
      line.clear();
    }
  }
  // The last line without its newline: a record complete in itself is read (a log whose
  // writer stopped short of the newline); anything else is a record still being written.
  log_.incomplete_tail = false;
  if (!line.empty()) {
    json record;
    try {
      record = json::parse(quote_non_finite(line));
    } catch (const json::parse_error&) {
    }
    // A record cut short lacks its closing brace and fails to parse, so `record` stays null. The
    // object test also keeps out a fragment such as 12, which is valid JSON by itself.
    if (record.is_object()) {
      ++line_;
      read_line(line);
      // There is no newline to add yet; when it comes, the next update sees an empty line, which
      // read_line skips.
      offset_ += line.size();
    } else {
      log_.incomplete_tail = line.find_first_not_of(" \t\r") != std::string::npos;
    }
  }
  return true;
}

void RunLogReader::read_line(const std::string& raw) {
  if (raw.find_first_not_of(" \t\r") == std::string::npos) return;
  json record;
  try {
    record = json::parse(quote_non_finite(raw));
  } catch (const json::parse_error& e) {
    throw FormatError(str_cat("JSON log ", log_.path, " line ", line_, " is not JSON: ", e.what()));
  }
  if (!record.is_object())
    throw FormatError(str_cat("JSON log ", log_.path, " line ", line_, " is not a JSON object: ", record.type_name()));
  ++log_.records;
  const std::string event = string_field(record, "event");
  int64_t step = 0;
  if (event == "start") {
    const bool resumed = step_of(record, "start_step", &step);
    if (resumed && !log_.starts.empty()) {
      // A run resumed into this log: what the log holds after its starting point was not
      // kept, nor the start records it supersedes.
      for (auto& [key, s] : log_.series) truncate_after(s, step);
      auto& saves = log_.saves;
      saves.erase(std::remove_if(saves.begin(), saves.end(), [&](const SaveRecord& r) { return r.step > step; }),
                  saves.end());
      // Each rate belongs to one start record, so both lists are popped together. With starts at 0
      // and 100, a new start_step of 100 drops the one at 100 and keeps the one at 0, leaving the
      // order that tokens_at walks.
      while (!log_.token_rates.empty() && log_.token_rates.back().from >= step) {
        log_.token_rates.pop_back();
        log_.starts.pop_back();
      }
    }
    log_.end = nullptr;  // the run goes on
    // tokens_per_step needs the record's fields, so it must run before the record is moved into
    // starts.
    log_.token_rates.push_back({resumed ? step : 0, tokens_per_step(record)});
    log_.starts.push_back(std::move(record));
    return;
  }
  if (event == "end") {
    log_.end = std::move(record);
    return;
  }
  if (!step_of(record, "step", &step)) return;  // not a record of a step: nothing to draw
  if (event == "eval") {
    double v = 0;
    if (record.contains("eval_loss") && number_of(record["eval_loss"], &v)) add_point(log_, "eval_loss", step, v);
  } else if (event == "save") {
    auto& saves = log_.saves;
    while (!saves.empty() && saves.back().step >= step) saves.pop_back();
    saves.push_back(
        {step, string_field(record, "path"), number_field(record, "bytes"), number_field(record, "seconds")});
  } else if (event.empty() || event == "step") {
    // A field that is absent or not a number adds no point, so the series may differ in length.
    for (const char* key : {"loss", "grad_norm", "lr", "tokens_per_s", "mfu", "tokens"}) {
      double v = 0;
      const auto it = record.find(key);
      if (it != record.end() && number_of(*it, &v)) add_point(log_, key, step, v);
    }
    const auto mem = record.find("peak_rss_mb");
    if (mem != record.end()) {
      double v = 0;
      // An array makes one series per index: two ranks give peak_rss_mb[0] and peak_rss_mb[1].
      if (mem->is_array()) {
        for (size_t r = 0; r < mem->size(); ++r)
          if (number_of((*mem)[r], &v)) add_point(log_, str_cat("peak_rss_mb[", r, "]"), step, v);
      } else if (number_of(*mem, &v)) {
        add_point(log_, "peak_rss_mb", step, v);
      }
    }
  }
}

RunLog read_run_log(const std::string& path, const std::string& name) {
  RunLogReader reader(path, name);
  reader.update();
  return reader.log();
}

std::string find_run_log(const std::string& dir) {
  const std::string preferred = dir + "/" + kRunLogName;
  struct stat st;
  if (::stat(preferred.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return preferred;
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw FormatError(str_cat("cannot read run directory ", dir, ": ", std::strerror(errno)));
  std::vector<std::string> logs, others;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() <= 6 || name.compare(name.size() - 6, 6, ".jsonl") != 0) continue;
    const std::string path = dir + "/" + name;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A training log opens with its start record.
    std::string first;
    try {
      const io::ReadFile f(path, path);
      // At most 64 KiB (1 << 16 bytes) is read, so a long log is not loaded whole for its first
      // line. The second resize cuts the buffer to what was really read.
      first.resize(std::min<uint64_t>(f.size(), 1 << 16));
      first.resize(f.read_some(first.data(), first.size(), 0));
    } catch (const FormatError&) {
      continue;
    }
    first = first.substr(0, first.find('\n'));
    // With exceptions turned off, text that is not JSON gives a discarded value, for which
    // is_object() is false, and the file lands in `others`.
    const json head = json::parse(first, nullptr, false);
    (head.is_object() && head.value("event", json()) == "start" ? logs : others).push_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the list of candidates in the error the same each
  // time.
  std::sort(logs.begin(), logs.end());
  if (logs.size() == 1) return dir + "/" + logs[0];
  auto names = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& n : v) s += (s.empty() ? "" : ", ") + n;
    return s;
  };
  if (logs.empty())
    throw FormatError(str_cat(
        "run directory ", dir, " holds no JSON log (", kRunLogName, ", or a *.jsonl file starting with a start record",
        others.empty() ? std::string() : "; not one: " + names(others), "): give the log file itself"));
  throw FormatError(
      str_cat("run directory ", dir, " holds several JSON logs (", names(logs), "): give the one to plot"));
}

}  // namespace vorlen::train
