// Plots read back from a real browser: a page holding a plot (vorlen/train/plot.h) is loaded
// in headless Chromium together with a script of the test's own, which reads every curve's
// points through the SVG DOM and maps them through the axes, using the positions and labels of
// the ticks, to data values.
//
//   const std::string chromium = find_chromium();
//   if (chromium.empty()) GTEST_SKIP() << kNoChromium;
//   DrawnPlot plot = read_drawn_plot(chromium, html, false, dir);
//   plot.panels[0].series[0].points[3];   // {x, y} in data units
//
// Chromium comes from VORLEN_CHROMIUM or PATH (chromium, chromium-browser); each load gets a
// fresh profile directory and a bounded time.
#pragma once

#include <string>
#include <vector>

namespace vorlen::testing {

inline constexpr const char* kNoChromium =
    "no chromium on PATH and VORLEN_CHROMIUM unset: the browser checks of the plots are skipped "
    "(Debian: apt-get install chromium)";

/// The Chromium to run: $VORLEN_CHROMIUM, else chromium or chromium-browser on PATH; "" when
/// none is found.
std::string find_chromium();

/// Loads the file `page` headless and returns the DOM after its scripts ran (chromium
/// --dump-dom); `profile` is a fresh directory for the browser profile. Returns the exit status.
int dump_dom(const std::string& chromium, const std::string& page, const std::string& profile, std::string* dom,
             int timeout_s = 90);

struct DrawnSeries {
  int run = 0;
  std::string field;
  int pieces = 0;                                 // polylines and lone points
  std::vector<std::pair<double, double>> points;  // data units, drawing order
  int marks = 0;                                  // values marked as not drawn
  int outside = 0;                                // elements whose box leaves the plot frame
};

struct DrawnPanel {
  std::string id, x;  // data-panel, data-x ("step" or "tokens")
  bool log_y = false;
  double x_per_px = 0, y_per_px = 0;  // data units (log10 units on a log axis) per pixel
  double tick_residual_px = 0;        // worst tick off the map fitted to the end ticks
  int x_ticks = 0, y_ticks = 0;
  std::vector<DrawnSeries> series;
  std::vector<std::string> legend;  // legend texts as shown
};

struct DrawnPlot {
  bool parsed = false;  // the check script ran and reported
  std::string error;    // what went wrong (a parse error of the SVG, the script, the browser)
  std::vector<DrawnPanel> panels;
  std::string log;  // the browser's output, for failure messages
};

/// Renders `text` (an HTML page, or an SVG document when `svg`) in a page with the reading
/// script and returns what it read. An HTML page's content security policy (which forbids
/// every script) is left out of the test page so that the reading script can run; an SVG
/// document is parsed as XML (DOMParser) first, so one that is not well-formed fails.
DrawnPlot read_drawn_plot(const std::string& chromium, const std::string& text, bool svg, const std::string& dir);

}  // namespace vorlen::testing
