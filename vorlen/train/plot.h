// Plots of training runs: loss and evaluation loss, learning rate, gradient norm, tokens/s,
// MFU and peak memory, each against step and against tokens, several runs overlaid with a
// legend. The output is self-contained: an SVG document, or an HTML page holding the same
// panels as inline SVG with a table of the runs and each run's configuration (its log's start
// records). Nothing in it loads anything or runs a script, and the page's content security
// policy forbids both.
//
//   std::vector<RunLog> runs = {read_run_log("a/log.jsonl", "a"), read_run_log("b/log.jsonl", "b")};
//   write_plot("compare.html", runs);                 // or .svg
//   std::string svg = render_plot_svg(runs, PlotOptions().log_loss(true));
//
// Panels appear for the quantities some run logged (run_log.h lists the fields), so MFU and
// memory show up once the log carries them. A value that is not finite, or not positive on a
// log axis, is not drawn: the line breaks there and a triangle in the curve's colour at the
// top (bottom) edge marks the step. A curve keeps at most PlotOptions::max_points points
// (decimate() in plot_scale.h keeps each stretch's extremes). All text is XML-escaped; bytes
// that are not UTF-8 (run names are paths) and control characters are shown as \xNN.
//
// In the SVG each panel is an <svg class="panel" data-panel=... data-x="step|tokens"
// data-yscale="linear|log">, each curve a <g class="series" data-run=R data-field=F> of
// <polyline> runs (a lone point is a <circle class="point">), each tick a <g class="xtick"> or
// <g class="ytick"> holding its <line> and its label <text>.
#pragma once

#include <string>
#include <vector>

#include "vorlen/train/run_log.h"

namespace vorlen::train {

struct PlotOptions {
  /// Loss panels on a logarithmic axis.
  bool log_loss_ = false;
  /// Most points drawn per curve (at least 16).
  size_t max_points_ = 2000;
  /// Heading of the page; empty: "Training run NAME" (or "Training runs" for several).
  std::string title_;

  PlotOptions& log_loss(bool v) {
    log_loss_ = v;
    return *this;
  }
  PlotOptions& max_points(size_t v) {
    max_points_ = v;
    return *this;
  }
  PlotOptions& title(std::string v) {
    title_ = std::move(v);
    return *this;
  }
};

/// The panels of `runs` as one standalone SVG document.
std::string render_plot_svg(const std::vector<RunLog>& runs, const PlotOptions& options = {});

/// An HTML page: the runs with their colours and results, the panels (step on the left,
/// tokens on the right), and the configuration each run's log records.
std::string render_plot_html(const std::vector<RunLog>& runs, const PlotOptions& options = {});

/// Writes the plot of `runs` to `path` atomically (io::AtomicFile): SVG for a path ending in
/// .svg, HTML for .html or .htm (std::invalid_argument otherwise). The file is no more widely
/// readable than the logs it comes from.
void write_plot(const std::string& path, const std::vector<RunLog>& runs, const PlotOptions& options = {});

/// Where a plot of `run` goes by default: RUN/plot.html for a run directory, LOG.html beside a
/// log file (its .jsonl, .json or .log suffix replaced).
std::string default_plot_path(const std::string& run, bool directory);

/// Keeps a run's plot current while the run writes its log (train --plot-every): each
/// refresh() reads only what the log gained and replaces the page atomically, so a browser
/// reloading it never sees half a page.
///
///   PlotRefresher plot(o.json_log, o.save + "/plot.html", o.save);   // log, page, label
///   ... every N steps, on the rank that writes the log:  plot.refresh();
class PlotRefresher {
 public:
  PlotRefresher(std::string log_path, std::string out_path, std::string name, PlotOptions options = {});
  /// Re-reads the log's new lines and rewrites the page; throws (FormatError, system_error)
  /// naming the file that failed, leaving the previous page in place.
  void refresh();
  /// The page written.
  const std::string& path() const { return out_; }

 private:
  RunLogReader reader_;
  std::string out_;
  PlotOptions options_;
};

/// `text` for XML and HTML: & < > " ' as entities; bytes that are not UTF-8, characters XML
/// cannot hold and control characters but tab and newline as \xNN.
std::string xml_escape(const std::string& text);

}  // namespace vorlen::train
