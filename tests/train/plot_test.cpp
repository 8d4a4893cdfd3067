// Plots of training logs: axes and their labels (read back as numbers), escaping of any bytes,
// decimation that keeps extremes, the log reader (non-finite values, resumed runs, a record
// still being written, broken lines), and the rendered pages: no script or remote reference,
// panels for the fields present only, bounded size for huge runs. The drawn curves are checked
// in headless Chromium: every point read back through the SVG DOM and the axes' ticks equals
// the logged value within a pixel.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/browser.h"
#include "vorlen/common/errors.h"
#include "vorlen/train/plot.h"
#include "vorlen/train/plot_scale.h"
#include "vorlen/train/run_log.h"
#include "vorlen/train/trainer.h"

namespace vorlen::train {
namespace {

using nlohmann::json;

// A fresh directory, removed with its content at the end.
class PlotDir {
 public:
  // An empty TMPDIR counts as unset and falls back to /tmp. mkdtemp overwrites the six X's in
  // place, so it needs the writable buffer of tmpl and not a literal.
  PlotDir() {
    const char* base = ::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorlen_plot_XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~PlotDir() {
    // The status is looked at but a failed removal changes nothing: a directory left behind does
    // not fail a test.
    if (std::system(("rm -rf '" + path_ + "'").c_str()) != 0) {
    }
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The stream is a temporary, so it is flushed and closed before put returns and a reader opened
// next sees the whole text. Without append the old content is dropped, which the tests use to
// replace or shorten a log.
void put(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << text;
}

// A file that cannot be opened yields an empty string and no error, so a search for expected text
// in it simply fails.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A tick label read back as the reading script does: optional exponent, optional SI suffix.
double label_value(const std::string& label) {
  // Group 1 is the mantissa, group 4 the exponent's digits and group 5 the suffix. "1.2e-4" gives
  // 1.2 x 10^-4 and "500k" gives 500 x 1e3. Group 5 always takes part in a match, if only as an
  // empty string, hence the "" entry in the map. A label of any other form becomes NaN, which
  // fails every EXPECT_NEAR.
  static const std::regex form("^(-?[0-9]+(\\.[0-9]+)?)(e(-?[0-9]+))?([kMGT]?)$");
  std::smatch m;
  if (!std::regex_match(label, m, form)) return NAN;
  const std::map<std::string, double> suffix = {{"", 1}, {"k", 1e3}, {"M", 1e6}, {"G", 1e9}, {"T", 1e12}};
  return std::stod(m[1]) * std::pow(10.0, m[4].matched ? std::stod(m[4]) : 0.0) * suffix.at(m[5]);
}

TEST(PlotAxis, TicksAreNiceLabelledExactlyAndCoverTheData) {
  struct Case {
    const char* name;
    // The axis is built inside the loop, under the case's own trace, and not while the table is
    // set up.
    std::function<Axis()> make;
    double lo, hi;  // the data
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"plain", [] { return linear_axis(0.3, 9.7); }, 0.3, 9.7, {"0", "2", "4", "6", "8", "10"}},
      {"steps", [] { return linear_axis(1, 40, 6, true, 0.05); }, 1, 40, {"0", "10", "20", "30", "40"}},
      // 50k would widen the axis by a fifth: it ends at the data instead.
      {"tokens",
       [] { return linear_axis(1024, 40960, 5, false, 0.05); },
       1024,
       40960,
       {"0", "10k", "20k", "30k", "40k"}},
      {"millions", [] { return linear_axis(0, 1.5e6); }, 0, 1.5e6, {"0", "500k", "1M", "1.5M"}},
      {"learning rate",
       [] { return linear_axis(3e-4, 3e-3); },
       3e-4,
       3e-3,
       {"0", "0.0005", "0.0010", "0.0015", "0.0020", "0.0025", "0.0030"}},
      {"small",
       [] { return linear_axis(1e-5, 1.2e-4); },
       1e-5,
       1.2e-4,
       {"0", "2e-5", "4e-5", "6e-5", "8e-5", "1e-4", "1.2e-4"}},
      {"negative", [] { return linear_axis(-3, 7); }, -3, 7, {"-4", "-2", "0", "2", "4", "6", "8"}},
      {"one value",
       [] { return linear_axis(2.5, 2.5); },
       2.5,
       2.5,
       {"2.35", "2.40", "2.45", "2.50", "2.55", "2.60", "2.65"}},
      {"one step", [] { return linear_axis(1, 1, 6, true); }, 1, 1, {"0", "1", "2"}},
      {"log 1-2-5", [] { return log_axis(2.4, 11); }, 2.4, 11, {"2", "5", "10", "20"}},
      {"log digits", [] { return log_axis(2.2, 4.6); }, 2.2, 4.6, {"2", "3", "4", "5"}},
      {"log narrow", [] { return log_axis(3.0, 3.2); }, 3.0, 3.2, {"3.00", "3.05", "3.10", "3.15", "3.20"}},
      {"log decades", [] { return log_axis(1e-3, 5); }, 1e-3, 5, {"0.001", "0.01", "0.1", "1", "10"}},
      {"log wide", [] { return log_axis(3e-9, 2e7); }, 3e-9, 2e7, {"1e-9", "1e-6", "1e-3", "1e0", "1e3", "1e6", "1e9"}},
      {"log one value", [] { return log_axis(2.5, 2.5); }, 2.5, 2.5, {"2", "3", "4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Axis a = c.make();
    EXPECT_EQ(a.labels, c.labels);
    // Fatal on purpose of indexing: the loop below uses one index for both vectors.
    ASSERT_EQ(a.labels.size(), a.ticks.size());
    EXPECT_LE(a.lo, c.lo);
    EXPECT_GE(a.hi, c.hi);
    EXPECT_LT(a.lo, a.hi);
    for (size_t i = 0; i < a.ticks.size(); ++i) {
      // Each label is its tick, exactly enough to place it within a thousandth of the axis.
      const double tolerance = 1e-3 * (a.log ? a.ticks[i] * std::log(a.hi / a.lo) : a.hi - a.lo);
      EXPECT_NEAR(label_value(a.labels[i]), a.ticks[i], tolerance) << a.labels[i];
      // A tick may sit exactly on an end of the axis, so the bounds leave room for rounding in
      // fraction().
      EXPECT_GE(a.fraction(a.ticks[i]), -1e-9);
      EXPECT_LE(a.fraction(a.ticks[i]), 1 + 1e-9);
      if (i > 0) {
        EXPECT_LT(a.ticks[i - 1], a.ticks[i]);
      }
    }
    // The ends map to 0 and 1 on linear and log axes alike, whether or not a tick stands there:
    // the tokens axis has its last tick at 40k but reaches at least 40960.
    EXPECT_NEAR(a.fraction(a.lo), 0, 1e-12);
    EXPECT_NEAR(a.fraction(a.hi), 1, 1e-12);
  }
}

TEST(PlotText, EscapesMarkupAndEveryByteThatIsNotUtf8) {
  // Invalid bytes become the visible text \xNN, one group per byte. The byte that interrupts a
  // sequence is examined afresh, so the '<' after \xE2\x82 is still escaped. Tab and newline pass
  // through, carriage return does not. The last input holds a NUL, so its length of 7 is given
  // explicitly; a plain literal would end there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&#39;"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},  // é 中 😀 stay
      {"run\xFF", "run\\xFF"},
      {"a\x80z", "a\\x80z"},                         // a lone continuation byte
      {"\xC0\xAF", "\\xC0\\xAF"},                    // an overlong '/'
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xE2\x82", "\\xE2\\x82"},                    // cut short
      {"\xE2\x82<", "\\xE2\\x82&lt;"},               // cut short by markup
      {"\xEF\xBF\xBE", "\\xEF\\xBF\\xBE"},           // U+FFFE: not an XML character
      {"\xC2\x85", "\\xC2\\x85"},                    // a C1 control
      {std::string("\x01\t\n\r\x7F\0z", 7), "\\x01\t\n\\x0D\\x7F\\x00z"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(xml_escape(in), want);
}

TEST(PlotDecimate, BoundsPointsKeepsExtremesAndBreaksAtGaps) {
  // Small: every drawable value, runs broken exactly where values are not drawable.
  const std::vector<double> small = {1, 2, NAN, 3, 4, 5, INFINITY, 6};
  // decimate takes the values and a mask of the same length, and returns runs of indices into
  // them. The caller decides through the mask what is drawable.
  std::vector<bool> ok(small.size());
  for (size_t i = 0; i < small.size(); ++i) ok[i] = std::isfinite(small[i]);
  // Eight values are under the limit of 100, so nothing is thinned. Indices 2 and 6 are not
  // finite, which splits the rest into 0-1, 3-5 and a run holding only 7.
  EXPECT_EQ(decimate(small, ok, 100), (std::vector<std::vector<size_t>>{{0, 1}, {3, 4, 5}, {7}}));

  // Huge: at most max_points + 2, first and last kept, a one-step spike and dip kept.
  const size_t n = 1000000, max_points = 500;
  std::vector<double> v(n);
  // The sine stays between 1 and 3, so the two values set next are the only extremes, each a
  // single step wide. Thinning by a fixed stride would almost surely miss them.
  for (size_t i = 0; i < n; ++i) v[i] = 2 + std::sin(i / 5000.0);
  v[123457] = 50;
  v[876543] = -50;
  v[500000] = NAN;
  std::vector<bool> drawable(n);
  for (size_t i = 0; i < n; ++i) drawable[i] = std::isfinite(v[i]);
  const auto runs = decimate(v, drawable, max_points);
  size_t total = 0;
  // The runs are joined in order, so the sortedness check below also covers the step from one run
  // to the next.
  std::vector<size_t> all;
  for (const auto& r : runs) {
    total += r.size();
    all.insert(all.end(), r.begin(), r.end());
  }
  EXPECT_LE(total, max_points + 2);
  EXPECT_EQ(runs.size(), 2u) << "the gap breaks the line once";
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  for (size_t keep : {size_t(0), size_t(123457), size_t(876543), n - 1})
    EXPECT_NE(std::find(all.begin(), all.end(), keep), all.end()) << keep;
  // The undrawable index 500000 must not be picked as a representative of its neighbourhood.
  for (size_t i : all) EXPECT_TRUE(drawable[i]);
}

// A log with every kind of record the reader knows.
const char* const kMixedLog =
    R"({"event":"start","start_step":0,"steps":8,"job":{"seq_len":16,"micro_batch":2},"layout":{"dp":2},)"
    R"("command":["vorlen","train","--grad-accum","3","--note","NaN Infinity"]})"
    "\n"
    R"({"step":1,"loss":4.0,"grad_norm":2.0,"lr":0.001,"tokens_per_s":100,"mfu":0.25,"peak_rss_mb":[100,120]})"
    "\n"
    R"({"step":2,"loss":NaN,"grad_norm":null,"lr":0.001})"
    "\n\n"
    R"({"step":3,"loss":3.0,"grad_norm":Infinity,"lr":-Infinity})"
    "\n"
    R"({"event":"eval","step":3,"eval_loss":3.5,"eval_ppl":33.1})"
    "\n"
    R"({"event":"save","step":3,"path":"run/step-00000003","bytes":1000000,"seconds":0.5})"
    "\n"
    R"({"step":4,"loss":2.5})"
    "\n"
    R"({"event":"end","status":"stopped"})"
    "\n"
    // Resumed from the checkpoint of step 3: step 4 again, with another result.
    R"({"event":"start","start_step":3,"steps":8,"tokens_per_step":100})"
    "\n"
    R"({"step":4,"loss":2.7})"
    "\n"
    R"({"event":"sample","step":4,"text":"hello"})"
    "\n"
    R"({"step":5,"lo)";

TEST(PlotLog, ReadsEveryRecordKindNonFiniteValuesAndResumedRuns) {
  PlotDir dir;
  const std::string path = dir.file("log.jsonl");
  put(path, kMixedLog);
  RunLogReader reader(path, "mixed");
  ASSERT_TRUE(reader.update());
  const RunLog& log = reader.log();
  // Eleven complete records: two starts, five step lines, one eval, one save, one end and one
  // sample. Neither the blank line nor the unfinished last line counts.
  EXPECT_EQ(log.records, 11);
  ASSERT_EQ(log.starts.size(), 2u);
  EXPECT_EQ(log.starts[0]["command"][5], "NaN Infinity") << "words inside strings are left alone";
  EXPECT_TRUE(log.end.is_null()) << "the resumed run has not ended";
  // The last line has no newline yet, so it is held back as still being written. The same text
  // followed by a newline would be an error.
  EXPECT_TRUE(log.incomplete_tail);
  const auto& loss = log.series.at("loss");
  // Step 4 was logged twice but appears once: a resumed run replaces the steps after its
  // start_step, which keeps the steps strictly rising.
  EXPECT_EQ(loss.steps, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(loss.values[0], 4.0);
  EXPECT_TRUE(std::isnan(loss.values[1]));
  EXPECT_EQ(loss.values[3], 2.7) << "the resumed run's step 4 replaces the first one's";
  const auto& norm = log.series.at("grad_norm");
  // null and Infinity both end up as NaN in the series. The step keeps its place, so values and
  // steps stay aligned.
  EXPECT_TRUE(std::isnan(norm.values[1]) && std::isnan(norm.values[2]));
  EXPECT_TRUE(std::isnan(log.series.at("lr").values[2]));
  // The four are the loss and grad_norm of step 2 and the grad_norm and lr of step 3.
  EXPECT_EQ(log.not_finite, 4);
  EXPECT_EQ(log.series.at("eval_loss").values, std::vector<double>{3.5});
  // An array field becomes one series per element, with the index as part of the key.
  EXPECT_EQ(log.series.at("peak_rss_mb[1]").values, std::vector<double>{120});
  EXPECT_EQ(log.series.at("mfu").values, std::vector<double>{0.25});
  ASSERT_EQ(log.saves.size(), 1u);
  EXPECT_EQ(log.saves[0].path, "run/step-00000003");
  EXPECT_EQ(log.saves[0].bytes, 1e6);
  // 16 x 2 x dp 2 x grad_accum 3 = 192 tokens per step up to step 3, then 100.
  EXPECT_EQ(log.tokens_at(2), 2 * 192.0);
  // Step 5 has not been read yet still has a count: 3 x 192 = 576 up to the resume point plus 2 x
  // 100 gives 776. The second start record sets the rate only from its own start_step on.
  EXPECT_EQ(log.tokens_at(5), 3 * 192.0 + 2 * 100.0);
  EXPECT_EQ(log.last_step(), 4);

  // The rest of the last record arrives: only it is read.
  put(path, "ss\":2.4}\n", true);
  ASSERT_TRUE(reader.update());
  // The tail "lo" and the new "ss" join into one record of step 5, counted once, after which no
  // tail is left.
  EXPECT_EQ(reader.log().records, 12);
  EXPECT_FALSE(reader.log().incomplete_tail);
  EXPECT_EQ(reader.log().series.at("loss").values.back(), 2.4);
  // update() tells whether anything was read, so a caller can skip rendering when it returns
  // false.
  EXPECT_FALSE(reader.update()) << "nothing new";

  // Replaced by a shorter file: read again from the start.
  put(path, "{\"step\":1,\"loss\":9}\n");
  ASSERT_TRUE(reader.update());
  // The shorter file resets everything gathered before, including starts and the record count;
  // otherwise step 1 would be added to the old run.
  EXPECT_EQ(reader.log().records, 1);
  EXPECT_EQ(reader.log().series.at("loss").values, std::vector<double>{9});
  EXPECT_TRUE(reader.log().starts.empty());
  // An unknown batch size gives NaN and not 0, so it cannot be mistaken for a real count of no
  // tokens.
  EXPECT_TRUE(std::isnan(reader.log().tokens_at(1))) << "no batch size known";
}

TEST(PlotLog, TokensComeFromRecordsOrTheStartRecord) {
  PlotDir dir;
  const std::string path = dir.file("log.jsonl");
  // The trainer's default grad_accum when the command line does not give one.
  put(path, R"({"event":"start","start_step":0,"job":{"seq_len":8,"micro_batch":3},"layout":{"dp":1},)"
            R"("command":["vorlen","train"]})"
            "\n"
            R"({"step":1,"loss":1})"
            "\n"
            R"({"step":2,"loss":1,"tokens":1000})"
            "\n");
  const RunLog log = read_run_log(path, "t");
  // The expected factor is taken from ScheduleConfig itself, so the test follows a change of the
  // default.
  EXPECT_EQ(log.tokens_at(1), 8.0 * 3 * vorlen::train::ScheduleConfig{}.grad_accum());
  EXPECT_EQ(log.tokens_at(2), 1000) << "a record's own count wins";
  // The option is also accepted joined by "=". With no start_step the count begins at 0, so step
  // 10 gives 10 x 8 x 3 x 2 x 5 = 2400 although no step was logged.
  put(path, R"({"event":"start","job":{"seq_len":8,"micro_batch":3},"layout":{"dp":2},"command":["--grad-accum=5"]})"
            "\n");
  EXPECT_EQ(read_run_log(path, "t").tokens_at(10), 10.0 * 8 * 3 * 2 * 5);
}

TEST(PlotLog, BrokenLinesAreErrorsNamingFileAndLine) {
  PlotDir dir;
  const std::string path = dir.file("bad.jsonl");
  // Only an unfinished last line is tolerated; these all end in a newline. In the third case the
  // byte 0xFF is not valid UTF-8, so the line fails as JSON even though its brackets and quotes
  // match.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"step\":1}\nnot json\n{\"step\":2}\n", "line 2 is not JSON"},
      {"[1,2]\n", "line 1 is not a JSON object"},
      {"{\"step\":1}\n{\"step\":\"\xFF\"}\n", "line 2 is not JSON"},
  };
  for (const auto& [text, message] : cases) {
    put(path, text);
    // Caught by hand because both the path and the line's message must be found in what(). An
    // exception of another type leaves the test and fails it too.
    try {
      read_run_log(path, "bad");
      ADD_FAILURE() << "no error for " << text;
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  // A missing log is an error here and not an empty run.
  EXPECT_THROW(read_run_log(dir.file("absent.jsonl"), "x"), FormatError);
  EXPECT_THROW(read_run_log(dir.path(), "x"), FormatError) << "a directory is not a log";
}

TEST(PlotLog, FindsTheLogOfARunDirectory) {
  PlotDir dir;
  const std::string start = "{\"event\":\"start\",\"steps\":1}\n";
  // The files below pile up in one directory, so each call sees all those written before it and
  // the order of the steps matters.
  auto expect_error = [&](const std::string& words) {
    try {
      find_run_log(dir.path());
      ADD_FAILURE() << "no error; expected " << words;
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
    }
  };
  // The name alone does not make a log: this file has the same extension but its first record is a
  // document, so it is passed over.
  put(dir.file("corpus.jsonl"), "{\"text\":\"a document\"}\n");
  expect_error("holds no JSON log");
  put(dir.file("train.jsonl"), start);
  EXPECT_EQ(find_run_log(dir.path()), dir.file("train.jsonl"));
  put(dir.file("again.jsonl"), start);
  // The candidates are listed in name order, although again.jsonl was written last.
  expect_error("several JSON logs (again.jsonl, train.jsonl)");
  // The standard name settles the choice even with two other logs beside it.
  put(dir.file(kRunLogName), start);
  EXPECT_EQ(find_run_log(dir.path()), dir.file(kRunLogName));
}

// Run A: 30 steps of every field drawn, two losses not finite (bare NaN and null), three
// evaluations; 16 x 2 x 1 x 2 = 64 tokens per step.
constexpr int kStepsA = 30;
constexpr double kTokensPerStepA = 64;
// Falls from about 4.7 at step 1 to about 2.0 at step 30 and stays above 0, so every finite loss
// can also be drawn on a log axis.
double loss_a(int s) { return 2 + 3 * std::exp(-s / 8.0) + 0.05 * std::sin(s); }
// Rises linearly to 3e-3 at step 5, then follows half a cosine down to 3e-4 at step 30. Both
// branches give 3e-3 at step 5, so the curve has no jump.
double lr_a(int s) { return s <= 5 ? 3e-3 * s / 5 : 3e-4 + 2.7e-3 * 0.5 * (1 + std::cos(M_PI * (s - 5) / 25.0)); }

// What run A logs for a series key at each step (NaN: logged as not finite).
std::vector<std::pair<int, double>> logged_a(const std::string& key) {
  std::vector<std::pair<int, double>> out;
  for (int s = 1; s <= kStepsA; ++s) {
    if (key == "loss") out.emplace_back(s, s == 7 || s == 12 ? NAN : loss_a(s));
    if (key == "eval_loss" && s % 10 == 0) out.emplace_back(s, loss_a(s) + 0.1);
    if (key == "lr") out.emplace_back(s, lr_a(s));
    if (key == "grad_norm") out.emplace_back(s, 1 + 1.0 / s);
    if (key == "tokens_per_s") out.emplace_back(s, 1000 + 10.0 * s);
    if (key == "mfu") out.emplace_back(s, 0.3 + 0.001 * s);
    if (key == "peak_rss_mb[0]") out.emplace_back(s, 500 + s);
    if (key == "peak_rss_mb[1]") out.emplace_back(s, 520 + 2.0 * s);
  }
  return out;
}

std::string run_a_log() {
  std::string text = R"({"event":"start","start_step":0,"steps":30,"run_id":"a","job":{"seq_len":16,"micro_batch":2},)"
                     R"("layout":{"dp":1},"command":["vorlen","train","--grad-accum","2"]})"
                     "\n";
  for (int s = 1; s <= kStepsA; ++s) {
    json r = {{"step", s},
              {"loss", s == 7    ? json("@NaN@")
                       : s == 12 ? json(nullptr)
                                 : json(loss_a(s))},
              {"grad_norm", 1 + 1.0 / s},
              {"lr", lr_a(s)},
              {"tokens_per_s", 1000 + 10.0 * s},
              {"mfu", 0.3 + 0.001 * s},
              {"peak_rss_mb", {500 + s, 520 + 2 * s}}};
    // dump() cannot write a bare NaN, since the library turns a non-finite number into null. A
    // string goes in as a placeholder and is swapped here, its quotes included: 5 characters plus
    // 2 quotes make the 7 replaced.
    std::string line = r.dump();
    const size_t at = line.find("\"@NaN@\"");
    if (at != std::string::npos) line.replace(at, 7, "NaN");
    text += line + "\n";
    // Evaluations come at steps 10, 20 and 30, each 0.1 above the training loss so that the two
    // curves can be told apart.
    if (s % 10 == 0) text += json{{"event", "eval"}, {"step", s}, {"eval_loss", loss_a(s) + 0.1}}.dump() + "\n";
  }
  return text;
}

// Run B: 100 000 steps, a spike and a dip of one step each; 256 tokens per step.
constexpr int kStepsB = 100000, kSpike = 54321, kDip = 77777;
// Away from the two marked steps the loss stays between about 1.5 and 3.5, so 9.0 and 0.5 are
// clear extremes that a thinned curve has to keep.
double loss_b(int s) {
  return s == kSpike ? 9.0 : s == kDip ? 0.5 : 1.5 + 2 / (1 + s / 1000.0) + 0.02 * std::sin(s / 50.0);
}

std::string run_b_log() {
  std::string text = R"({"event":"start","start_step":0,"steps":100000,"tokens_per_step":256})"
                     "\n";
  char buf[128];
  for (int s = 1; s <= kStepsB; ++s) {
    // 17 significant digits bring back the same double when read, so the log holds exactly what
    // loss_b() returns. The longest line is under 80 characters and fits the buffer.
    std::snprintf(buf, sizeof buf, "{\"step\":%d,\"loss\":%.17g,\"lr\":%.17g}\n", s, loss_b(s), 1e-3);
    text += buf;
  }
  return text;
}

// Maps a panel's id to its series, in the order they are drawn; the test compares them by
// position. A new panel or series needs an entry here.
const std::vector<std::pair<std::string, std::vector<std::string>>> kPanelFields = {
    {"loss", {"loss", "eval_loss"}},    {"lr", {"lr"}},   {"grad_norm", {"grad_norm"}},
    {"tokens_per_s", {"tokens_per_s"}}, {"mfu", {"mfu"}}, {"memory", {"peak_rss_mb[0]", "peak_rss_mb[1]"}},
};

// mfu is logged as a fraction but drawn in percent: 0.301 becomes 30.1.
double drawn_value(const std::string& key, double v) { return key == "mfu" ? v * 100 : v; }

// Every logged point of run A drawn where it belongs, within a pixel; the others marked.
void expect_run_a(const vorlen::testing::DrawnPanel& p, const vorlen::testing::DrawnSeries& s) {
  SCOPED_TRACE(p.id + " against " + p.x + ": " + s.field);
  std::vector<std::pair<double, double>> want;
  std::vector<double> not_drawn;  // x of each value not drawn
  int pieces = 0;
  bool in_piece = false;
  for (const auto& [step, v] : logged_a(s.field)) {
    const double x = p.x == "tokens" ? step * kTokensPerStepA : step;
    // Must match the renderer's own rule: a log axis has no place for zero or negative values, so
    // these are marked like the non-finite ones.
    const bool drawable = std::isfinite(v) && (!p.log_y || v > 0);
    if (drawable) want.emplace_back(x, drawn_value(s.field, v));
    if (!drawable) not_drawn.push_back(x);
    // Counts each change from not drawable to drawable. For the loss, steps 7 and 12 are missing,
    // which leaves 1-6, 8-11 and 13-30: three pieces with 28 points.
    pieces += drawable && !in_piece;
    in_piece = drawable;
  }
  // One mark per pixel column: values closer than that share one.
  bool apart = true;
  // The distance is in the panel's own x units, so it works for steps and tokens. A series without
  // undrawable values has an empty list, remains apart and must therefore show no mark at all.
  for (size_t i = 1; i < not_drawn.size(); ++i) apart = apart && not_drawn[i] - not_drawn[i - 1] > 1.5 * p.x_per_px;
  if (apart) {
    EXPECT_EQ(s.marks, static_cast<int>(not_drawn.size()));
  } else {
    EXPECT_GE(s.marks, 1);
    EXPECT_LT(s.marks, static_cast<int>(not_drawn.size()));
  }
  EXPECT_EQ(s.pieces, pieces);
  EXPECT_EQ(s.outside, 0);
  // Fatal because the loop indexes both lists; from here on the points are compared one to one, in
  // step order.
  ASSERT_EQ(s.points.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(s.points[i].first, want[i].first, p.x_per_px) << "point " << i;
    // On a log axis y_per_px is a number of decades, so both sides are compared as log10. The
    // plain difference would be too strict at large values and too loose at small ones.
    if (p.log_y)
      EXPECT_NEAR(std::log10(s.points[i].second), std::log10(want[i].second), p.y_per_px) << "point " << i;
    else
      EXPECT_NEAR(s.points[i].second, want[i].second, p.y_per_px) << "point " << i;
  }
}

// Called before the points are checked, since x_per_px and y_per_px are the tolerances there. Two
// ticks lie on a straight line whatever their labels say; only a third can show one out of place.
void expect_sound_axes(const vorlen::testing::DrawnPanel& p) {
  SCOPED_TRACE(p.id + " against " + p.x);
  EXPECT_LE(p.tick_residual_px, 0.5) << "ticks not where their labels say";
  EXPECT_GE(p.x_ticks, 3);
  EXPECT_GE(p.y_ticks, 3);
  EXPECT_GT(p.x_per_px, 0);
  EXPECT_GT(p.y_per_px, 0);
}

class PlotBrowser : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the bodies may take chromium_ as set.
  void SetUp() override {
    chromium_ = vorlen::testing::find_chromium();
    if (chromium_.empty()) GTEST_SKIP() << vorlen::testing::kNoChromium;
  }
  // Works in the test's own directory, so whatever is written there goes away with it. A failed
  // read is recorded, but the plot is still returned for the caller's checks to run on.
  vorlen::testing::DrawnPlot read(const std::string& text, bool svg) {
    auto plot = vorlen::testing::read_drawn_plot(chromium_, text, svg, dir_.path());
    EXPECT_TRUE(plot.parsed) << plot.error << "\n" << plot.log;
    EXPECT_EQ(plot.error, "");
    return plot;
  }
  std::string chromium_;
  PlotDir dir_;
};

TEST_F(PlotBrowser, EveryCurveOfAPageIsDrawnAtItsLoggedValues) {
  put(dir_.file("a.jsonl"), run_a_log());
  const RunLog a = read_run_log(dir_.file("a.jsonl"), "A");
  const auto plot = read(render_plot_html({a}), false);
  // Six quantities, each against step and against tokens, make 12 panels. The tokens panels depend
  // on the start record, which gives the batch size.
  ASSERT_EQ(plot.panels.size(), 2 * kPanelFields.size()) << "every quantity against step and tokens";
  for (const auto& p : plot.panels) {
    expect_sound_axes(p);
    const auto fields =
        std::find_if(kPanelFields.begin(), kPanelFields.end(), [&](auto& f) { return f.first == p.id; });
    ASSERT_NE(fields, kPanelFields.end()) << p.id;
    ASSERT_EQ(p.series.size(), fields->second.size()) << p.id;
    for (size_t i = 0; i < p.series.size(); ++i) {
      EXPECT_EQ(p.series[i].field, fields->second[i]);
      expect_run_a(p, p.series[i]);
    }
    if (p.id == "memory") {
      EXPECT_EQ(p.legend[0], "rank 0");
    }
    if (p.id == "loss") {
      // The third entry is there because the losses of steps 7 and 12 are not finite.
      EXPECT_EQ(p.legend, (std::vector<std::string>{"train", "eval", "not finite: not drawn"}));
    }
  }
}

TEST_F(PlotBrowser, OverlaidRunsOnALogAxisKeepEveryExtremeOfAHugeRun) {
  put(dir_.file("a.jsonl"), run_a_log());
  put(dir_.file("b.jsonl"), run_b_log());
  // Split in two because a hex escape takes every hex digit that follows: "\xFFB" would be read as
  // one escape.
  const std::string name_b =
      "run\xFF"
      "B <a&b>";
  const std::vector<RunLog> runs = {read_run_log(dir_.file("a.jsonl"), "A"),
                                    read_run_log(dir_.file("b.jsonl"), name_b)};
  // Far below the 100000 steps of run B but above the 30 of run A, so run A is still drawn in full
  // and can be checked point by point.
  constexpr size_t kMaxPoints = 400;
  const std::string svg = render_plot_svg(runs, PlotOptions().log_loss(true).max_points(kMaxPoints));
  const auto plot = read(svg, true);
  int loss_panels = 0;
  for (const auto& p : plot.panels) {
    expect_sound_axes(p);
    if (p.id != "loss") continue;
    ++loss_panels;
    EXPECT_TRUE(p.log_y);
    EXPECT_NE(std::find(p.legend.begin(), p.legend.end(), "run\\xFFB <a&b> train"), p.legend.end())
        << "the name's stray byte shown as \\xFF, its markup as text";
    for (const auto& s : p.series) {
      // s.run is the position in the vector given to the renderer: 0 is A and 1 is B.
      if (s.run == 0) {
        expect_run_a(p, s);
        continue;
      }
      SCOPED_TRACE("run B against " + p.x);
      ASSERT_EQ(s.field, "loss");
      EXPECT_EQ(s.pieces, 1);
      EXPECT_LE(s.points.size(), kMaxPoints + 2);
      // Guards against thinning too much: a curve of a few extremes would meet the upper bound but
      // lose its shape.
      EXPECT_GE(s.points.size(), kMaxPoints / 2);
      const double per_step = p.x == "tokens" ? 256 : 1;
      // Each drawn point is a logged one (within a pixel both ways) ...
      for (const auto& [x, y] : s.points) {
        // Turns the pixel around x into a range of steps, clamped to those logged. If a pixel
        // spans 200 steps, a point at x = 1000 on the step axis is compared with steps 800 to
        // 1200, and one match is enough.
        const int from = std::max(1, int(std::floor((x - p.x_per_px) / per_step)));
        const int to = std::min(kStepsB, int(std::ceil((x + p.x_per_px) / per_step)));
        bool found = false;
        for (int step = from; step <= to && !found; ++step)
          found = std::fabs(std::log10(loss_b(step)) - std::log10(y)) <= p.y_per_px;
        EXPECT_TRUE(found) << "no logged value near (" << x << ", " << y << ")";
      }
      // ... and the spike, the dip, the first and the last are among them.
      for (int step : {1, kSpike, kDip, kStepsB}) {
        bool found = false;
        for (const auto& [x, y] : s.points)
          found = found || (std::fabs(x - step * per_step) <= p.x_per_px &&
                            std::fabs(std::log10(y) - std::log10(loss_b(step))) <= p.y_per_px);
        EXPECT_TRUE(found) << "step " << step << " (loss " << loss_b(step) << ") not drawn";
      }
    }
  }
  // Panels of other quantities are skipped above, so without this count a page with no loss panel
  // would pass.
  EXPECT_EQ(loss_panels, 2);
}

TEST_F(PlotBrowser, ThePageRunsNoScript) {
  put(dir_.file("a.jsonl"), run_a_log());
  std::string page = render_plot_html({read_run_log(dir_.file("a.jsonl"), "A")});
  // A script slipped into the page (as a stray name could try): its policy forbids it.
  page.insert(page.rfind("</body>"), "<script>document.body.setAttribute(\"data-ran\", \"y\" + \"es\")</script>");
  put(dir_.file("page.html"), page);
  // Each run gets a new browser profile inside the test's directory.
  std::string profile = dir_.file("profile-XXXXXX");
  ASSERT_NE(::mkdtemp(profile.data()), nullptr);
  std::string dom;
  ASSERT_EQ(vorlen::testing::dump_dom(chromium_, dir_.file("page.html"), profile, &dom), 0) << dom;
  // Shows that the page was really loaded; without it an empty dump would satisfy the next check.
  EXPECT_NE(dom.find("<h1>Training run A</h1>"), std::string::npos) << dom.substr(0, 2000);
  // The dump also holds the script's source, which builds the word from "y" and "es". The whole
  // attribute can therefore appear only if the script has run.
  EXPECT_EQ(dom.find("data-ran=\"yes\""), std::string::npos) << "the inline script ran";
}

// The same page without a browser: what it must never hold, and which panels it holds.
TEST(PlotRender, NoScriptNoRemoteReferenceEverythingEscaped) {
  PlotDir dir;
  put(dir.file("a.jsonl"), run_a_log());
  // The name carries a tag and a byte that is not UTF-8, and it must come out as visible text in
  // both formats.
  RunLog a = read_run_log(dir.file("a.jsonl"), "<script>alert(1)</script>\xFF");
  // The quote would close an attribute's value if it were copied unescaped, and the rest would
  // become a handler.
  a.starts[0]["command"][1] = "\" onload=\"alert(2)";
  for (const std::string& out : {render_plot_html({a}), render_plot_svg({a})}) {
    std::string lower = out;
    // HTML names ignore case, so the searches run on lower case. The cast matters because tolower
    // is undefined for negative values, which a plain char can hold for bytes above 0x7F.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("<script"), std::string::npos);
    EXPECT_EQ(lower.find("javascript:"), std::string::npos);
    // [^>]* cannot leave the tag it started in, so the escaped onload in ordinary text does not
    // match; only a real attribute does.
    EXPECT_FALSE(std::regex_search(lower, std::regex("<[^>]*\\son[a-z]+\\s*="))) << "an event handler attribute";
    EXPECT_FALSE(std::regex_search(lower, std::regex("<[^>]*\\s(href|src)\\s*="))) << "a reference to load";
    // The only URL is the SVG namespace, which names and loads nothing.
    std::string rest = lower;
    // The declaration is 34 characters long: 7 up to and including the opening quote, 26 for the
    // address and 1 for the closing quote. With it gone, any "://" left is a reference of another
    // kind.
    for (size_t at; (at = rest.find("xmlns=\"http://www.w3.org/2000/svg\"")) != std::string::npos;) rest.erase(at, 34);
    EXPECT_EQ(rest.find("://"), std::string::npos);
    EXPECT_EQ(rest.find("url("), std::string::npos);
    EXPECT_NE(out.find("&lt;script&gt;alert(1)&lt;/script&gt;\\xFF"), std::string::npos);
    EXPECT_FALSE(std::regex_search(out, std::regex("=\"-?(nan|inf)"))) << "a coordinate that is not a number";
  }
  const std::string html = render_plot_html({a});
  // The policy blocks scripts and loading of any kind, and allows only the page's inline styles.
  EXPECT_NE(html.find("content=\"default-src 'none'; style-src 'unsafe-inline'\""), std::string::npos);
  EXPECT_NE(html.find("&quot; onload=&quot;alert(2)"), std::string::npos);
}

TEST(PlotRender, PanelsForTheFieldsPresentOneRecordAndOnlyBadValues) {
  PlotDir dir;
  // Lists the panels in the order they stand in the output, as "id/x", so the comparisons below
  // check order as well as presence.
  auto panels = [](const std::string& out) {
    std::vector<std::string> ids;
    const std::regex panel("data-panel=\"([a-z_]+)\" data-x=\"([a-z]+)\"");
    for (std::sregex_iterator it(out.begin(), out.end(), panel), end; it != end; ++it)
      ids.push_back((*it)[1].str() + "/" + (*it)[2].str());
    return ids;
  };
  // Today's log: no MFU, no memory; no start record, so no tokens either.
  put(dir.file("l.jsonl"), "{\"step\":1,\"loss\":2.5,\"grad_norm\":1,\"lr\":0.001,\"tokens_per_s\":900}\n");
  const std::string one = render_plot_svg({read_run_log(dir.file("l.jsonl"), "one")});
  EXPECT_EQ(panels(one), (std::vector<std::string>{"loss/step", "lr/step", "grad_norm/step", "tokens_per_s/step"}));
  EXPECT_NE(one.find("<circle class=\"point\""), std::string::npos) << "a single record is a dot";
  // A line through a single point would show nothing.
  EXPECT_EQ(one.find("<polyline"), std::string::npos);

  // Only values that cannot be drawn: marks, no curve, a plain axis.
  put(dir.file("n.jsonl"), "{\"step\":1,\"loss\":NaN}\n{\"step\":2,\"loss\":null}\n{\"step\":3,\"loss\":-1}\n");
  const RunLog bad = read_run_log(dir.file("n.jsonl"), "bad");
  for (bool log : {false, true}) {
    const std::string svg = render_plot_svg({bad}, PlotOptions().log_loss(log));
    EXPECT_EQ(panels(svg), std::vector<std::string>{"loss/step"});
    size_t marks = 0;
    // Moving on by one character after each hit keeps the search from finding the same mark again.
    for (size_t at = 0; (at = svg.find("class=\"nonfinite\"", at)) != std::string::npos; ++at) ++marks;
    EXPECT_EQ(marks, log ? 3u : 2u) << "-1 is drawn on a linear axis, marked on a log one";
  }

  // Nothing yet: a page that says so.
  put(dir.file("h.jsonl"), "{\"event\":\"start\",\"steps\":10}\n");
  const std::string empty = render_plot_html({read_run_log(dir.file("h.jsonl"), "new")});
  EXPECT_NE(empty.find("No step records yet."), std::string::npos);
  // The start record alone gives no series, so not even an empty panel is drawn.
  EXPECT_TRUE(panels(empty).empty());
}

TEST(PlotRender, AHugeRunStaysSmall) {
  PlotDir dir;
  put(dir.file("b.jsonl"), run_b_log());
  const RunLog b = read_run_log(dir.file("b.jsonl"), "B");
  const std::string svg = render_plot_svg({b}, PlotOptions().max_points(500));
  size_t points = 0;
  // Each point is written as a pair with one comma, so commas bound the points from above. The
  // limit is 4 x 502 + 200 = 2208, the 200 being left for commas in text.
  for (size_t at = 0; (at = svg.find(',', at)) != std::string::npos; ++at) ++points;
  EXPECT_LE(points, 4 * (500 + 2) + 200) << "four curves (loss, lr against step and tokens) and some text";
  // The log itself takes several megabytes; the picture's size follows max_points and not the
  // number of steps.
  EXPECT_LT(svg.size(), 200000u);
}

TEST(PlotWrite, AtomicPrivateAndRefreshedAsTheLogGrows) {
  PlotDir dir;
  const std::string log = dir.file("log.jsonl");
  put(log, "{\"event\":\"start\",\"steps\":3}\n{\"step\":1,\"loss\":3.25}\n");
  ::chmod(log.c_str(), 0600);
  PlotRefresher plot(log, default_plot_path(dir.path(), true), "run");
  EXPECT_EQ(plot.path(), dir.file(kRunPlotName));
  plot.refresh();
  struct stat st;
  ASSERT_EQ(::stat(plot.path().c_str(), &st), 0);
  // The log was set to 0600 before the first refresh, and the page must not be opened to more
  // users than that.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "no more readable than the log";
  EXPECT_NE(slurp(plot.path()).find("<td>3.25</td>"), std::string::npos);

  put(log, "{\"step\":2,\"loss\":2.75}\n", true);
  // The same object reads on from where it stopped, so the new record reaches the page without a
  // new reader.
  plot.refresh();
  EXPECT_NE(slurp(plot.path()).find("<td>2.75</td>"), std::string::npos);

  // A broken line: an error naming it, and the last good page stays.
  put(log, "{\"step\":3,\n", true);
  put(log, "\"loss\":1}\n", true);
  // The first half ended in a newline, so it counts as a finished line that is not JSON and not as
  // a tail still being written. The error comes before the page is replaced.
  EXPECT_THROW(plot.refresh(), FormatError);
  EXPECT_NE(slurp(plot.path()).find("<td>2.75</td>"), std::string::npos);
  // The file's extension is refused with an exception, and the listing below also shows that no
  // plot.png was created.
  EXPECT_THROW(write_plot(dir.file("plot.png"), {}), std::invalid_argument);
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.path().c_str());
  while (const dirent* e = ::readdir(d)) names.push_back(e->d_name);
  ::closedir(d);
  // readdir gives the names in no fixed order. Only the log and the page may remain, even after
  // the refresh that failed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", kRunLogName, kRunPlotName})) << "a temporary left behind";
}

}  // namespace
}  // namespace vorlen::train
