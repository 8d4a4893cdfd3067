// vorlen plot: the curves of one or several training runs, read from their JSON logs, as one
// self-contained HTML page or SVG file. Reading the logs and drawing are the library's
// (vorlen/train/run_log.h, vorlen/train/plot.h); this is the command around them.
#include <sys/stat.h>

#include <iostream>

#include "tools/commands.h"
#include "tools/job.h"
#include "tools/options.h"
#include "vorlen/common/errors.h"
#include "vorlen/train/plot.h"

namespace vorlen::tools {
namespace {

struct PlotCommand {
  std::vector<std::string> runs;
  std::string out;
  bool log_loss = false;
  // The default comes from the library's PlotOptions, so the command and the library cannot drift
  // apart. It is held signed here and cast back to size_t in cmd_plot, which the option's minimum
  // of 16 makes harmless.
  int64_t max_points = static_cast<int64_t>(train::PlotOptions().max_points_);
  std::string title;
};

const OptionTable<PlotCommand>& plot_options() {
  // Built by the lambda on the first call and kept for the life of the process, so the reference
  // returned stays valid.
  static const OptionTable<PlotCommand> table = [] {
    using O = PlotCommand;
    OptionTable<O> t("vorlen plot RUN [RUN2 ...] [--out FILE.html|FILE.svg] [options]",
                     "Draws loss and evaluation loss, learning rate, gradient norm, tokens/s, MFU and peak memory\n"
                     "against step and against tokens from training runs' JSON logs (vorlen train --json-log),\n"
                     "several runs overlaid. The output needs nothing else to be viewed: an HTML page with the\n"
                     "panels, a table of the runs and their configuration, or one SVG image; no scripts, no network.");
    t.positionals(&O::runs, "RUN",
                  "a JSON log, or a run directory holding one (log.jsonl, or the one *.jsonl file that starts "
                  "with a start record)",
                  1);
    t.value("out", &O::out, "FILE",
            "the page (.html, .htm) or image (.svg) to write, replaced atomically; needed for several runs")
        .default_text("RUN/plot.html, or LOG.html beside a log file");
    t.on("log-loss", &O::log_loss, "loss on a logarithmic axis");
    t.value("max-points", &O::max_points, "N", "most points drawn per curve; longer runs keep each stretch's extremes")
        .min(16)
        .max(int64_t(1) << 24);
    t.value("title", &O::title, "TEXT", "heading of the page").default_text("the runs' names");
    return t;
  }();
  return table;
}

// Compares the tail of `s` exactly, case included: "a.svg" passes for ".svg" and "a.SVG" does not.
// The length test must come first, because with a shorter `s` the unsigned subtraction would wrap
// around and compare() would throw.
bool has_suffix(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int cmd_plot(const Args& args) {
  const auto& table = plot_options();
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  PlotCommand c = table.parse(args);
  // One run can lend its own path to the plot, which the loop below derives; several runs have no
  // single place to put it.
  if (c.out.empty() && c.runs.size() > 1) throw UsageError("--out FILE is needed to plot several runs");
  if (!c.out.empty() && !has_suffix(c.out, ".html") && !has_suffix(c.out, ".htm") && !has_suffix(c.out, ".svg"))
    throw UsageError(str_cat("--out ", c.out, " must end in .html, .htm or .svg"));

  std::vector<std::pair<std::string, std::string>> logs;  // (log file, label)
  std::vector<InputPath> inputs;
  // A copy, so that trailing slashes can be cut: "runs/a//" becomes "runs/a", while "/" alone
  // stays. The shortened name is also the run's label and the base of the default output path.
  for (std::string run : c.runs) {
    while (run.size() > 1 && run.back() == '/') run.pop_back();
    struct stat st;
    if (::stat(run.c_str(), &st) != 0)
      throw UsageError(str_cat("run ", run, " not found: give a JSON log or a run directory holding one"));
    const bool directory = S_ISDIR(st.st_mode);
    const std::string log = directory ? train::find_run_log(run) : run;
    // Reached with an empty `out` only when there is a single run, as several were refused above.
    if (c.out.empty()) c.out = train::default_plot_path(run, directory);
    logs.emplace_back(log, run);
    inputs.push_back({"RUN", log, false});
  }
  // These checks wait for the loop, which may have just chosen `out`, and come before any log is
  // read, so a bad path fails early. The inputs compared are the log files found, not the
  // directories as typed.
  check_output_path("out", c.out, false);
  check_not_input("out", c.out, inputs);

  std::vector<train::RunLog> runs;
  for (const auto& [log, name] : logs) {
    runs.push_back(train::read_run_log(log, name));
    const train::RunLog& r = runs.back();
    // Either kind of record is enough, so a log without its start record can still be drawn. One
    // unusable log ends the command before write_plot, and no plot is written for the others.
    if (r.starts.empty() && r.series.empty())
      throw FormatError(str_cat("JSON log ", log, " holds no start or step record: not a training log"));
    const auto eval = r.series.find("eval_loss");
    std::cout << name << ": " << r.records << " records, last step " << r.last_step();
    if (eval != r.series.end()) std::cout << ", " << eval->second.steps.size() << " evaluations";
    if (r.not_finite) std::cout << ", " << r.not_finite << " values not finite (marked, not drawn)";
    if (r.incomplete_tail) std::cout << ", last line incomplete (ignored)";
    std::cout << "\n";
  }
  train::write_plot(
      c.out, runs,
      train::PlotOptions().log_loss(c.log_loss).max_points(static_cast<size_t>(c.max_points)).title(c.title));
  std::cout << "plot -> " << c.out << "\n";
  return 0;
}

}  // namespace vorlen::tools
