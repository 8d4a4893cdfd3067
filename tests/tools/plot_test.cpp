// vorlen plot run as a command: the plot of a real short training run, read back in headless
// Chromium, draws the logged losses (train and evaluation) against step and tokens; where it
// writes by default; usage errors exit 2 before anything is read, bad logs exit 1 naming the
// file and line, and neither leaves an output behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/browser.h"
#include "tests/support/command_args.h"
#include "tests/support/multirank.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;

// Runs the command with a 300 second limit and two OpenMP threads, puts what it printed in *out
// and returns its exit status, which the tests compare with 0, 1 or 2.
int vorlen(const Args& args, std::string* out) {
  return vorlen::testing::run_vorlen(args, out, 300, {"OMP_NUM_THREADS=2"});
}

using vorlen::testing::read_text;

using vorlen::testing::write_text;

// Gives each test its own new directory, removed with its contents afterwards, so a file one test
// writes can't satisfy or upset an existence check in the other.
class PlotCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The null test has to come first, since *base reads through
    // the pointer.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorlen_plotcmd_XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of a
    // non-const string.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PlotCommand, ARealRunIsDrawnAtItsLoggedLosses) {
  const std::string chromium = vorlen::testing::find_chromium();
  // Skipping comes before the training run, so a machine without the browser doesn't spend time on
  // it.
  if (chromium.empty()) GTEST_SKIP() << vorlen::testing::kNoChromium;
  std::string out;
  const fs::path model = dir_ / "tiny", run = dir_ / "run", corpus = dir_ / "corpus.txt";
  std::string text;
  for (int i = 0; i < 400; ++i) text += "the plot of a run shows its loss falling, step " + std::to_string(i) + ". ";
  write_text(corpus, text);
  ASSERT_EQ(vorlen({"init", "--preset", "tiny", "--out", model.string(), "--seed", "0"}, &out), 0) << out;
  fs::create_directories(run);
  // 32 x 2 x 2 = 128 tokens per step.
  constexpr int kSteps = 12;
  // Turns a logged step into a position on the token axis: step 12 belongs at 12 x 128 = 1536
  // tokens.
  constexpr double kTokensPerStep = 128;
  ASSERT_EQ(vorlen({"train",
                    "--model",
                    model.string(),
                    "--data",
                    corpus.string(),
                    "--seq-len",
                    "32",
                    "--micro-batch",
                    "2",
                    "--grad-accum",
                    "2",
                    "--steps",
                    std::to_string(kSteps),
                    "--lr",
                    "3e-3",
                    "--eval-fraction",
                    "0.1",
                    "--eval-every",
                    "4",
                    "--eval-batches",
                    "1",
                    "--json-log",
                    (run / "log.jsonl").string()},
                   &out),
            0)
      << out;
  ASSERT_EQ(vorlen({"plot", run.string()}, &out), 0) << out;
  EXPECT_NE(out.find("plot -> " + (run / "plot.html").string()), std::string::npos) << out;

  // The losses as logged, read here without the library.
  std::vector<std::pair<int, double>> train, eval;
  std::ifstream log(run / "log.jsonl");
  for (std::string line; std::getline(log, line);) {
    const json r = json::parse(line);
    // Step records carry no "event" key, evaluations carry "eval", and records with another event,
    // such as a header, go into neither list.
    if (!r.contains("event")) train.emplace_back(r["step"], r["loss"]);
    if (r.value("event", "") == "eval") eval.emplace_back(r["step"], r["eval_loss"]);
  }
  ASSERT_EQ(train.size(), size_t(kSteps));
  // Evaluating every 4 of 12 steps gives steps 4, 8 and 12; the lower bound leaves room for
  // further evaluations.
  ASSERT_GE(eval.size(), 3u);

  const auto plot = vorlen::testing::read_drawn_plot(chromium, read_text(run / "plot.html"), false, dir_.string());
  ASSERT_TRUE(plot.parsed) << plot.error << "\n" << plot.log;
  ASSERT_EQ(plot.error, "");
  int checked = 0;
  // Each loss panel must hold two series, train and eval, whose points are compared in log order
  // with the values read above.
  for (const auto& p : plot.panels) {
    if (p.id != "loss") continue;
    SCOPED_TRACE("against " + p.x);
    EXPECT_LE(p.tick_residual_px, 0.5);
    const double per_step = p.x == "tokens" ? kTokensPerStep : 1;
    ASSERT_EQ(p.series.size(), 2u);
    for (const auto& s : p.series) {
      const auto& want = s.field == "loss" ? train : eval;
      // The sizes must match before the loop below indexes both lists by i.
      ASSERT_EQ(s.points.size(), want.size()) << s.field;
      EXPECT_EQ(s.outside, 0);
      for (size_t i = 0; i < want.size(); ++i) {
        // The tolerance is the data width or height of one pixel, so it follows the scale of each
        // panel's axes.
        EXPECT_NEAR(s.points[i].first, want[i].first * per_step, p.x_per_px) << s.field << " " << i;
        EXPECT_NEAR(s.points[i].second, want[i].second, p.y_per_px) << s.field << " " << i;
      }
      ++checked;
    }
  }
  // Two panels with two series each make 4. Without this count, a page with no loss panel would
  // pass, as the loop would check nothing.
  EXPECT_EQ(checked, 4) << "train and eval loss against step and against tokens";
}

