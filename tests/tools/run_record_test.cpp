// What a training run leaves for the person who ran it, end to end over local processes: the
// JSON log of a run that evaluates, samples, saves and is stopped by SIGTERM (every record, and
// how it ended), the plot --plot-every keeps beside it, the summary line last on standard
// output; eval's result alone on standard output as a line or one JSON object.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command_args.h"
#include "tests/support/multirank.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;

using vorlen::testing::cat;

using vorlen::testing::read_text;

class RunRecord : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vorlen_run_record_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string out;
    ASSERT_EQ(vorlen::testing::run_vorlen({"init", "--preset", "tiny", "--out", (dir_ / "tiny").string()}, &out), 0)
        << out;
    std::ofstream f(dir_ / "corpus.txt");
    for (int i = 0; i < 300; ++i) f << "a small corpus for a small model, line " << i << "\n";
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string path(const std::string& name) { return (dir_ / name).string(); }
  static fs::path dir_;
};

fs::path RunRecord::dir_;

// tp 2 in 2 processes; SIGTERM to the launcher after step 5 of 8, which forwards it to every
// worker: they stop at the step boundary where they all have it (5, or 6 when the signal
// reached a worker after that boundary).
TEST_F(RunRecord, AStoppedRunLeavesItsWholeRecordAPlotAndTheSummaryLast) {
  const std::string run = path("run"), log = path("run.jsonl");
  const Args args = {"train",
                     "--nproc",
                     "2",
                     "--tp",
                     "2",
                     "--model",
                     path("tiny"),
                     "--data",
                     path("corpus.txt"),
                     "--seq-len",
                     "32",
                     "--micro-batch",
                     "2",
                     "--grad-accum",
                     "2",
                     "--steps",
                     "8",
                     "--eval-fraction",
                     "0.1",
                     "--eval-every",
                     "2",
                     "--sample-every",
                     "3",
                     "--sample-prompt",
                     "a small",
                     "--sample-tokens",
                     "6",
                     "--save",
                     run,
                     "--save-every",
                     "4",
                     "--json-log",
                     log,
                     "--plot-every",
                     "2"};
  std::string out, err;
  const int status = vorlen::testing::run_vorlen_split(args, &out, &err, 300, {"VORLEN_TEST_SIGNAL=5"});
  ASSERT_EQ(status, 128 + 15) << out << err;

  std::vector<json> records;
  {
    std::ifstream f(log);
    for (std::string line; std::getline(f, line);) records.push_back(json::parse(line));
  }
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records.front()["event"], "start");
  EXPECT_EQ(records.front()["world_size"], 2);
  EXPECT_GT(records.front()["peak_flops"].get<double>(), 0) << "the machine's measured peak, for MFU";
  std::vector<int64_t> steps, evals, samples, saves;
  for (const auto& r : records) {
    const std::string event = r.value("event", "step");
    if (event == "step") {
      steps.push_back(r["step"]);
      EXPECT_EQ(r["peak_rss_mb"].size(), 2u) << "both ranks' memory: " << r.dump();
      EXPECT_GT(r["mfu"].get<double>(), 0) << r.dump();
      EXPECT_LT(r["mfu"].get<double>(), 1) << r.dump();
    }
    if (event == "eval") evals.push_back(r["step"]);
    if (event == "sample") {
      samples.push_back(r["step"]);
      EXPECT_EQ(r["prompt"], "a small");
      EXPECT_EQ(r["tokens"].size(), 6u) << r.dump();
    }
    if (event == "save") {
      saves.push_back(r["step"]);
      EXPECT_TRUE(fs::is_directory(r["path"].get<std::string>())) << r.dump();
      EXPECT_GT(r["bytes"].get<double>(), 0);
    }
  }
  const json& end = records.back();
  EXPECT_EQ(end["event"], "end");
  EXPECT_EQ(end["status"], "stopped");
  EXPECT_EQ(end["stopped_by"], "SIGTERM (signal 15)");
  const int64_t stop = end["steps"];
  ASSERT_TRUE(stop == 5 || stop == 6) << end.dump();
  EXPECT_EQ(end["tokens"], stop * 2 * 2 * 32);
  std::vector<int64_t> expected_steps;
  for (int64_t s = 1; s <= stop; ++s) expected_steps.push_back(s);
  EXPECT_EQ(steps, expected_steps);
  // Evaluations and samples of the steps done (the stop comes after those of its own step).
  const std::vector<int64_t> expected_evals = stop == 5 ? std::vector<int64_t>{2, 4} : std::vector<int64_t>{2, 4, 6};
  const std::vector<int64_t> expected_samples = stop == 5 ? std::vector<int64_t>{3} : std::vector<int64_t>{3, 6};
  EXPECT_EQ(evals, expected_evals);
  EXPECT_EQ(samples, expected_samples);
  EXPECT_EQ(saves, (std::vector<int64_t>{4, stop})) << "every 4 steps, and at the stop";

  // The plot beside the run, drawn last after the final record.
  const std::string page = read_text(fs::path(run) / "plot.html");
  EXPECT_NE(page.find("<svg"), std::string::npos);
  EXPECT_NE(page.find("stopped"), std::string::npos) << "the run's status in the table";

  // The summary comes last, on rank 0's standard output, with the run's total time.
  std::vector<std::string> lines;
  std::stringstream ss(out);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty()) << out;
  const std::regex summary("^\\[rank 0\\] stopped at step " + std::to_string(stop) + " of 8: " + std::to_string(stop) +
                           " steps in (\\d+):(\\d\\d), loss .*");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines.back(), m, summary)) << lines.back();
  const double total = 60.0 * std::stod(m[1]) + std::stod(m[2]);
  EXPECT_NEAR(total, end["elapsed_s"].get<double>(), 0.51) << "the final record's time, as m:ss";
  EXPECT_NE(out.find("[rank 0] sample step 3: a small"), std::string::npos) << out;
}

