// Training runs that survive, through the command with real ranks: a run stopped and resumed
// gives the losses and weights of the run that never stopped (bit for bit at its layout,
// within 1e-5 at another); a rank or the launcher killed at each point of a save leaves the
// last complete checkpoint loadable and no mix under a final name; SIGTERM saves at the next
// step boundary and exits 143; bad resume inputs are refused before anything is written.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command_args.h"
#include "tests/support/multirank.h"
#include "vorlen/io/safetensors.h"
#include "vorlen/model/llama/hf_io/model_file.h"
#include "vorlen/train/checkpoint.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;

int vorlen(const Args& args, std::string* out, const std::vector<std::string>& env = {}) {
  return vorlen::testing::run_vorlen(args, out, 300, env);
}

using vorlen::testing::cat;

// Step -> loss of the step objects of a JSON log (header and eval objects skipped).
std::map<int, double> logged_losses(const fs::path& p) {
  std::ifstream f(p);
  std::map<int, double> out;
  for (std::string line; std::getline(f, line);) {
    const json j = json::parse(line);
    if (j.contains("event")) continue;
    out[j["step"].get<int>()] = j["loss"].get<double>();
  }
  return out;
}

using vorlen::testing::read_text;

using vorlen::testing::write_text;

// Every entry below `dir`, with sizes and contents' checksums: "nothing written" compares these.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_regular_file()
                   ? vorlen::io::describe_file(e.path().parent_path().string(), e.path().filename().string()).xxh64
                   : "dir";
  }
  return out;
}

std::string corpus_text() {
  const std::vector<std::string> words = {"the ", "cat ", "sat ", "on ",  "a ",     "mat ", "and ",  "dog ",
                                          "ran ", "to ",  "big ", "red ", "house ", "in ",  "sun. ", "then\n"};
  std::string text;
  uint64_t x = 12345;
  while (text.size() < 100000) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    text += words[(x >> 33) % words.size()];
  }
  return text;
}

class Resume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vorlen_resume_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    shared_ = tmpl;
    write_text(shared_ / "corpus.txt", corpus_text());
    std::string out;
    ASSERT_EQ(vorlen({"init", "--preset", "tiny", "--out", (shared_ / "T").string(), "--seed", "0"}, &out), 0) << out;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(shared_, ec);
  }
  void SetUp() override {
    ASSERT_TRUE(fs::exists(shared_ / "T" / "config.json")) << "suite set-up failed";
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto& c : name)
      if (c == '/') c = '_';
    dir_ = shared_ / name;
    fs::create_directories(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A run of `steps` steps; `log` gets its JSON log.
  int train(const Args& layout, int steps, const Args& extra, const std::string& log, std::string* out,
            const std::vector<std::string>& env = {}) const {
    const Args base = {"train",
                       "--model",
                       (shared_ / "T").string(),
                       "--data",
                       (shared_ / "corpus.txt").string(),
                       "--seq-len",
                       "32",
                       "--micro-batch",
                       "2",
                       "--lr",
                       "3e-3",
                       "--warmup",
                       "2",
                       "--steps",
                       std::to_string(steps),
                       "--json-log",
                       log};
    return vorlen(cat(cat(base, layout), extra), out, env);
  }

  // The merged tensors of a run or step directory.
  std::map<std::string, at::Tensor> merged(const std::string& in, const std::string& name) const {
    std::string out;
    const std::string m = path(name);
    EXPECT_EQ(vorlen({"merge", "--in", in, "--out", m}, &out), 0) << out;
    std::map<std::string, at::Tensor> t;
    vorlen::io::SafetensorsFile f(m + "/model.safetensors");
    for (const auto& k : f.keys()) t[k] = f.get(k);
    return t;
  }

  static fs::path shared_;
  fs::path dir_;
};

fs::path Resume::shared_;

void expect_same_tensors(const std::map<std::string, at::Tensor>& a, const std::map<std::string, at::Tensor>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [k, t] : a) {
    ASSERT_TRUE(b.count(k)) << k;
    EXPECT_TRUE(torch::equal(t, b.at(k))) << k << " differs";
  }
}

struct Layout {
  const char* name;
  Args flags;
};

// ---------------------------------------------------------------------------------------

