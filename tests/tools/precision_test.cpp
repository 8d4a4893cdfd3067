// Mixed-precision training through the commands: --precision bf16 computes in bfloat16 on
// float32 master weights. Checked against the float32 run of the same model and data (logits
// and loss within what bfloat16 rounding predicts), for weights that stay float32 and move at
// a tiny learning rate, for checkpoints whose config.json names the dtype of their tensors
// (--save-dtype), and for tensor- and data-parallel runs against the one-process run.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command_args.h"
#include "tests/support/multirank.h"
#include "vorlen/io/npy.h"
#include "vorlen/io/safetensors.h"

namespace {

using vorlen::testing::eval_loss;

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;

// bfloat16's unit roundoff: 8 significant bits.
constexpr double kU = 1.0 / 256;

int vorlen(const Args& args, std::string* out, int timeout_s = 300) {
  return vorlen::testing::run_vorlen(args, out, timeout_s);
}

using vorlen::testing::cat;

using vorlen::testing::write_text;

using vorlen::testing::read_text;

// The step objects of a JSON log (the header and evaluation objects carry "event").
std::vector<json> logged_steps(const fs::path& p) {
  std::ifstream f(p);
  std::vector<json> out;
  for (std::string line; std::getline(f, line);) {
    json j = json::parse(line);
    if (!j.contains("event")) out.push_back(std::move(j));
  }
  return out;
}

std::string corpus_text() {
  const std::vector<std::string> words = {"the ", "cat ", "sat ", "on ",  "a ",     "mat ", "and ",  "dog ",
                                          "ran ", "to ",  "big ", "red ", "house ", "in ",  "sun. ", "then\n"};
  std::string text;
  uint64_t x = 987;
  while (text.size() < 100000) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    text += words[(x >> 33) % words.size()];
  }
  return text;
}

// Every tensor of a step directory's model files (one process: one file).
std::map<std::string, at::Tensor> weights_of(const fs::path& step_dir) {
  std::map<std::string, at::Tensor> out;
  for (const auto& e : fs::directory_iterator(step_dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("tensor-", 0) != 0 || e.path().extension() != ".safetensors") continue;
    for (const auto& item : vorlen::io::load_file(e.path().string())) out[item.key()] = item.value();
  }
  return out;
}

std::string torch_dtype(const fs::path& dir) {
  return json::parse(read_text(dir / "config.json")).value("torch_dtype", std::string("(none)"));
}

class Precision : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vorlen_precision_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    shared_ = tmpl;
    write_text(shared_ / "corpus.txt", corpus_text());
    std::string out;
    ASSERT_EQ(vorlen({"init", "--preset", "tiny", "--out", (shared_ / "T").string(), "--seed", "1"}, &out), 0) << out;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(shared_, ec);
  }
  void SetUp() override {
    ASSERT_TRUE(fs::exists(shared_ / "T" / "config.json")) << "suite set-up failed";
    dir_ = shared_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }
  static std::string model() { return (shared_ / "T").string(); }
  static std::string corpus() { return (shared_ / "corpus.txt").string(); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // `vorlen train` on the suite's model and corpus, logging to `log`.
  Args train_args(const Args& extra, int steps, const std::string& log, const std::string& lr = "1e-3",
                  const std::string& from = model()) const {
    return cat({"train", "--model", from, "--data", corpus(), "--seq-len", "48", "--micro-batch", "2", "--steps",
                std::to_string(steps), "--lr", lr, "--json-log", log},
               extra);
  }

  static fs::path shared_;
  fs::path dir_;
  std::string out_text_;
};

fs::path Precision::shared_;

// ---------------------------------------------------------------------------------------

