/*
 * Measures a plot as a real browser lays it out, by running a script inside the page and getting
 * its findings back through the dumped DOM. The plot text is wrapped in, or extended with, a
 * placeholder element and the reading script, written to disk and loaded headless. The script
 * leaves JSON in the placeholder, and the C++ side cuts it out of the browser's output and turns
 * it into plain structs. Script and parser therefore share one set of JSON keys, which must change
 * together. Failures along the way come back as text in the result, so a caller looks at that
 * before the panels.
 */
#include "tests/support/browser.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/multirank.h"

namespace vorlen::testing {
namespace {

// Reads every plot panel of the page: ticks (line position, label text) fit the axis maps,
// the curves' points are mapped through them. Reports into <pre id="plotcheck"> as JSON with
// & < > and no-break spaces written as \u escapes, so that the dumped DOM holds it verbatim.
const char* const kReadScript = R"JS(
(function () {
  const out = {panels: [], error: ""};
  try {
    const suffix = {"": 1, k: 1e3, M: 1e6, G: 1e9, T: 1e12};
    const number = text => {
      const m = text.trim().match(/^(-?[0-9]+(?:\.[0-9]+)?)(?:e(-?[0-9]+))?([kMGT]?)$/);
      if (!m) throw new Error("tick label " + JSON.stringify(text) + " is not a number");
      return parseFloat(m[1]) * Math.pow(10, m[2] ? parseInt(m[2], 10) : 0) * suffix[m[3]];
    };
    const fit = (ticks, log) => {
      if (ticks.length < 2) throw new Error("an axis with fewer than two ticks");
      const v = ticks.map(t => (log ? Math.log10(t.value) : t.value));
      const last = ticks.length - 1;
      const a = (v[last] - v[0]) / (ticks[last].pos - ticks[0].pos);
      const b = v[0] - a * ticks[0].pos;
      let residual = 0;
      ticks.forEach((t, i) => { residual = Math.max(residual, Math.abs((v[i] - b) / a - t.pos)); });
      return {a, b, residual, log};
    };
    const map = (f, p) => { const v = f.a * p + f.b; return f.log ? Math.pow(10, v) : v; };
    for (const svg of document.querySelectorAll("svg.panel")) {
      const ticks = cls => Array.from(svg.querySelectorAll("g." + cls)).map(g => {
        const line = g.querySelector("line");
        return {pos: cls === "xtick" ? line.x1.baseVal.value : line.y1.baseVal.value,
                value: number(g.querySelector("text").textContent)};
      });
      const log = svg.dataset.yscale === "log";
      const xt = ticks("xtick"), yt = ticks("ytick");
      const fx = fit(xt, false), fy = fit(yt, log);
      const frame = svg.querySelector("rect.frame").getBBox();
      const panel = {id: svg.dataset.panel, x: svg.dataset.x, log_y: log, x_per_px: Math.abs(fx.a),
                     y_per_px: Math.abs(fy.a), tick_residual_px: Math.max(fx.residual, fy.residual),
                     x_ticks: xt.length, y_ticks: yt.length, series: [], legend: []};
      for (const g of svg.querySelectorAll("g.series")) {
        const s = {run: parseInt(g.dataset.run, 10), field: g.dataset.field, pieces: 0, points: [],
                   marks: g.querySelectorAll("path.nonfinite").length, outside: 0};
        for (const el of g.children) {
          const pts = [];
          if (el.tagName === "polyline") {
            for (let i = 0; i < el.points.numberOfItems; ++i) {
              const p = el.points.getItem(i);
              pts.push([p.x, p.y]);
            }
          } else if (el.tagName === "circle" && el.classList.contains("point")) {
            pts.push([el.cx.baseVal.value, el.cy.baseVal.value]);
          } else {
            continue;
          }
          ++s.pieces;
          const box = el.getBBox();
          if (box.x < frame.x - 1 || box.y < frame.y - 1 || box.x + box.width > frame.x + frame.width + 1 ||
              box.y + box.height > frame.y + frame.height + 1)
            ++s.outside;
          for (const [px, py] of pts) s.points.push([map(fx, px), map(fy, py)]);
        }
        panel.series.push(s);
      }
      for (const t of svg.querySelectorAll("g.legend text")) panel.legend.push(t.textContent);
      out.panels.push(panel);
    }
  } catch (e) {
    out.error = String((e && e.stack) || e);
  }
  document.getElementById("plotcheck").textContent = JSON.stringify(out).replace(
      /[&<>\u00a0]/g, c => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
})();
)JS";

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the browser is started on it.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

// A non-empty environment setting wins and is returned as it stands, without the executable test.
// Otherwise directory order decides before name order: with PATH "/a:/b", /a/chromium-browser is
// preferred to /b/chromium. Empty PATH entries are skipped.
std::string find_chromium() {
  if (const char* set = std::getenv("VORLEN_CHROMIUM"); set && *set) return set;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    for (const char* name : {"chromium", "chromium-browser"})
      if (executable(dir + "/" + name)) return dir + "/" + name;
  }
  return "";
}

int dump_dom(const std::string& chromium, const std::string& page, const std::string& profile, std::string* dom,
             int timeout_s) {
  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile};
  // Chromium's sandbox refuses to start as root.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("--dump-dom");
  argv.push_back("file://" + page);
  return run_command(argv, dom, timeout_s);
}

