// A training run's JSON-lines log (train --json-log) read back into the series a plot draws.
//
//   RunLog log = read_run_log("runs/a/log.jsonl", "runs/a");
//   const LogSeries& loss = log.series.at("loss");   // loss.steps[i], loss.values[i]
//   log.tokens_at(100);                              // tokens consumed by the end of step 100
//
// The fields read (everything else is kept in the records or ignored):
//   start record  {"event": "start", "start_step", "tokens_per_step", "grad_accum",
//                  "layout": {"dp"}, "job": {"seq_len", "micro_batch", "grad_accum"}, "command"}
//                 kept whole in `starts` for the configuration table. Tokens per step are
//                 "tokens_per_step", else seq_len x micro_batch x dp x grad_accum (grad_accum
//                 from the record, else from "--grad-accum" in the command line, else the
//                 trainer's default). A later start record (a resumed run appending to the same
//                 log) drops what the log holds after its "start_step".
//   step record   no "event" (or "step"): "step", and any of "loss", "grad_norm", "lr",
//                 "tokens_per_s", "mfu" (a fraction of peak), "peak_rss_mb" (a number, or an
//                 array with one entry per rank: series "peak_rss_mb[R]"), "tokens" (consumed
//                 by the end of the step; preferred over the start record's batch size).
//   eval record   {"event": "eval", "step", "eval_loss"}: series "eval_loss".
//   save record   {"event": "save", "step", "path", "bytes", "seconds"}.
//   final record  {"event": "end"} (any fields: status, steps, tokens, time, error): kept whole.
// A value that is null (how JSON writers store NaN and infinities) or the bare words NaN,
// Infinity, -Infinity (as Python writes them) is logged as not finite: its step is kept with a
// NaN value, which the plot marks instead of drawing. A record for a step at or before one
// already read replaces what followed it.
//
// A line that is not a JSON object is an error naming the file and line, except the last line
// when it does not end in a newline: that is a record still being written and waits for the
// next update().
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vorlen::train {

/// One logged quantity by step, steps ascending; a value that is not finite is NaN.
struct LogSeries {
  std::vector<int64_t> steps;
  std::vector<double> values;
};

struct SaveRecord {
  int64_t step = 0;
  std::string path;
  double bytes = 0, seconds = 0;  // NaN when not logged
};

/// The tokens per step of the run a start record opens, from its start step on.
struct TokenRate {
  int64_t from = 0;
  double per_step = 0;  // NaN when the record does not tell
};

struct RunLog {
  std::string name;                    // label in legends and tables (any bytes: the renderer escapes them)
  std::string path;                    // the log file
  std::vector<nlohmann::json> starts;  // start records, in log order
  std::vector<TokenRate> token_rates;  // one per start record
  nlohmann::json end;                  // the last final record; null when there is none
  std::map<std::string, LogSeries> series;
  std::vector<SaveRecord> saves;
  int64_t records = 0;           // lines read as records
  int64_t not_finite = 0;        // logged values that are not finite
  bool incomplete_tail = false;  // the last line does not end in a newline (and is not a record)

  /// Tokens consumed by the end of `step`: the step record's "tokens", else from the start
  /// records' tokens per step; NaN when neither tells.
  double tokens_at(int64_t step) const;
  /// The largest step any series holds; 0 when none.
  int64_t last_step() const;
};

/// Reads a log incrementally: each update() takes only the lines appended since the last one.
/// A file that shrank (replaced or truncated) is read again from the start.
class RunLogReader {
 public:
  RunLogReader(std::string path, std::string name);
  /// Reads what the file gained; false when it gained nothing. Throws vorlen::FormatError
  /// naming the file (and line) when it cannot be read or a line is not a record.
  bool update();
  const RunLog& log() const { return log_; }

 private:
  void read_line(const std::string& line);
  void reset();

  RunLog log_;
  uint64_t offset_ = 0;  // bytes consumed: up to the end of the last complete line
  int64_t line_ = 0;     // lines consumed
};

/// The whole log at `path`, labelled `name`.
RunLog read_run_log(const std::string& path, const std::string& name);

/// The names of a run directory's JSON log (looked for first) and of the plot kept beside it.
inline constexpr char kRunLogName[] = "log.jsonl";
inline constexpr char kRunPlotName[] = "plot.html";

/// The JSON log of run directory `dir`: dir/log.jsonl, else the one *.jsonl file in `dir`
/// whose first line is a start record. Throws vorlen::FormatError naming the directory (and
/// the candidates) when there is none or more than one.
std::string find_run_log(const std::string& dir);

}  // namespace vorlen::train