// The first batch evaluated in both precisions: bfloat16 logits differ from float32 ones (the
// products did run in bfloat16) by a few roundings of the largest logit at most; the float32
// loss over them then moves by at most twice their largest difference (log-sum-exp and the
// target's logit each move by at most that). One training step in each precision: the same
// loss as eval and a gradient norm within bfloat16 tolerance.
TEST_F(Precision, Bfloat16StepAgreesWithFloat32Step) {
  std::string out;
  std::map<std::string, at::Tensor> logits;
  std::map<std::string, double> loss;
  for (const char* p : {"fp32", "bf16"}) {
    const std::string npy = path(std::string(p) + ".npy");
    ASSERT_EQ(vorlen({"eval", "--model", model(), "--data", corpus(), "--seq-len", "48", "--micro-batch", "2",
                      "--batches", "1", "--precision", p, "--logits", npy},
                     &out),
              0)
        << out;
    loss[p] = eval_loss(out);
    logits[p] = vorlen::io::load_npy(npy);
    ASSERT_EQ(logits[p].scalar_type(), at::kFloat);
  }
  const double largest = logits["fp32"].abs().max().item<double>();
  const double diff = (logits["bf16"] - logits["fp32"]).abs().max().item<double>();
  EXPECT_GT(diff, 0.0) << "bf16 logits equal fp32 ones: nothing ran in bfloat16";
  EXPECT_LE(diff, 8 * kU * largest) << "largest logit " << largest;
  EXPECT_LE(std::abs(loss["bf16"] - loss["fp32"]), 2 * diff + 1e-6);

  std::map<std::string, json> step;
  for (const char* p : {"fp32", "bf16"}) {
    const std::string log = path(std::string(p) + ".jsonl");
    ASSERT_EQ(vorlen(train_args({"--precision", p, "--grad-accum", "1"}, 1, log), &out), 0) << out;
    const auto steps = logged_steps(log);
    ASSERT_EQ(steps.size(), 1u);
    step[p] = steps[0];
    EXPECT_NEAR(steps[0]["loss"].get<double>(), loss[p], 1e-4) << p;
  }
  const double g32 = step["fp32"]["grad_norm"].get<double>(), g16 = step["bf16"]["grad_norm"].get<double>();
  EXPECT_NEAR(g16, g32, 2 * kU * g32);
}

// At lr 1e-6 AdamW moves every weight by about 1e-6 per step, far below a bfloat16 weight's
// resolution but not a float32 one's: in bf16 precision every tensor stays float32 and changes
// on every step (the embedding in the rows of tokens the batch holds: the others get no
// gradient). The checkpoint says float32.
TEST_F(Precision, MasterWeightsStayFloat32AndMoveAtTinyLearningRate) {
  std::string out;
  const std::string run = path("R");
  const int steps = 3;
  ASSERT_EQ(vorlen(train_args({"--precision", "bf16", "--grad-accum", "1", "--save", run, "--save-every", "1"}, steps,
                              path("log.jsonl"), "1e-6"),
                   &out),
            0)
      << out;
  std::vector<std::map<std::string, at::Tensor>> saved;
  for (int s = 1; s <= steps; ++s) {
    char name[32];
    std::snprintf(name, sizeof name, "step-%08d", s);
    const fs::path dir = fs::path(run) / name;
    EXPECT_EQ(torch_dtype(dir), "float32") << dir;
    saved.push_back(weights_of(dir));
    ASSERT_FALSE(saved.back().empty()) << dir;
  }
  for (int s = 1; s < steps; ++s) {
    for (const auto& [key, w] : saved[static_cast<size_t>(s)]) {
      ASSERT_EQ(w.scalar_type(), at::kFloat) << key;
      const at::Tensor changed = w.ne(saved[static_cast<size_t>(s) - 1].at(key));
      if (key.find("embed_tokens") != std::string::npos) {
        // Rows of the tokens every step's batch surely holds: the space and 'e' are in most words.
        // As for the norms below, an element whose gradients so far disagree in sign may keep
        // its value (which product path the machine chose decides which); bfloat16 weights
        // would keep them all.
        for (unsigned char c : {' ', 'e'})
          EXPECT_GE(changed[c].to(at::kFloat).mean().item<double>(), 0.9)
              << key << " row " << int(c) << " step " << s + 1;
        continue;
      }
      // Norm weights sit near 1, where half a float32 step is 6e-8: an element whose gradients
      // so far disagree in sign gets a smaller AdamW update and may keep its value.
      const double need = w.dim() == 1 ? 0.9 : 0.99;
      EXPECT_GE(changed.to(at::kFloat).mean().item<double>(), need) << key << " at step " << s + 1;
    }
  }

  // The same steps in pure bfloat16 (--dtype bfloat16) lose most of these updates: what the
  // float32 master copy is for.
  const std::string pure = path("P");
  ASSERT_EQ(vorlen(train_args({"--dtype", "bfloat16", "--grad-accum", "1", "--save", pure, "--save-every", "1"}, 2,
                              path("pure.jsonl"), "1e-6"),
                   &out),
            0)
      << out;
  const auto p1 = weights_of(fs::path(pure) / "step-00000001"), p2 = weights_of(fs::path(pure) / "step-00000002");
  EXPECT_EQ(torch_dtype(fs::path(pure) / "step-00000002"), "bfloat16");
  int64_t changed = 0, total = 0;
  for (const auto& [key, w] : p2) {
    if (w.dim() != 2 || key.find("embed_tokens") != std::string::npos) continue;
    EXPECT_EQ(w.scalar_type(), at::kBFloat16) << key;
    changed += w.ne(p1.at(key)).sum().item<int64_t>();
    total += w.numel();
  }
  ASSERT_GT(total, 0);
  EXPECT_LT(static_cast<double>(changed) / static_cast<double>(total), 0.5);
}