class SameLayout : public Resume, public ::testing::WithParamInterface<Layout> {};

TEST_P(SameLayout, FourStepsAndFourResumedAreTheEightStraight) {
  const Args layout = cat(GetParam().flags, {"--grad-accum", "2"});
  std::string out;
  ASSERT_EQ(train(layout, 8, {"--save", path("straight")}, path("straight.jsonl"), &out), 0) << out;
  ASSERT_EQ(train(layout, 4, {"--save", path("run")}, path("first.jsonl"), &out), 0) << out;
  // Four steps more than the first run planned: a schedule change, applied with --override.
  ASSERT_EQ(
      train(layout, 8, {"--save", path("run"), "--resume", path("run"), "--override"}, path("second.jsonl"), &out), 0)
      << out;
  EXPECT_NE(out.find("resuming " + path("run") + "/step-00000004"), std::string::npos) << out;
  EXPECT_NE(out.find("resume: the schedule changes from the run's: steps 4 -> 8"), std::string::npos) << out;

  const auto straight = logged_losses(path("straight.jsonl"));
  auto resumed = logged_losses(path("first.jsonl"));
  for (const auto& [s, l] : logged_losses(path("second.jsonl"))) {
    EXPECT_GT(s, 4) << "the resumed run repeated step " << s;
    resumed[s] = l;
  }
  ASSERT_EQ(straight.size(), 8u);
  ASSERT_EQ(resumed.size(), 8u);
  for (const auto& [s, l] : straight) EXPECT_EQ(resumed[s], l) << "step " << s;
  expect_same_tensors(merged(path("straight"), "ms"), merged(path("run"), "mr"));
  // Both checkpoints of the resumed run's directory are complete; latest is the last.
  EXPECT_EQ(read_text(path("run/latest")), "step-00000008\n");
  EXPECT_TRUE(vorlen::train::verify_directory(path("run/step-00000004")));
}

