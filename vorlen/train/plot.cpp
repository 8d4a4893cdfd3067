/*
 * Draws training logs as charts, either as one SVG or as an HTML page with tables. build_panels
 * turns the runs into panels of curves, up to two per quantity (against steps and against tokens),
 * rows_of pairs them, and render_panel writes one panel and reports its height. The SVG renderer
 * stacks rows by those heights, while the HTML renderer leaves layout to the browser. write_plot
 * chooses the format from the file ending and writes the result atomically, with permissions
 * limited by those of the logs. Log text stays raw until it is put into markup, where xml_escape
 * is applied.
 */
#include "vorlen/train/plot.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "vorlen/common/errors.h"
#include "vorlen/io/atomic_file.h"
#include "vorlen/io/permissions.h"
#include "vorlen/train/plot_scale.h"

namespace vorlen::train {
namespace {

using nlohmann::json;

// Panel geometry (SVG user units = CSS pixels): the plot area is kWidth - kLeft - kRight
// wide and kPlotHeight high, with the title above it and the tick labels, the x-axis title
// and the legend below.
constexpr double kWidth = 560, kLeft = 78, kRight = 22, kTop = 40, kPlotHeight = 240;
// 560 - 78 - 22 = 460 units.
constexpr double kPlotWidth = kWidth - kLeft - kRight;
// 40 + 240 + 52 = 332, which clears the x-axis title, whose baseline lies 38 below the plot area
// at 318.
constexpr double kLegendTop = kTop + kPlotHeight + 52, kLegendRow = 18;
constexpr double kColumnGap = 16, kRowGap = 16, kHeading = 48;
constexpr double kCharWidth = 7.0;  // a generous average for 12 px sans-serif
constexpr size_t kMaxLabel = 56;    // legend labels longer than this keep their tail
// A curve marked point by point loses its markers once more points than this are drawn.
constexpr size_t kMarkerLimit = 200;
constexpr const char* kFont = "DejaVu Sans, Liberation Sans, Arial, Helvetica, sans-serif";

// Tableau's ten categorical colours; beyond ten curves the dash patterns tell them apart.
const char* const kPalette[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
// Each string is an SVG stroke-dasharray; the empty one is a solid line. Evaluation curves take
// index 1.
const char* const kDashes[] = {"", "7 3", "2 3", "9 3 2 3"};

// One quantity to plot. Each spec can yield a step panel and a tokens panel.
struct PanelSpec {
  const char* id;
  const char* title;
  const char* y_label;
  std::vector<const char*> fields;  // series keys; "peak_rss_mb" also takes "peak_rss_mb[R]"
  double scale;                     // drawn value = logged value x scale
  bool loss;                        // logarithmic with PlotOptions::log_loss
};

// Panels keep pointers into this vector and rows_of compares them to recognise the same quantity,
// so the specs must stay in place for the whole program. Their order is the order of the rows. The
// scale of 100 draws a logged mfu of 0.42 as 42.
const std::vector<PanelSpec>& panel_specs() {
  static const std::vector<PanelSpec> specs = {
      {"loss", "Loss", "cross entropy (nats per token)", {"loss", "eval_loss"}, 1, true},
      {"lr", "Learning rate", "learning rate", {"lr"}, 1, false},
      {"grad_norm", "Gradient norm", "global L2 norm of the gradients", {"grad_norm"}, 1, false},
      {"tokens_per_s", "Throughput", "tokens/s", {"tokens_per_s"}, 1, false},
      {"mfu", "Model FLOPs utilisation", "MFU (% of peak)", {"mfu"}, 100, false},
      {"memory", "Peak memory", "peak resident memory (MB)", {"peak_rss_mb"}, 1, false},
  };
  return specs;
}

// One line in a panel. x, y and steps are parallel: entry i of each belongs to the same logged
// point. x is finite throughout, but y may hold NaN or infinities, which render_panel marks
// instead of drawing.
struct Curve {
  int run = 0;
  std::string field;  // the series key
  std::string label;  // legend text (raw bytes)
  int color = 0;
  const char* dash = "";
  bool markers = false;
  std::vector<double> x, y;
  // Kept beside x so that a tooltip can name the step on a tokens axis too.
  std::vector<int64_t> steps;
};

// A checkpoint, with x in the units of its panel's axis and text for the tooltip.
struct SaveMark {
  double x;
  int run;
  std::string text;
};

struct Panel {
  const PanelSpec* spec;
  bool tokens_x = false, log_y = false;
  bool several = false;  // curves of several runs: colours are the runs'
  std::vector<Curve> curves;
  std::vector<SaveMark> saves;
};

// Formats a coordinate with at most two decimals to keep the file small: 12.50 gives "12.5" and 78
// gives "78". Stripping zeros stops at the decimal point, so 100.00 becomes "100" and not "1". A
// tiny negative such as -0.001 would print as "-0" and is turned into "0".
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

// Formats a value for people, with the given number of significant digits. Non-finite values get
// fixed spellings, independent of the C library.
std::string sig(double v, int digits) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : v > 0 ? "inf" : "-inf";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

// A label no longer than kMaxLabel bytes: the tail, which tells paths apart, after "…".
std::string shorten(const std::string& s) {
  if (s.size() <= kMaxLabel) return s;
  // The cut may land inside a UTF-8 character, so it moves forward over continuation bytes
  // (10xxxxxx) to the next character start. A 60-byte ASCII label keeps bytes 4 to 59.
  size_t from = s.size() - kMaxLabel;
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  return "\xE2\x80\xA6" + s.substr(from);
}

// Characters `s` shows as once escaped (a stray byte shows as four).
double text_width(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return static_cast<double>(n) * kCharWidth;
}

// Accepts the key itself or the key with a non-empty index: "peak_rss_mb[0]" has 14 characters,
// more than 11 + 2, while "peak_rss_mb[]" has 13 and fails. The "[" in the comparison keeps a
// longer name with the same beginning from matching.
bool matches(const std::string& key, const char* field) {
  const std::string f = field;
  return key == f || (key.size() > f.size() + 2 && key.compare(0, f.size() + 1, f + "[") == 0);
}

// Emits the step panel of a quantity right before its tokens panel, the order rows_of depends on.
// The panels point at static specs but copy the data they need from the runs.
std::vector<Panel> build_panels(const std::vector<RunLog>& runs, const PlotOptions& options) {
  std::vector<Panel> panels;
  const bool several = runs.size() > 1;
  for (const PanelSpec& spec : panel_specs()) {
    for (bool tokens_x : {false, true}) {
      Panel p;
      p.spec = &spec;
      p.tokens_x = tokens_x;
      p.log_y = spec.loss && options.log_loss_;
      p.several = several;
      for (size_t r = 0; r < runs.size(); ++r) {
        const RunLog& run = runs[r];
        // The horizontal position of a step on this panel's axis. Where the token count is not
        // finite, the point or save is skipped, so a run without token counts adds nothing to the
        // tokens panels.
        auto x_of = [&](int64_t step) { return tokens_x ? run.tokens_at(step) : static_cast<double>(step); };
        for (const char* field : spec.fields) {
          for (const auto& [key, series] : run.series) {
            if (!matches(key, field)) continue;
            Curve c;
            c.run = static_cast<int>(r);
            c.field = key;
            const size_t n = std::string(field).size();
            std::string suffix;
            if (key == "loss") suffix = "train";
            if (key == "eval_loss") suffix = "eval";
            // For "peak_rss_mb[3]", n is 11, so one character is taken from position 12, giving
            // "rank 3".
            if (key.size() > n) suffix = "rank " + key.substr(n + 1, key.size() - n - 2);  // "peak_rss_mb[R]"
            // With several runs, labels begin with the run's name, as in "a eval". With one run
            // the name would only repeat itself, so it appears just where there is no suffix, as
            // for the learning rate.
            c.label = several || suffix.empty() ? run.name : "";
            if (!suffix.empty()) c.label += (c.label.empty() ? "" : " ") + suffix;
            c.markers = key == "eval_loss";
            for (size_t i = 0; i < series.steps.size(); ++i) {
              const double x = x_of(series.steps[i]);
              if (!std::isfinite(x)) continue;
              c.x.push_back(x);
              // Non-finite values are kept on purpose: render_panel needs them to show where they
              // occurred.
              c.y.push_back(series.values[i] * spec.scale);
              c.steps.push_back(series.steps[i]);
            }
            if (!c.x.empty()) p.curves.push_back(std::move(c));
          }
        }
        // Only the loss panels carry checkpoint lines.
        if (spec.loss) {
          for (const SaveRecord& s : run.saves) {
            const double x = x_of(s.step);
            if (!std::isfinite(x)) continue;
            std::string text = str_cat("saved at step ", s.step);
            if (!s.path.empty()) text += ": " + s.path;
            if (std::isfinite(s.bytes)) text += str_cat(", ", sig(s.bytes / 1e6, 4), " MB");
            if (std::isfinite(s.seconds)) text += str_cat(", ", sig(s.seconds, 3), " s");
            p.saves.push_back({x, static_cast<int>(r), text});
          }
        }
      }
      // A panel with nothing but saves is dropped too, so render_panel can count on at least one
      // curve with at least one point.
      if (p.curves.empty()) continue;
      // Several runs: a colour per run, evaluation dashed, ranks by dash. One run: a colour
      // per curve.
      for (size_t i = 0; i < p.curves.size(); ++i) {
        Curve& c = p.curves[i];
        // With several runs the index is the run's, so its curves share a colour. With one run,
        // curve 12 gets colour 2 and dash 12 / 10 = 1.
        const int index = several ? c.run : static_cast<int>(i);
        c.color = index % 10;
        size_t dash = (index / 10) % 4;
        if (c.markers) dash = 1;
        // Curves of one run share a colour here, so ranks differ by dash: rank 5 takes pattern 5 %
        // 4 = 1. Patterns repeat after four ranks.
        if (several && c.field.back() == ']') dash = std::stoul(c.field.substr(c.field.find('[') + 1)) % 4;
        c.dash = kDashes[dash];
      }
      panels.push_back(std::move(p));
    }
  }
  return panels;
}

// One panel as an <svg> element of width kWidth; `at` positions it inside another SVG.
std::string render_panel(const Panel& p, const PlotOptions& options, double* height, const std::string& at = "") {
  // Works in three passes: find the data ranges and axes, lay out the legend to learn the height,
  // then write the elements. SVG paints in document order, so the background and grid come first
  // and the curves lie over the checkpoint lines.
  const PanelSpec& spec = *p.spec;
  // Zero and negative values have no place on a logarithmic axis, so they count as undrawable
  // there.
  auto drawable = [&](double v) { return std::isfinite(v) && (!p.log_y || v > 0); };

  // The ranges start inverted so that the first value replaces both ends, and a y range still
  // inverted afterwards means nothing was drawable.
  double x_lo = INFINITY, x_hi = -INFINITY, y_lo = INFINITY, y_hi = -INFINITY;
  for (const Curve& c : p.curves) {
    for (size_t i = 0; i < c.x.size(); ++i) {
      // x takes in undrawable points as well, because their triangles need a place on the axis; y
      // may only see drawable ones, or an infinity would ruin the scale.
      x_lo = std::min(x_lo, c.x[i]);
      x_hi = std::max(x_hi, c.x[i]);
      if (drawable(c.y[i])) {
        y_lo = std::min(y_lo, c.y[i]);
        y_hi = std::max(y_hi, c.y[i]);
      }
    }
  }
  // A save can lie beyond the last logged point, so saves widen the range as well.
  for (const SaveMark& s : p.saves) {
    x_lo = std::min(x_lo, s.x);
    x_hi = std::max(x_hi, s.x);
  }
  // x needs no such fallback, since a panel holds at least one point with a finite x.
  if (!(y_lo <= y_hi)) {  // nothing drawable: an empty axis
    y_lo = p.log_y ? 1 : 0;
    y_hi = p.log_y ? 10 : 1;
  }
  const Axis xa = linear_axis(x_lo, x_hi, p.tokens_x ? 5 : 6, !p.tokens_x, 0.05);
  const Axis ya = p.log_y ? log_axis(y_lo, y_hi) : linear_axis(y_lo, y_hi, 6);
  auto px = [&](double x) { return kLeft + xa.fraction(x) * kPlotWidth; };
  // SVG y grows downwards, so the fraction is flipped: 0 maps to 280, the bottom of the plot area,
  // and 1 to 40, its top.
  auto py = [&](double y) { return kTop + (1 - ya.fraction(y)) * kPlotHeight; };

  // Legend layout first: it sets the height.
  struct Entry {
    // text is what is shown; full is the uncut label, used as a tooltip.
    std::string text, full, color, dash;
    bool markers;
    double x, y;
  };
  std::vector<Entry> legend;
  bool any_marks = false;
  for (const Curve& c : p.curves)
    for (double v : c.y) any_marks = any_marks || !drawable(v);
  double lx = kLeft, ly = kLegendTop;
  // Places entries from left to right and wraps at the right margin. A 20-character label takes 30
  // + 140 + 18 = 188 units, so entries start at 78 and 266, and a third, which would end at 642,
  // past 538, moves down a row. The first entry of a row never wraps, so an overlong label cannot
  // leave an empty row behind.
  auto place = [&](Entry e) {
    const double w = 30 + text_width(e.text) + 18;
    if (lx > kLeft && lx + w > kWidth - kRight) {
      lx = kLeft;
      ly += kLegendRow;
    }
    e.x = lx;
    e.y = ly;
    lx += w;
    legend.push_back(std::move(e));
  };
  for (const Curve& c : p.curves) place({shorten(c.label), c.label, kPalette[c.color], c.dash, c.markers, 0, 0});
  // The colour "#444" also tells the drawing code below to paint a triangle instead of a line
  // sample, so the two must change together.
  if (any_marks)
    place({p.log_y ? "not finite or not positive: not drawn" : "not finite: not drawn", "", "#444", "", false, 0, 0});
  if (!p.saves.empty()) place({"checkpoint saved", "", "#888", "3 3", false, 0, 0});
  *height = ly + kLegendRow;

  std::string s;
  s += str_cat("<svg class=\"panel\" data-panel=\"", spec.id, "\" data-x=\"", p.tokens_x ? "tokens" : "step",
               "\" data-yscale=\"", p.log_y ? "log" : "linear", "\" xmlns=\"http://www.w3.org/2000/svg\"", at,
               " width=\"", num(kWidth), "\" height=\"", num(*height), "\" viewBox=\"0 0 ", num(kWidth), " ",
               num(*height), "\" font-family=\"", kFont, "\" font-size=\"12\">\n");
  const std::string x_name = p.tokens_x ? "tokens" : "step";
  s += str_cat("<title>", spec.title, " against ", x_name, "</title>\n");
  s += str_cat("<rect width=\"", num(kWidth), "\" height=\"", num(*height), "\" fill=\"#ffffff\"/>\n");
  s += str_cat("<text x=\"", num(kLeft), "\" y=\"24\" font-size=\"14\" font-weight=\"bold\" fill=\"#222\">", spec.title,
               " <tspan font-weight=\"normal\" fill=\"#666\">against ", x_name, p.log_y ? " (log scale)" : "",
               "</tspan></text>\n");

  // Ticks with their grid lines and labels.
  const double bottom = kTop + kPlotHeight;
  for (size_t i = 0; i < xa.ticks.size(); ++i) {
    const std::string x = num(px(xa.ticks[i]));
    // One line serves as both grid line and tick, running 5 units past the frame.
    s += str_cat("<g class=\"xtick\"><line x1=\"", x, "\" x2=\"", x, "\" y1=\"", num(kTop), "\" y2=\"", num(bottom + 5),
                 "\" stroke=\"#e6e6e6\"/><text x=\"", x, "\" y=\"", num(bottom + 19),
                 "\" text-anchor=\"middle\" fill=\"#444\">", xml_escape(xa.labels[i]), "</text></g>\n");
  }
  for (size_t i = 0; i < ya.ticks.size(); ++i) {
    const std::string y = num(py(ya.ticks[i]));
    s += str_cat("<g class=\"ytick\"><line x1=\"", num(kLeft - 5), "\" x2=\"", num(kLeft + kPlotWidth), "\" y1=\"", y,
                 "\" y2=\"", y, "\" stroke=\"#e6e6e6\"/><text x=\"", num(kLeft - 8), "\" y=\"", y,
                 "\" dy=\"0.35em\" text-anchor=\"end\" fill=\"#444\">", xml_escape(ya.labels[i]), "</text></g>\n");
  }
  s += str_cat("<rect class=\"frame\" x=\"", num(kLeft), "\" y=\"", num(kTop), "\" width=\"", num(kPlotWidth),
               "\" height=\"", num(kPlotHeight), "\" fill=\"none\" stroke=\"#999\"/>\n");
  s += str_cat("<text x=\"", num(kLeft + kPlotWidth / 2), "\" y=\"", num(bottom + 38),
               "\" text-anchor=\"middle\" fill=\"#222\">", x_name, "</text>\n");
  // After the -90 degree rotation, x runs up the page, so the middle of the plot area is at -(40 +
  // 120) = -160.
  s += str_cat("<text transform=\"rotate(-90)\" x=\"", num(-(kTop + kPlotHeight / 2)),
               "\" y=\"16\" text-anchor=\"middle\" fill=\"#222\">", xml_escape(spec.y_label), "</text>\n");

  // Checkpoints: a dashed line per save, one per pixel column.
  std::set<long> used;
  for (const SaveMark& m : p.saves) {
    const double x = px(m.x);
    // Saves at x 100.2 and 100.4 both round to column 100. Only the first is drawn, and its
    // tooltip is the one kept.
    if (!used.insert(std::lround(x)).second) continue;
    s += str_cat("<line class=\"save\" x1=\"", num(x), "\" x2=\"", num(x), "\" y1=\"", num(kTop), "\" y2=\"",
                 num(bottom), "\" stroke=\"", p.several ? kPalette[m.run % 10] : "#888",
                 "\" stroke-opacity=\"0.5\" stroke-dasharray=\"3 3\"><title>", xml_escape(m.text), "</title></line>\n");
  }

  // Keeps at least 16 points per curve, however small the option is.
  const size_t max_points = std::max<size_t>(options.max_points_, 16);
  for (const Curve& c : p.curves) {
    const char* color = kPalette[c.color];
    s += str_cat("<g class=\"series\" data-run=\"", c.run, "\" data-field=\"", xml_escape(c.field), "\" stroke=\"",
                 color, "\" fill=\"none\" stroke-width=\"1.6\" stroke-linejoin=\"round\"");
    if (*c.dash) s += str_cat(" stroke-dasharray=\"", c.dash, "\"");
    s += str_cat("><title>", xml_escape(c.label), "</title>\n");
    std::vector<bool> ok(c.y.size());
    for (size_t i = 0; i < c.y.size(); ++i) ok[i] = drawable(c.y[i]);
    // Each run returned holds indexes into the curve's arrays and becomes a polyline of its own,
    // so the line is interrupted between runs.
    const auto runs = decimate(c.y, ok, max_points);
    // Counted over all runs first, so that the marker limit is decided for the whole curve and not
    // run by run.
    size_t drawn = 0;
    for (const auto& run : runs) drawn += run.size();
    for (const auto& run : runs) {
      // A polyline with a single point paints nothing, so a lone point becomes a circle.
      if (run.size() == 1) {
        s += str_cat("<circle class=\"point\" cx=\"", num(px(c.x[run[0]])), "\" cy=\"", num(py(c.y[run[0]])),
                     "\" r=\"2.5\" fill=\"", color, "\" stroke=\"none\"/>\n");
        continue;
      }
      s += "<polyline points=\"";
      for (size_t k = 0; k < run.size(); ++k)
        s += str_cat(k ? " " : "", num(px(c.x[run[k]])), ",", num(py(c.y[run[k]])));
      s += "\"/>\n";
      if (c.markers && drawn <= kMarkerLimit)
        for (size_t i : run)
          s += str_cat("<circle class=\"marker\" cx=\"", num(px(c.x[i])), "\" cy=\"", num(py(c.y[i])),
                       "\" r=\"2.5\" fill=\"", color, "\" stroke=\"none\"/>\n");
    }
    // Values not drawn: a triangle at the top edge (at the bottom for a value that is not
    // positive on a log axis), one per pixel column.
    std::set<long> marked;
    for (size_t i = 0; i < c.y.size(); ++i) {
      if (ok[i]) continue;
      const double x = px(c.x[i]);
      // The set belongs to one curve, so two curves can each put a triangle in the same column.
      if (!marked.insert(std::lround(x)).second) continue;
      // An undrawable value that is still finite can only be one that is not positive on a log
      // axis.
      const bool low = std::isfinite(c.y[i]);
      // Dividing by the scale brings back the value as it was logged.
      const std::string what = low ? str_cat(sig(c.y[i] / spec.scale, 6), ", not positive") : "not finite";
      // The triangle is 8 wide and centred on x. It points down from the top edge, or up from the
      // bottom edge for a low value.
      s += str_cat("<path class=\"nonfinite\" d=\"M", num(x - 4), " ", num(low ? bottom - 1 : kTop + 1), " h8 l-4 ",
                   low ? "-7" : "7", " z\" fill=\"", color, "\" stroke=\"none\"><title>step ", c.steps[i], ": ",
                   xml_escape(c.field), " ", what, " (not drawn)</title></path>\n");
    }
    s += "</g>\n";
  }

  // The legend.
  for (const Entry& e : legend) {
    const double y = e.y;
    s += "<g class=\"legend\">";
    // The tooltip is added only when the label was shortened.
    if (!e.full.empty() && e.full != e.text) s += str_cat("<title>", xml_escape(e.full), "</title>");
    if (e.color == "#444") {
      s += str_cat("<path d=\"M", num(e.x + 8), " ", num(y - 4), " h8 l-4 7 z\" fill=\"#444\"/>");
    } else {
      s += str_cat("<line x1=\"", num(e.x), "\" x2=\"", num(e.x + 24), "\" y1=\"", num(y), "\" y2=\"", num(y),
                   "\" stroke=\"", e.color, "\" stroke-width=\"2\"");
      if (!e.dash.empty()) s += str_cat(" stroke-dasharray=\"", e.dash, "\"");
      s += "/>";
      if (e.markers)
        s += str_cat("<circle cx=\"", num(e.x + 12), "\" cy=\"", num(y), "\" r=\"2.5\" fill=\"", e.color, "\"/>");
    }
    s += str_cat("<text x=\"", num(e.x + 30), "\" y=\"", num(y), "\" dy=\"0.35em\" fill=\"#222\">", xml_escape(e.text),
                 "</text></g>\n");
  }
  s += "</svg>\n";
  return s;
}

// Returns raw text; both renderers escape it once and use it as title and as visible heading.
std::string heading(const std::vector<RunLog>& runs, const PlotOptions& options) {
  if (!options.title_.empty()) return options.title_;
  if (runs.size() == 1) return "Training run " + runs[0].name;
  std::string names;
  for (const auto& r : runs) names += (names.empty() ? "" : ", ") + r.name;
  return "Training runs " + names;
}

// A command line as a shell would take it back.
std::string shell_join(const json& argv) {
  std::string out;
  for (const auto& a : argv) {
    std::string s = a.is_string() ? a.get<std::string>() : a.dump();
    // Only characters from this list stay unquoted. An empty argument must be quoted too, or it
    // would vanish from the command.
    const bool plain = !s.empty() && s.find_first_not_of(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789_-./=:,+@%") == std::string::npos;
    if (!plain) {
      std::string q = "'";
      // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
      // and opens them again: it's becomes 'it'\''s'.
      for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      s = q + "'";
    }
    out += (out.empty() ? "" : " ") + s;
  }
  return out;
}

// A record as (key, text) rows: nested objects as dotted keys, the command line joined.
void flatten(const json& v, const std::string& key, std::vector<std::pair<std::string, std::string>>* out) {
  // {"opt": {"lr": 1}} gives the row "opt.lr". An empty object has no members to descend into and
  // falls through to the end, where it is shown as {}. The "event" key is left out at the top
  // level only.
  if (v.is_object() && !v.empty()) {
    for (const auto& [k, x] : v.items())
      if (!(key.empty() && k == "event")) flatten(x, key.empty() ? k : key + "." + k, out);
    return;
  }
  // Matches only at the top level, since a nested command has a dotted key.
  if (key == "command" && v.is_array()) {
    out->emplace_back(key, shell_join(v));
    return;
  }
  // By default dump throws on a string with invalid UTF-8; the replace handler substitutes the bad
  // bytes, so one odd log value cannot stop the plot.
  out->emplace_back(key, v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string table_of(const json& record) {
  std::vector<std::pair<std::string, std::string>> rows;
  flatten(record, "", &rows);
  std::string s = "<table class=\"kv\">\n";
  for (const auto& [k, v] : rows)
    s += str_cat("<tr><td class=\"k\">", xml_escape(k), "</td><td class=\"v\">", xml_escape(v), "</td></tr>\n");
  return s + "</table>\n";
}

// Last value and lowest finite value (with its step) of a series.
struct Summary {
  // True once the series has a value, even if none is finite; best then stays NaN and its table
  // cell is left blank.
  bool any = false;
  double last = NAN, best = NAN;
  int64_t best_step = 0;
};
Summary summarise(const RunLog& run, const char* key) {
  Summary out;
  const auto it = run.series.find(key);
  if (it == run.series.end() || it->second.values.empty()) return out;
  const auto& s = it->second;
  out.any = true;
  out.last = s.values.back();
  // The negated comparison is true while best is NaN, so the first finite value is taken. Equal
  // values do not replace it: 3, 2, 2 reports the step of the first 2.
  for (size_t i = 0; i < s.values.size(); ++i)
    if (std::isfinite(s.values[i]) && !(s.values[i] >= out.best)) {
      out.best = s.values[i];
      out.best_step = s.steps[i];
    }
  return out;
}

// One row per run. Each swatch uses the run's index, which is also the colour of its curves when
// several runs are drawn.
std::string runs_table(const std::vector<RunLog>& runs) {
  std::string s =
      "<table class=\"runs\">\n<tr><th></th><th>run</th><th>log</th><th>steps</th><th>tokens</th><th>last "
      "loss</th><th>lowest loss</th><th>last eval loss</th><th>status</th><th>notes</th></tr>\n";
  for (size_t r = 0; r < runs.size(); ++r) {
    const RunLog& run = runs[r];
    const int64_t last = run.last_step();
    std::string steps = std::to_string(last);
    // Shows progress against the latest start record, as in "500 of 2000".
    if (!run.starts.empty() && run.starts.back().contains("steps")) steps += " of " + run.starts.back()["steps"].dump();
    // NaN leaves the tokens cell blank for a run that has no steps yet.
    const double tokens = last > 0 ? run.tokens_at(last) : NAN;
    const Summary loss = summarise(run, "loss"), eval = summarise(run, "eval_loss");
    // Kept for a log without an end record, as while the run is still going.
    std::string status = "no final record";
    if (run.end.is_object()) {
      status = run.end.contains("status") && run.end["status"].is_string() ? run.end["status"].get<std::string>()
                                                                           : std::string("ended");
      if (run.end.contains("error") && run.end["error"].is_string())
        status += ": " + run.end["error"].get<std::string>();
    }
    std::vector<std::string> notes;
    if (run.not_finite > 0) notes.push_back(str_cat(run.not_finite, " values not finite"));
    // The first start record is the original launch, so three records mean two resumes.
    if (run.starts.size() > 1) notes.push_back(str_cat("resumed ", run.starts.size() - 1, " times in this log"));
    if (run.incomplete_tail) notes.push_back("last line incomplete");
    if (run.starts.empty()) notes.push_back("no start record");
    std::string note;
    for (const auto& n : notes) note += (note.empty() ? "" : "; ") + n;
    s += str_cat("<tr><td><span class=\"swatch\" style=\"background:", kPalette[r % 10], "\"></span></td><td>",
                 xml_escape(run.name), "</td><td>", xml_escape(run.path), "</td><td>", xml_escape(steps), "</td><td>",
                 std::isfinite(tokens) ? str_cat(std::llround(tokens)) : "", "</td><td>",
                 loss.any ? sig(loss.last, 5) : "", "</td><td>",
                 std::isfinite(loss.best) ? str_cat(sig(loss.best, 5), " at step ", loss.best_step) : "", "</td><td>",
                 eval.any ? sig(eval.last, 5) : "", "</td><td>", xml_escape(status), "</td><td>", xml_escape(note),
                 "</td></tr>\n");
  }
  return s + "</table>\n";
}

std::string config_section(const RunLog& run) {
  std::string s = str_cat("<h3>", xml_escape(run.name), "</h3>\n");
  if (run.starts.empty()) s += "<p class=\"note\">The log holds no start record.</p>\n";
  for (size_t i = 0; i < run.starts.size(); ++i) {
    const json& start = run.starts[i];
    std::string when = start.contains("start_step") ? "from step " + start["start_step"].dump() : "";
    if (start.contains("time") && start["time"].is_string())
      when += (when.empty() ? "" : ", ") + start["time"].get<std::string>();
    // Only the latest start is unfolded, since its settings are the ones last in force.
    s += str_cat("<details", i + 1 == run.starts.size() ? " open" : "", "><summary>", i == 0 ? "started" : "resumed",
                 when.empty() ? "" : " " + xml_escape(when), "</summary>\n", table_of(start), "</details>\n");
  }
  if (run.end.is_object()) s += "<p>Final record</p>\n" + table_of(run.end);
  if (!run.saves.empty()) {
    constexpr size_t kShown = 20;
    // With 50 saves, from is 30 and rows 30 to 49 are shown; with 20 or fewer it is 0 and the
    // heading drops its "last 20" remark.
    const size_t from = run.saves.size() > kShown ? run.saves.size() - kShown : 0;
    s += str_cat("<p>Checkpoints saved: ", run.saves.size(), from ? str_cat(" (the last ", kShown, ")") : "", "</p>\n");
    s += "<table class=\"saves\"><tr><th>step</th><th>path</th><th>MB</th><th>seconds</th></tr>\n";
    for (size_t i = from; i < run.saves.size(); ++i) {
      const SaveRecord& r = run.saves[i];
      s += str_cat("<tr><td>", r.step, "</td><td>", xml_escape(r.path), "</td><td>",
                   std::isfinite(r.bytes) ? sig(r.bytes / 1e6, 4) : "", "</td><td>",
                   std::isfinite(r.seconds) ? sig(r.seconds, 3) : "", "</td></tr>\n");
    }
    s += "</table>\n";
  }
  return s;
}

// The panels of each row: the step panel, then the tokens panel of the same quantity.
std::vector<std::pair<const Panel*, const Panel*>> rows_of(const std::vector<Panel>& panels) {
  // The rows point into the panels argument, so the vector must outlive them and must not be
  // resized meanwhile.
  std::vector<std::pair<const Panel*, const Panel*>> rows;
  for (const Panel& p : panels) {
    // A step panel opens a new row, and a tokens panel joins the last row if that has the same
    // spec. Loss by step, loss by tokens and rate by step thus become (loss, loss) and (rate,
    // null).
    if (!p.tokens_x || rows.empty() || rows.back().first == nullptr || rows.back().first->spec != p.spec)
      rows.push_back({nullptr, nullptr});
    (p.tokens_x ? rows.back().second : rows.back().first) = &p;
  }
  return rows;
}

const char* const kStyle =
    "body{font-family:DejaVu Sans,Liberation Sans,Arial,Helvetica,sans-serif;margin:20px;color:#222;"
    "background:#f7f7f7}\n"
    "h1{font-size:20px;margin:0 0 12px}h2{font-size:16px;margin:28px 0 8px}h3{font-size:14px;margin:18px 0 6px}\n"
    "table{border-collapse:collapse;font-size:13px;background:#fff}\n"
    "th,td{border:1px solid #ddd;padding:3px 8px;text-align:left;vertical-align:top}\n"
    "td.k{color:#555;white-space:nowrap}td.v{font-family:DejaVu Sans Mono,monospace;word-break:break-all}\n"
    ".swatch{display:inline-block;width:18px;height:4px;vertical-align:middle}\n"
    ".row{display:flex;flex-wrap:wrap;gap:16px;margin:0 0 16px}\n"
    "svg.panel{border:1px solid #ddd}.note{color:#666;font-size:13px}summary{cursor:pointer;font-size:13px}\n";

}  // namespace

// Makes any byte string fit for XML and HTML, both as text and inside quoted attributes. Valid
// UTF-8 passes unchanged, the five markup characters become entities, and bytes that cannot be
// shown appear as \xNN, so log text in a broken encoding still gives a well-formed document.
std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [&](unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", c);
    out += buf;
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        default:
          // XML 1.0 does not allow most control characters even as references, so an escape byte
          // is shown as \x1B. Tab and newline stay; carriage return is spelled out like the
          // others.
          if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F)
            hex(c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence: the right number of continuation bytes, the shortest form, no
    // surrogate, at most U+10FFFF, and a character XML allows that is not a C1 control.
    const size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    // Checking the length first keeps the loop from reading past the end when the text stops in
    // the middle of a character.
    bool ok = len > 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      ok = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point for each sequence length, which exposes overlong forms: E0 80 AF
    // decodes to 0x2F, below 0x800, and is refused.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF &&
         !(cp >= 0x80 && cp <= 0x9F);
    if (ok) {
      out.append(text, i, len);
      i += len;
    } else {
      // Only this one byte is spelled out and decoding resumes at the next, so a broken sequence
      // does not swallow the text after it.
      hex(c);
      ++i;
    }
  }
  return out;
}

// Renders the panels into body before writing the outer element, because the total height is known
// only once the legends have been laid out.
std::string render_plot_svg(const std::vector<RunLog>& runs, const PlotOptions& options) {
  const std::vector<Panel> panels = build_panels(runs, options);
  const auto rows = rows_of(panels);
  bool tokens_column = false;
  for (const auto& row : rows) tokens_column = tokens_column || row.second;
  // Two columns take 2 * 560 + 16 = 1136 units. The second is reserved as soon as any row has a
  // tokens panel.
  const double width = tokens_column ? 2 * kWidth + kColumnGap : kWidth;
  std::string body;
  double y = kHeading;
  for (const auto& [left, right] : rows) {
    double h_left = 0, h_right = 0;
    if (left) body += render_panel(*left, options, &h_left, str_cat(" x=\"0\" y=\"", num(y), "\""));
    if (right)
      body +=
          render_panel(*right, options, &h_right, str_cat(" x=\"", num(kWidth + kColumnGap), "\" y=\"", num(y), "\""));
    // The taller panel of a pair sets the distance to the next row.
    y += std::max(h_left, h_right) + kRowGap;
  }
  const std::string title = xml_escape(heading(runs, options));
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += str_cat("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"", num(width), "\" height=\"", num(y),
               "\" viewBox=\"0 0 ", num(width), " ", num(y), "\" font-family=\"", kFont, "\">\n<title>", title,
               "</title>\n<rect width=\"", num(width), "\" height=\"", num(y), "\" fill=\"#f7f7f7\"/>\n",
               "<text x=\"8\" y=\"30\" font-size=\"18\" font-weight=\"bold\" fill=\"#222\">", title, "</text>\n");
  if (panels.empty())
    s += str_cat("<text x=\"8\" y=\"", num(kHeading + 10),
                 "\" font-size=\"13\" fill=\"#666\">No step records yet.</text>\n");
  return s + body + "</svg>\n";
}

std::string render_plot_html(const std::vector<RunLog>& runs, const PlotOptions& options) {
  const std::vector<Panel> panels = build_panels(runs, options);
  const std::string title = xml_escape(heading(runs, options));
  // The content policy blocks scripts and outside resources. Inline styles must stay allowed,
  // because the style block and the swatches in the runs table depend on them.
  std::string s = str_cat(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>",
      title, "</title>\n<style>\n", kStyle, "</style>\n</head>\n<body>\n<h1>", title, "</h1>\n");
  s += "<h2>Runs</h2>\n" + runs_table(runs);
  s += "<h2>Curves</h2>\n";
  if (panels.empty()) s += "<p class=\"note\">No step records yet.</p>\n";
  // Collected over all rows so that the explanation appears once and not beside each missing
  // panel.
  bool tokens_missing = false;
  for (const auto& [left, right] : rows_of(panels)) {
    // render_panel demands a place for the height, but here the browser does the stacking and the
    // value goes unused.
    double h = 0;
    s += "<div class=\"row\">\n";
    if (left) s += render_panel(*left, options, &h);
    if (right) s += render_panel(*right, options, &h);
    tokens_missing = tokens_missing || !right;
    s += "</div>\n";
  }
  if (tokens_missing)
    s += "<p class=\"note\">Panels against tokens need the tokens per step: the step records' \"tokens\", or the "
         "start record's batch settings.</p>\n";
  s += "<h2>Configuration</h2>\n";
  for (const RunLog& run : runs) s += config_section(run);
  return s + "</body>\n</html>\n";
}

// The ending is compared case-sensitively. The whole document is rendered before the file is
// touched, so an unknown ending or a rendering error leaves an existing plot as it was.
void write_plot(const std::string& path, const std::vector<RunLog>& runs, const PlotOptions& options) {
  auto ends_with = [&](const char* suffix) {
    const std::string x = suffix;
    return path.size() >= x.size() && path.compare(path.size() - x.size(), x.size(), x) == 0;
  };
  std::string text;
  if (ends_with(".svg"))
    text = render_plot_svg(runs, options);
  else if (ends_with(".html") || ends_with(".htm"))
    text = render_plot_html(runs, options);
  else
    throw std::invalid_argument(str_cat("plot file ", path, " must end in .svg, .html or .htm"));
  // No more widely readable than the least readable log.
  mode_t mode = 0666;
  // Combining the bits leaves only what all logs allow: 0640 and 0600 give 0600. A log that cannot
  // be examined does not narrow the mode.
  for (const RunLog& run : runs) {
    struct stat st;
    if (::stat(run.path.c_str(), &st) == 0) mode &= st.st_mode & 0666;
  }
  io::write_file_atomic(path, [&](io::AtomicFile& f) {
    f.write(text.data(), text.size());
    struct stat st;
    // The mode is changed while the file still has its temporary name, and only when it grants too
    // much. With a limit of 0600, a file of 0644 has 0044 in excess and becomes 0600. Bits are
    // only removed, so a strict umask is respected.
    if (::stat(f.temp_path().c_str(), &st) == 0 && (st.st_mode & 0666 & ~mode))
      io::set_mode(f.temp_path(), st.st_mode & mode & 07777);
  });
}

// "run.jsonl" becomes "run.html", while "run.txt" has no known ending and becomes "run.txt.html".
// The size test requires something before the ending, so a file called just ".log" becomes
// ".log.html".
std::string default_plot_path(const std::string& run, bool directory) {
  if (directory) return run + "/" + kRunPlotName;
  for (const std::string ext : {".jsonl", ".json", ".log"})
    if (run.size() > ext.size() && run.compare(run.size() - ext.size(), ext.size(), ext) == 0)
      return run.substr(0, run.size() - ext.size()) + ".html";
  return run + ".html";
}

// Takes over its arguments, so later refreshes do not depend on the caller's strings or options.
PlotRefresher::PlotRefresher(std::string log_path, std::string out_path, std::string name, PlotOptions options)
    : reader_(std::move(log_path), std::move(name)), out_(std::move(out_path)), options_(std::move(options)) {}

// Brings the reader up to date first, then redraws the whole file from a copy of its log. An
// exception from either step reaches the caller.
void PlotRefresher::refresh() {
  reader_.update();
  write_plot(out_, {reader_.log()}, options_);
}

}  // namespace vorlen::train