// eval's result alone on standard output: "loss L perplexity P tokens T", or with --json one
// object, the same under the launcher (no rank prefix) as in one process.
TEST_F(RunRecord, EvalResultAloneOnStandardOutput) {
  const Args eval = {"eval",          "--model", path("tiny"), "--data", path("corpus.txt"), "--seq-len", "32",
                     "--micro-batch", "2",       "--batches",  "2"};
  std::string out, err;
  ASSERT_EQ(vorlen::testing::run_vorlen_split(eval, &out, &err), 0) << err;
  static const std::regex line(R"(^loss (\S+) perplexity (\S+) tokens (\d+)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, line)) << "'" << out << "'";
  const double loss = std::stod(m[1]);
  EXPECT_NEAR(std::stod(m[2]), std::exp(loss), 1e-9 * std::exp(loss));
  EXPECT_EQ(m[3], "128") << "2 batches of 2 samples of 32 positions";
  // (At tp 1 the model is read as it is, with nothing to say about a cache.)
  EXPECT_NE(err.find("threads: "), std::string::npos) << "what eval says while it works goes to standard error";

  for (const Args& launch : {Args{}, Args{"--nproc", "2", "--tp", "2"}}) {
    ASSERT_EQ(vorlen::testing::run_vorlen_split(cat(cat(eval, {"--json"}), launch), &out, &err), 0) << err;
    json j;
    ASSERT_NO_THROW(j = json::parse(out)) << "'" << out << "'";
    EXPECT_NEAR(j["loss"].get<double>(), loss, 1e-5) << out;
    EXPECT_EQ(j["tokens"], 128);
    EXPECT_EQ(j["batches"], 2);
    EXPECT_EQ(j["samples"], 4);
    EXPECT_NEAR(j["perplexity"].get<double>(), std::exp(j["loss"].get<double>()), 1e-6 * j["perplexity"].get<double>());
  }
}

}  // namespace