TEST_F(PlotCommand, OutputsAndErrors) {
  const fs::path log = dir_ / "train.jsonl";
  const std::string good = "{\"event\":\"start\",\"steps\":2}\n{\"step\":1,\"loss\":2}\n{\"step\":2,\"loss\":1.5}\n";
  write_text(log, good);
  std::string out;
  // A log file: its name with .html; an SVG on request, several runs overlaid.
  ASSERT_EQ(vorlen({"plot", log.string()}, &out), 0) << out;
  EXPECT_TRUE(fs::exists(dir_ / "train.html"));
  ASSERT_EQ(vorlen({"plot", log.string(), (dir_ / "train.html").string(), "--out", (dir_ / "x.svg").string()}, &out), 1)
      << "an HTML page is not a log: " << out;
  // The same log given twice still counts as two runs, so --out is required here, as the second
  // usage case below shows.
  ASSERT_EQ(vorlen({"plot", log.string(), log.string(), "--out", (dir_ / "x.svg").string(), "--log-loss"}, &out), 0)
      << out;
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(read_text(dir_ / "x.svg").rfind("<?xml", 0), 0u);

  write_text(dir_ / "broken.jsonl", "{\"step\":1,\"loss\":2}\n{\"step\":2,\"loss\"\n{\"step\":3}\n");
  fs::create_directories(dir_ / "empty");
  // The message is a fragment looked for anywhere in the command's output, not the whole text.
  struct Case {
    Args args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"plot"}, 2, "missing RUN"},
      {{"plot", log.string(), log.string()}, 2, "--out FILE is needed to plot several runs"},
      {{"plot", log.string(), "--out", (dir_ / "p.png").string()}, 2, "must end in .html, .htm or .svg"},
      {{"plot", log.string(), "--max-points", "3"}, 2, "--max-points"},
      {{"plot", log.string(), "--out", (dir_ / "train.jsonl.svg").string(), "--bogus"}, 2, "--bogus"},
      {{"plot", (dir_ / "absent").string(), "--out", (dir_ / "o1.html").string()}, 2, "not found"},
      {{"plot", (dir_ / "empty").string()}, 1, "holds no JSON log"},
      {{"plot", (dir_ / "broken.jsonl").string(), "--out", (dir_ / "o2.html").string()},
       1,
       (dir_ / "broken.jsonl").string() + " line 2 is not JSON"},
  };
  for (const auto& c : cases) {
    // The bare "plot" case has no second argument, so its trace falls back to the command name.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    EXPECT_EQ(vorlen(c.args, &out), c.status) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  // broken.html is the name that broken.jsonl would get by default, so it would show up if --out
  // were ignored. train.html can't be listed, because the first command of this test wrote it.
  for (const char* name : {"p.png", "o1.html", "o2.html", "broken.html", "train.jsonl.svg"})
    EXPECT_FALSE(fs::exists(dir_ / name)) << name << " written after an error";
  // The output never replaces an input (a log that happens to be named like an image).
  write_text(dir_ / "odd.svg", good);
  // The content is a valid log and .svg is an accepted ending, so what is left to refuse is the
  // output being the input; the file is then compared whole to show it was not touched.
  EXPECT_EQ(vorlen({"plot", (dir_ / "odd.svg").string(), "--out", (dir_ / "odd.svg").string()}, &out), 2) << out;
  EXPECT_EQ(read_text(dir_ / "odd.svg"), good);
}

}  // namespace