// A bf16-precision run saves float32 weights and says so; loaded again (a step at lr 0, in bf16
// precision) it saves the same bits. With --save-dtype bfloat16 the same run writes each weight
// rounded to bfloat16 and config.json says "bfloat16", while the optimiser moments stay float32;
// that checkpoint evaluates like the float32 one within bfloat16 rounding.
TEST_F(Precision, SavedCheckpointsNameTheirDtype) {
  std::string out;
  const Args run = {"--precision", "bf16", "--grad-accum", "1"};
  ASSERT_EQ(vorlen(train_args(cat(run, {"--save", path("F")}), 2, path("f.jsonl")), &out), 0) << out;
  ASSERT_EQ(vorlen(train_args(cat(run, {"--save", path("B"), "--save-dtype", "bfloat16"}), 2, path("b.jsonl")), &out),
            0)
      << out;
  const fs::path f = fs::path(path("F")) / "step-00000002", b = fs::path(path("B")) / "step-00000002";
  EXPECT_EQ(torch_dtype(f), "float32");
  EXPECT_EQ(torch_dtype(b), "bfloat16");
  const auto fw = weights_of(f), bw = weights_of(b);
  ASSERT_EQ(fw.size(), bw.size());
  for (const auto& [key, w] : fw) {
    EXPECT_EQ(w.scalar_type(), at::kFloat) << key;
    ASSERT_EQ(bw.at(key).scalar_type(), at::kBFloat16) << key;
    EXPECT_TRUE(bw.at(key).equal(w.to(at::kBFloat16))) << key;
  }
  for (const auto& e : fs::directory_iterator(b)) {
    if (e.path().filename().string().rfind("optimizer-", 0) != 0) continue;
    for (const auto& item : vorlen::io::load_file(e.path().string()))
      EXPECT_EQ(item.value().scalar_type(), at::kFloat) << item.key();
  }

  // Merged into a Hugging Face checkpoint, each says what it holds; the float32 one loaded again
  // and saved after a step at lr 0 in bf16 precision: the same float32 bits.
  const std::string fm = path("F-merged"), bm = path("B-merged");
  ASSERT_EQ(vorlen({"merge", "--in", path("F"), "--out", fm}, &out), 0) << out;
  ASSERT_EQ(vorlen({"merge", "--in", path("B"), "--out", bm}, &out), 0) << out;
  EXPECT_EQ(torch_dtype(fm), "float32");
  EXPECT_EQ(torch_dtype(bm), "bfloat16");
  ASSERT_EQ(vorlen(train_args(cat(run, {"--save", path("F2")}), 1, path("f2.jsonl"), "0", fm), &out), 0) << out;
  const fs::path f2 = fs::path(path("F2")) / "step-00000001";
  EXPECT_EQ(torch_dtype(f2), "float32");
  const auto f2w = weights_of(f2);
  ASSERT_EQ(f2w.size(), fw.size());
  for (const auto& [key, w] : fw) EXPECT_TRUE(f2w.at(key).equal(w)) << key;

  // Both evaluate alike, within bfloat16 rounding of the weights.
  std::map<std::string, double> loss;
  for (const auto& dir : {fm, bm}) {
    ASSERT_EQ(
        vorlen({"eval", "--model", dir, "--data", corpus(), "--seq-len", "48", "--micro-batch", "2", "--batches", "2"},
               &out),
        0)
        << out;
    loss[dir] = eval_loss(out);
  }
  EXPECT_NEAR(loss[bm], loss[fm], kU * loss[fm]);
}