INSTANTIATE_TEST_SUITE_P(Layouts, SameLayout,
                         ::testing::Values(Layout{"Tp2Pp2Fused", {"--nproc", "4", "--tp", "2", "--pp", "2"}},
                                           Layout{"Tp2Pp2PerLayer",
                                                  {"--nproc", "4", "--tp", "2", "--pp", "2", "--layout", "per-layer"}},
                                           Layout{"Dp2", {"--nproc", "2"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Saved at tp 2 x pp 2, continued at tp 1 x pp 1 and at tp 1 x pp 2 x dp 2 (half the
// micro-batches per replica: the same samples per step).
TEST_F(Resume, AnotherLayoutContinuesWithinTolerance) {
  const Args saved_at = {"--nproc", "4", "--tp", "2", "--pp", "2", "--grad-accum", "2"};
  std::string out;
  ASSERT_EQ(train(saved_at, 8, {}, path("straight.jsonl"), &out), 0) << out;
  ASSERT_EQ(train(saved_at, 4, {"--save", path("run")}, path("first.jsonl"), &out), 0) << out;
  const auto straight = logged_losses(path("straight.jsonl"));
  const std::vector<Layout> targets = {{"tp 1 x pp 1", {"--grad-accum", "2"}},
                                       {"tp 1 x pp 2 x dp 2", {"--nproc", "4", "--pp", "2", "--grad-accum", "1"}}};
  for (const auto& t : targets) {
    const std::string log = path(std::string(t.name) + ".jsonl");
    ASSERT_EQ(train(t.flags, 8, {"--resume", path("run/step-00000004"), "--override"}, log, &out), 0) << t.name << ":\n"
                                                                                                      << out;
    const auto resumed = logged_losses(log);
    ASSERT_EQ(resumed.size(), 4u) << t.name;
    for (const auto& [s, l] : resumed) EXPECT_NEAR(l, straight.at(s), 1e-5) << t.name << ", step " << s;
  }
}

// The optimiser state sharded over the replicas (--zero 1): the losses of plain data
// parallelism, a checkpoint whose optimizer file holds the same full moments as a plain
// run's, and resumes across the setting and the replica count both ways.
TEST_F(Resume, ShardedOptimiserTrainsSavesAndResumesLikePlain) {
  const Args dp2 = {"--nproc", "2", "--grad-accum", "2"};
  const Args zero = {"--zero", "1"};
  std::string out;
  ASSERT_EQ(train(dp2, 8, {}, path("straight.jsonl"), &out), 0) << out;
  ASSERT_EQ(train(cat(dp2, zero), 8, {}, path("zero.jsonl"), &out), 0) << out;
  const auto straight = logged_losses(path("straight.jsonl"));
  const auto zeroed = logged_losses(path("zero.jsonl"));
  ASSERT_EQ(zeroed.size(), 8u);
  for (const auto& [s, l] : straight) EXPECT_NEAR(zeroed.at(s), l, 1e-6) << "step " << s;

  ASSERT_EQ(train(dp2, 4, {"--save", path("plain")}, path("plain.jsonl"), &out), 0) << out;
  ASSERT_EQ(train(cat(dp2, zero), 4, {"--save", path("run")}, path("first.jsonl"), &out), 0) << out;
  // The same files, holding the same tensors (full moments, gathered on the saving replica).
  const std::string opt = vorlen::train::optimizer_file(0, 1, 0, 1);
  for (const std::string& name : {vorlen::model::llama::model_file(0, 1, 0, 1), opt}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(path("run/step-00000004/" + name))) << out;
    vorlen::io::SafetensorsFile a(path("plain/step-00000004/" + name)), b(path("run/step-00000004/" + name));
    ASSERT_EQ(a.keys(), b.keys());
    for (const auto& k : a.keys()) {
      at::Tensor x = a.get(k), y = b.get(k);
      ASSERT_TRUE(x.sizes().equals(y.sizes())) << k;
      EXPECT_TRUE(x.allclose(y, 1e-5, 1e-7)) << k << " max diff " << (x - y).abs().max().item<double>();
    }
  }
  // Sharded run resumed plain at dp 1, sharded at dp 4 and at pp 2 x dp 2; plain run resumed
  // sharded at dp 2 (the same samples per step each time).
  struct Target {
    const char* name;
    Args flags;
    std::string from;
    double tolerance;
  };
  const std::vector<Target> targets = {
      {"zero dp 2 -> plain dp 1", {"--grad-accum", "4"}, "run", 1e-5},
      {"zero dp 2 -> zero dp 4", {"--nproc", "4", "--grad-accum", "1", "--zero", "1"}, "run", 1e-5},
      {"zero dp 2 -> zero pp 2 x dp 2", {"--nproc", "4", "--pp", "2", "--grad-accum", "2", "--zero", "1"}, "run", 1e-5},
      {"plain dp 2 -> zero dp 2", cat(dp2, zero), "plain", 1e-6}};
  for (const auto& t : targets) {
    const std::string log = path(std::string(t.name).substr(0, 4) + std::to_string(&t - targets.data()) + ".jsonl");
    ASSERT_EQ(train(t.flags, 8, {"--resume", path(t.from + "/step-00000004"), "--override"}, log, &out), 0)
        << t.name << ":\n"
        << out;
    const auto resumed = logged_losses(log);
    ASSERT_EQ(resumed.size(), 4u) << t.name;
    for (const auto& [s, l] : resumed) EXPECT_NEAR(l, straight.at(s), t.tolerance) << t.name << ", step " << s;
  }
}

// ---------------------------------------------------------------------------------------

// Every point of the save at step 4 (the one at step 2 complete), one rank or the launcher
// killed there: what stays under final names is complete, and --resume continues from the
// last complete checkpoint to the losses of the run that was never killed.
TEST_F(Resume, KillDuringASaveLeavesTheLastCompleteCheckpoint) {
  const Args layout = {"--nproc", "4", "--tp", "2", "--pp", "2", "--grad-accum", "1"};
  std::string out;
  ASSERT_EQ(train(layout, 6, {}, path("straight.jsonl"), &out), 0) << out;
  const auto straight = logged_losses(path("straight.jsonl"));
  const std::vector<std::string> hooks = {"written:1:die:2",  "written:3:kill-parent:2", "agreed:0:die:2",
                                          "manifest:0:die:2", "renamed:0:die:2",         "latest:0:kill-parent:2"};
  for (const auto& hook : hooks) {
    SCOPED_TRACE(hook);
    const std::string run = path("run-" + hook.substr(0, hook.find(':')) + hook.substr(hook.find(':') + 1, 1));
    const int status = train(layout, 6, {"--save", run, "--save-every", "2"}, path("killed.jsonl"), &out,
                             {"VORLEN_SAVE_HOOK=" + hook});
    EXPECT_NE(status, 0) << out;
    // latest names a complete step; every step directory is complete and matches its manifest.
    const std::string latest = read_text(run + "/latest");
    EXPECT_TRUE(latest == "step-00000002\n" || latest == "step-00000004\n") << latest;
    for (const auto& e : fs::directory_iterator(run)) {
      const std::string name = e.path().filename().string();
      if (vorlen::train::is_temporary_name(name)) continue;
      if (name == "latest" || name == "run.json" || name == ".vorlen-lock") continue;
      EXPECT_TRUE(vorlen::train::parse_step_dir_name(name).has_value()) << name;
      EXPECT_TRUE(vorlen::train::verify_directory(e.path().string())) << name << " has no manifest";
    }
    ASSERT_EQ(train(layout, 6, {"--save", run, "--resume", run}, path("resumed.jsonl"), &out), 0) << out;
    // The interrupted save's temporaries are gone.
    for (const auto& e : fs::directory_iterator(run))
      EXPECT_FALSE(vorlen::train::is_temporary_name(e.path().filename().string())) << e.path();
    for (const auto& [s, l] : logged_losses(path("resumed.jsonl"))) EXPECT_EQ(l, straight.at(s)) << "step " << s;
    fs::remove(path("killed.jsonl"));
    fs::remove(path("resumed.jsonl"));
  }
}

// A save over an existing step directory (a run resumed from step 2 with another learning
// decay reaches step 4 again), killed at every point: step-00000004 is the old checkpoint or
// the new one, whole, never a mix; merge takes it.
TEST_F(Resume, KillDuringASaveOverACheckpointLeavesTheOldOrTheNew) {
  const Args layout = {"--nproc", "2", "--pp", "2", "--grad-accum", "1"};
  std::string out;
  ASSERT_EQ(train(layout, 4, {"--save", path("run"), "--save-every", "2"}, path("a.jsonl"), &out), 0) << out;
  const auto old_tensors = merged(path("run/step-00000004"), "old");
  fs::copy(path("run"), path("ref"), fs::copy_options::recursive);
  const Args again = {"--weight-decay", "0.5", "--resume", path("ref/step-00000002"), "--save", path("ref")};
  ASSERT_EQ(train(layout, 4, again, path("b.jsonl"), &out), 0) << out;
  const auto new_tensors = merged(path("ref/step-00000004"), "new");
  bool differ = false;
  for (const auto& [k, t] : new_tensors) differ = differ || !torch::equal(t, old_tensors.at(k));
  ASSERT_TRUE(differ) << "the two checkpoints of step 4 must differ for the test to tell them apart";

  for (const std::string hook : {"written:1:die", "agreed:0:die", "manifest:0:die", "renamed:0:die", "latest:0:die"}) {
    SCOPED_TRACE(hook);
    fs::remove_all(path("try"));
    fs::copy(path("run"), path("try"), fs::copy_options::recursive);
    const Args args = {"--weight-decay", "0.5", "--resume", path("try/step-00000002"), "--save", path("try")};
    EXPECT_NE(train(layout, 4, args, path("c.jsonl"), &out, {"VORLEN_SAVE_HOOK=" + hook}), 0) << out;
    const auto now = merged(path("try/step-00000004"), "now-" + hook.substr(0, hook.find(':')));
    bool is_old = true, is_new = true;
    for (const auto& [k, t] : now) {
      is_old = is_old && torch::equal(t, old_tensors.at(k));
      is_new = is_new && torch::equal(t, new_tensors.at(k));
    }
    EXPECT_TRUE(is_old || is_new) << "step-00000004 is neither checkpoint";
    EXPECT_TRUE(vorlen::train::verify_directory(path("try/step-00000004")));
  }
}

// ---------------------------------------------------------------------------------------

TEST_F(Resume, SigtermSavesAtTheNextStepBoundaryAndResumeContinues) {
  const Args layout = {"--nproc", "2", "--pp", "2", "--grad-accum", "2", "--min-lr", "1e-4"};
  std::string out;
  ASSERT_EQ(train(layout, 8, {}, path("straight.jsonl"), &out), 0) << out;
  const int status = train(layout, 8, {"--save", path("run")}, path("first.jsonl"), &out, {"VORLEN_TEST_SIGNAL=3"});
  ASSERT_EQ(status, 143) << out;
  const std::string latest = read_text(path("run/latest"));
  EXPECT_TRUE(latest == "step-00000003\n" || latest == "step-00000004\n") << latest << out;
  EXPECT_NE(out.find("stopping at step"), std::string::npos) << out;
  ASSERT_EQ(train(layout, 8, {"--save", path("run"), "--resume", path("run")}, path("second.jsonl"), &out), 0) << out;
  const auto straight = logged_losses(path("straight.jsonl"));
  auto all = logged_losses(path("first.jsonl"));
  for (const auto& [s, l] : logged_losses(path("second.jsonl"))) all[s] = l;
  ASSERT_EQ(all.size(), 8u);
  for (const auto& [s, l] : straight) EXPECT_EQ(all[s], l) << "step " << s;
}

// ---------------------------------------------------------------------------------------

// Periodic evaluation on held-out data, the tokenizer files and the model's permissions
// carried into each checkpoint, a background save that cannot write failing the command,
// and a model with a NaN weight stopping at its first step with nothing saved.
TEST_F(Resume, EvaluationSideFilesPermissionsAndFailures) {
  std::string out;
  // A private copy of the model with a tokenizer file.
  fs::copy(shared_ / "T", path("private"), fs::copy_options::recursive);
  write_text(path("private/tokenizer.json"), "{\"model\": {}}");
  fs::permissions(path("private"), fs::perms::owner_all, fs::perm_options::replace);
  const Args one = {"--grad-accum", "1"};
  ASSERT_EQ(vorlen(cat({"train",
                        "--model",
                        path("private"),
                        "--data",
                        (shared_ / "corpus.txt").string(),
                        "--seq-len",
                        "32",
                        "--micro-batch",
                        "2",
                        "--steps",
                        "4",
                        "--eval-fraction",
                        "0.1",
                        "--eval-every",
                        "2",
                        "--eval-batches",
                        "2",
                        "--save",
                        path("run"),
                        "--save-every",
                        "2",
                        "--keep-last",
                        "1",
                        "--json-log",
                        path("log.jsonl")},
                       one),
                   &out),
            0)
      << out;
  EXPECT_NE(out.find("eval step 2 loss "), std::string::npos) << out;
  EXPECT_NE(out.find("eval step 4 loss "), std::string::npos) << out;
  int evals = 0;
  std::ifstream log(path("log.jsonl"));
  for (std::string line; std::getline(log, line);) evals += json::parse(line).value("event", "") == "eval";
  EXPECT_EQ(evals, 2);
  // --keep-last 1: only the newest checkpoint; it holds the tokenizer file; nothing is
  // readable by others.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(path("run"))) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"latest", "run.json", "step-00000004"}));
  EXPECT_EQ(read_text(path("run/step-00000004/tokenizer.json")), "{\"model\": {}}");
  for (const auto& e : fs::recursive_directory_iterator(path("run")))
    EXPECT_EQ(fs::status(e.path()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
        << e.path();
  ASSERT_EQ(vorlen({"merge", "--in", path("run"), "--out", path("merged")}, &out), 0) << out;
  EXPECT_TRUE(fs::exists(path("merged/tokenizer.json")));

  // A background write that fails (on rank 1 of 2): reported naming the rank, non-zero, and
  // nothing under a final name.
  const int failed =
      train({"--nproc", "2", "--pp", "2", "--grad-accum", "1"}, 2, {"--save", path("failing"), "--background-save"},
            path("c.jsonl"), &out, {"VORLEN_SAVE_HOOK=write:1:fail"});
  EXPECT_EQ(failed, 1) << out;
  EXPECT_NE(out.find("was not saved: rank 1: cannot write"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(path("failing/latest"))) << out;
  if (fs::exists(path("failing")))
    for (const auto& e : fs::directory_iterator(path("failing"))) ADD_FAILURE() << "left behind: " << e.path();

  // NaN weights: the first step's loss is not finite; training stops, nothing is saved.
  fs::copy(shared_ / "T", path("nan"), fs::copy_options::recursive);
  {
    auto f = vorlen::io::SafetensorsFile(path("nan/model.safetensors"));
    vorlen::io::TensorDict t;
    for (const auto& k : f.keys()) t.insert(k, f.get(k));
    t["model.norm.weight"][0] = std::nan("");
    vorlen::io::save_file(t, path("nan/model.safetensors"));
  }
  const int status = vorlen(cat({"train", "--model", path("nan"), "--data", (shared_ / "corpus.txt").string(),
                                 "--seq-len", "32", "--micro-batch", "2", "--steps", "3", "--save", path("nanrun")},
                                one),
                            &out);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("step 1/3: loss nan"), std::string::npos) << out;
  EXPECT_NE(out.find("is not finite: training stopped"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(path("nanrun/latest"))) << out;
}

TEST_F(Resume, BadResumeInputsAreRefusedWithNothingWritten) {
  const Args layout = {"--nproc", "2", "--pp", "2", "--grad-accum", "1"};
  std::string out;
  ASSERT_EQ(train(layout, 2, {"--save", path("good")}, path("g.jsonl"), &out), 0) << out;
  ASSERT_EQ(train(layout, 2, {"--save", path("other")}, path("o.jsonl"), &out), 0) << out;
  {
    json c = json::parse(read_text(shared_ / "T" / "config.json"));
    c["num_hidden_layers"] = c["num_hidden_layers"].get<int>() + 2;
    write_text(path("deeper.json"), c.dump());
    ASSERT_EQ(vorlen({"init", "--config", path("deeper.json"), "--out", path("deeper")}, &out), 0) << out;
  }
  const std::string step = "step-00000002", opt = "optimizer-tensor-01-of-01-pipeline-02-of-02.safetensors",
                    weights = "tensor-01-of-01-pipeline-01-of-02.safetensors";
  struct Case {
    const char* name;
    std::function<void(const fs::path& ckpt)> damage;
    std::string model, resume;  // empty: the tiny model; try/step-00000002
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"missing trainer_state.json", [](const fs::path& c) { fs::remove(c / "trainer_state.json"); }, "", "",
       "no trainer_state.json"},
      {"malformed trainer_state.json", [](const fs::path& c) { write_text(c / "trainer_state.json", "{\"step\": "); },
       "", "", "trainer_state.json: malformed"},
      {"other model config", [](const fs::path&) {}, path("deeper"), "", "field \"num_hidden_layers\""},
      {"truncated optimizer file", [&](const fs::path& c) { fs::resize_file(c / opt, fs::file_size(c / opt) - 100); },
       "", "", opt + " has "},
      {"file that does not match the manifest",
       [&](const fs::path& c) {
         std::fstream f(c / weights, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(-3, std::ios::end);
         f.put('\x7f');
       },
       "", "", weights + " has checksum"},
      {"step directory of another run", [](const fs::path&) {}, "", path("other/" + step), "holds run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("try"));
    fs::copy(path("good"), path("try"), fs::copy_options::recursive);
    c.damage(fs::path(path("try")) / step);
    const auto before = snapshot(path("try"));
    const Args full =
        cat({"train", "--data", (shared_ / "corpus.txt").string(), "--seq-len", "32", "--micro-batch", "2", "--steps",
             "4", "--json-log", path("log.jsonl"), "--model", c.model.empty() ? (shared_ / "T").string() : c.model,
             "--resume", c.resume.empty() ? path("try/" + step) : c.resume, "--save", path("try"), "--override"},
            layout);
    const int status = vorlen(full, &out);
    EXPECT_TRUE(status == 1 || status == 2) << "status " << status << ":\n" << out;
    EXPECT_NE(out.find(c.expected), std::string::npos) << "no '" << c.expected << "' in:\n" << out;
    EXPECT_EQ(snapshot(path("try")), before) << "the run directory changed";
    EXPECT_FALSE(fs::exists(path("log.jsonl"))) << "--json-log written";
    EXPECT_FALSE(fs::exists(shared_ / "deeper-parallel")) << "a cache was built";
  }
}

}  // namespace