// The directory must exist already and be given as an absolute path, since the page's URL is built
// from it. The page file and the browser profile stay there afterwards.
DrawnPlot read_drawn_plot(const std::string& chromium, const std::string& text, bool svg, const std::string& dir) {
  static int pages = 0;
  // The counter runs for the whole process, so repeated calls with the same directory get separate
  // page files.
  const std::string n = std::to_string(++pages);
  std::string page;
  const std::string report = "<pre id=\"plotcheck\"></pre>\n";
  if (svg) {
    // The SVG as a JavaScript string ("</" broken up so that it cannot close the script).
    std::string literal = nlohmann::json(text).dump();
    // Each match grows from two characters to three, hence the step of 3 past the replacement.
    // "</svg>" becomes "<\/svg>", which JavaScript reads back as the original text.
    for (size_t at = 0; (at = literal.find("</", at)) != std::string::npos; at += 3) literal.replace(at, 2, "<\\/");
    // The reading script sits in the else branch so that it cannot overwrite a parse error already
    // reported. It runs after the SVG is attached to the document, because the bounding boxes it
    // asks for need a rendered element.
    page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body>\n<div id=\"host\"></div>\n" + report +
        "<script>\nconst parsed = new DOMParser().parseFromString(" + literal +
        ", \"image/svg+xml\");\n"
        "const failed = parsed.querySelector(\"parsererror\");\n"
        "if (failed) document.getElementById(\"plotcheck\").textContent = JSON.stringify({panels: [], error: "
        "\"not well-formed XML: \" + failed.textContent}).replace(/[&<>\\u00a0]/g, c => \"\\\\u\" + "
        "c.charCodeAt(0).toString(16).padStart(4, \"0\"));\n"
        "else {\ndocument.getElementById(\"host\").appendChild(document.importNode(parsed.documentElement, true));\n" +
        kReadScript + "}\n</script>\n</body></html>\n";
  } else {
    page = text;
    // The tag is matched by its exact spelling and removed up to the next '>', so the policy text
    // itself must not contain that character.
    const size_t csp = page.find("<meta http-equiv=\"Content-Security-Policy\"");
    if (csp != std::string::npos) page.erase(csp, page.find('>', csp) + 1 - csp);
    // The last closing tag is taken, as the same text may occur earlier in the page; without one
    // the addition goes at the end. The placeholder comes before the script, which looks it up as
    // soon as it runs.
    const size_t body = page.rfind("</body>");
    page.insert(body == std::string::npos ? page.size() : body, report + "<script>" + kReadScript + "</script>\n");
  }
  const std::string file = dir + "/plotcheck-" + n + ".html";
  write_text(file, page);
  std::string profile = dir + "/profile-" + n + "-XXXXXX";
  // mkdtemp replaces the X's in place, so from here on the string names the directory actually
  // created.
  if (!::mkdtemp(profile.data())) return {false, "cannot create a browser profile directory under " + dir, {}, ""};

  DrawnPlot plot;
  std::string dom;
  const int status = dump_dom(chromium, file, profile, &dom);
  // Long output keeps its first and last 2000 characters: 10000 characters shrink to 4005 with the
  // separator.
  plot.log = dom.size() > 4000 ? dom.substr(0, 2000) + "\n...\n" + dom.substr(dom.size() - 2000) : dom;
  const std::string open = "<pre id=\"plotcheck\">";
  const size_t from = dom.find(open);
  // A missing placeholder carries npos over into the end position, so one test below covers both.
  // The report has its angle brackets escaped, so the first closing tag found is the placeholder's
  // own.
  const size_t to = from == std::string::npos ? from : dom.find("</pre>", from);
  // An end directly after the opening tag means the placeholder is still empty, so the script
  // never got as far as reporting.
  if (status != 0 || to == std::string::npos || to == from + open.size()) {
    plot.error = "chromium exited with " + std::to_string(status) + " and the reading script reported nothing";
    return plot;
  }
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so fails the next check.
  const auto j = nlohmann::json::parse(dom.substr(from + open.size(), to - from - open.size()), nullptr, false);
  if (!j.is_object()) {
    plot.error = "the reading script's report is not JSON";
    return plot;
  }
  // This says only that a report arrived. A script that threw also reports, with its error text
  // and the panels finished before the throw.
  plot.parsed = true;
  plot.error = j.value("error", "");
  for (const auto& p : j["panels"]) {
    DrawnPanel d;
    d.id = p["id"];
    d.x = p["x"];
    d.log_y = p["log_y"];
    d.x_per_px = p["x_per_px"];
    d.y_per_px = p["y_per_px"];
    d.tick_residual_px = p["tick_residual_px"];
    d.x_ticks = p["x_ticks"];
    d.y_ticks = p["y_ticks"];
    for (const auto& t : p["legend"]) d.legend.push_back(t);
    for (const auto& s : p["series"]) {
      DrawnSeries ds;
      ds.run = s["run"];
      ds.field = s["field"];
      ds.pieces = s["pieces"];
      ds.marks = s["marks"];
      ds.outside = s["outside"];
      // JSON has no NaN or infinity, and JSON.stringify writes them as null. Such a coordinate
      // becomes NAN instead of being dropped, so [3, null] still takes its place and later points
      // keep their indices.
      for (const auto& pt : s["points"])
        ds.points.emplace_back(pt[0].is_number() ? pt[0].get<double>() : NAN,
                               pt[1].is_number() ? pt[1].get<double>() : NAN);
      d.series.push_back(std::move(ds));
    }
    plot.panels.push_back(std::move(d));
  }
  return plot;
}

}  // namespace vorlen::testing