// bf16 precision at tp 2, at pp 2 (bfloat16 activations and gradients between the stages) and
// at dp 2 (half the micro-batches per replica: the same samples per step), through real ranks, against the one-process
// bf16 run: per-step losses and the final weights within bfloat16 tolerance. Also dp 2 with the gradients reduced in
// bfloat16.
TEST_F(Precision, ParallelBfloat16RunsMatchOneProcess) {
  std::string out;
  const int steps = 3;
  struct Layout {
    const char* name;
    Args flags;
  };
  const std::vector<Layout> layouts = {
      {"one", {"--grad-accum", "2"}},
      {"tp2", {"--nproc", "2", "--tp", "2", "--grad-accum", "2"}},
      {"pp2", {"--nproc", "2", "--pp", "2", "--grad-accum", "2"}},
      {"dp2", {"--nproc", "2", "--grad-accum", "1"}},
      {"dp2-bf16-reduce", {"--nproc", "2", "--grad-accum", "1", "--grad-reduce-dtype", "bfloat16"}}};
  std::map<std::string, std::vector<json>> logs;
  for (const auto& l : layouts) {
    const std::string log = path(std::string(l.name) + ".jsonl");
    ASSERT_EQ(
        vorlen(train_args(cat(cat({"--precision", "bf16"}, l.flags), {"--save", path(l.name)}), steps, log), &out), 0)
        << l.name << ":\n"
        << out;
    logs[l.name] = logged_steps(log);
    ASSERT_EQ(logs[l.name].size(), static_cast<size_t>(steps)) << l.name;
  }
  const auto& one = logs["one"];
  for (const auto& l : layouts) {
    if (std::string(l.name) == "one") continue;
    for (int s = 0; s < steps; ++s) {
      const double ref = one[static_cast<size_t>(s)]["loss"].get<double>();
      EXPECT_NEAR(logs[l.name][static_cast<size_t>(s)]["loss"].get<double>(), ref, 2 * kU * ref)
          << l.name << " step " << s + 1;
    }
  }
  // Merged to one file each, the parallel runs' weights against the one-process run's. AdamW's
  // early updates are about lr times the gradient's sign, so a weight differs by up to 2 lr per
  // step where bfloat16 rounding flips a small gradient's sign; a wrong gradient flips half.
  auto merged = [&](const std::string& name) {
    const std::string dir = path(name + "-merged");
    std::map<std::string, at::Tensor> out;
    EXPECT_EQ(vorlen({"merge", "--in", path(name), "--out", dir}, &out_text_), 0) << out_text_;
    for (const auto& item : vorlen::io::load_file((fs::path(dir) / "model.safetensors").string()))
      out[item.key()] = item.value();
    return out;
  };
  const auto ref = merged("one");
  ASSERT_FALSE(ref.empty());
  for (const auto& l : layouts) {
    if (std::string(l.name) == "one") continue;
    const auto got = merged(l.name);
    for (const auto& [key, w] : ref) {
      ASSERT_TRUE(got.count(key)) << l.name << " lacks " << key;
      EXPECT_EQ(got.at(key).scalar_type(), at::kFloat) << key;
      const double mean = (got.at(key) - w).abs().mean().item<double>();
      EXPECT_LE(mean, 0.1 * steps * 1e-3) << l.name << " " << key;
    }
  }
}

// Refused combinations end in a clear message before anything runs.
TEST_F(Precision, BadCombinationsAreRefused) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"--precision", "bf16", "--dtype", "bfloat16"}, "--precision bf16 keeps float32 parameters"},
      {{"--precision", "fp16"}, "fp16"},
      {{"--save-dtype", "bfloat16"}, "--save-dtype needs --save DIR"},
      {{"--grad-reduce-dtype", "float16"}, "float16"}};
  for (const auto& [flags, message] : cases) {
    std::string out;
    EXPECT_EQ(vorlen(train_args(flags, 1, path("log.jsonl")), &out), 2) << out;
    EXPECT_NE(out.find(message), std::string::npos) << out;
  }
}

}  // namespace
