// vorlen train and vorlen eval run as commands, end to end: init -> train -> save -> merge
// -> eval over 4 local processes at tp 2 x pp 2, a job whose one rank fails, and a table of
// bad inputs that must end in a clear message and a clean exit with nothing written.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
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

int vorlen(const Args& args, std::string* out, int timeout_s = 300) {
  return vorlen::testing::run_vorlen(args, out, timeout_s);
}

using vorlen::testing::cat;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Printed losses of the "[rank 0] step k/N loss X ..." lines, in order, with their k.
std::vector<std::pair<int, double>> printed_steps(const std::string& out, int total) {
  static const std::regex re(
      R"(^\[rank 0\] step (\d+)/(\d+) loss ([0-9.]+) grad_norm \S+ lr \S+ tokens/s \S+ elapsed \S+ eta \S+$)");
  std::vector<std::pair<int, double>> steps;
  for (const auto& line : lines_of(out)) {
    std::smatch m;
    if (!std::regex_match(line, m, re)) continue;
    EXPECT_EQ(std::stoi(m[2]), total) << line;
    steps.push_back({std::stoi(m[1]), std::stod(m[3])});
  }
  return steps;
}

// The step objects of a JSON log: the run's header and evaluation objects carry "event".
std::vector<json> read_json_lines(const fs::path& p) {
  std::ifstream f(p);
  std::vector<json> out;
  for (std::string line; std::getline(f, line);) {
    json j = json::parse(line);
    if (!j.contains("event")) out.push_back(std::move(j));
  }
  return out;
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

using vorlen::testing::write_text;

using vorlen::testing::read_text;

// A few hundred KB of text from a small word list in a seeded order: byte-level tokens with
// structure a tiny model learns something of within a few steps.
std::string corpus_text() {
  const std::vector<std::string> words = {"the ", "cat ", "sat ", "on ",  "a ",     "mat ", "and ",  "dog ",
                                          "ran ", "to ",  "big ", "red ", "house ", "in ",  "sun. ", "then\n"};
  std::string text;
  uint64_t x = 12345;
  while (text.size() < 300000) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    text += words[(x >> 33) % words.size()];
  }
  return text;
}

// One tiny initial checkpoint and corpus for the whole suite; every test works in its own
// directory below.
class TrainEval : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vorlen_train_eval_XXXXXX";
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
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->name());
    for (auto& c : name)
      if (c == '/') c = '_';
    dir_ = shared_ / name;
    fs::create_directories(dir_);
  }
  static std::string model() { return (shared_ / "T").string(); }
  static std::string corpus() { return (shared_ / "corpus.txt").string(); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static fs::path shared_;
  fs::path dir_;
};

fs::path TrainEval::shared_;

const Args kShape = {"--seq-len", "48", "--micro-batch", "2"};
// The same on two ranks at tp 2: a layout the per-stage cache converts for.
const Args kTp2 = {"--seq-len", "48", "--micro-batch", "2", "--nproc", "2", "--tp", "2"};

// ---------------------------------------------------------------------------------------

class EndToEnd : public TrainEval, public ::testing::WithParamInterface<std::string> {};

TEST_P(EndToEnd, TrainSaveMergeEvalAtTp2Pp2) {
  const std::string layout = GetParam();
  const Args parallel = {"--nproc", "4", "--tp", "2", "--pp", "2", "--layout", layout};
  const int steps = 4;
  std::string out;

  // The initial model's loss on the first 4 micro-batches (which training also uses).
  ASSERT_EQ(vorlen(cat({"eval", "--model", model(), "--data", corpus(), "--batches", "4"}, kShape), &out), 0) << out;
  const double initial = eval_loss(out);

  const std::string saved = path("S"), log = path("log.jsonl");
  ASSERT_EQ(vorlen(cat(cat({"train", "--model", model(), "--data", corpus(), "--grad-accum", "2", "--steps",
                            std::to_string(steps), "--lr", "3e-3", "--save", saved, "--json-log", log},
                           kShape),
                       parallel),
                   &out),
            0)
      << out;

  // One printed line and one JSON object per step, the same loss in both.
  const auto printed = printed_steps(out, steps);
  const auto logged = read_json_lines(log);
  ASSERT_EQ(printed.size(), static_cast<size_t>(steps)) << out;
  ASSERT_EQ(logged.size(), static_cast<size_t>(steps));
  for (int k = 0; k < steps; ++k) {
    EXPECT_EQ(printed[k].first, k + 1);
    EXPECT_EQ(logged[k]["step"].get<int>(), k + 1);
    for (const char* key : {"loss", "grad_norm", "lr", "tokens_per_s"})
      EXPECT_TRUE(logged[k][key].is_number()) << key << " in " << logged[k].dump();
    const double loss = logged[k]["loss"].get<double>();
    EXPECT_TRUE(std::isfinite(loss));
    EXPECT_NEAR(loss, printed[k].second, 0.5e-4 + 1e-9) << "step " << k + 1;
    EXPECT_DOUBLE_EQ(logged[k]["lr"].get<double>(), 3e-3);
  }

  // The saved run directory: its record, the final step's checkpoint and `latest` naming it; in it the
  // config and one model and one optimizer file per (tensor, pipeline) coordinate, the
  // trainer's state and the manifest.
  EXPECT_EQ(entries(saved), (std::set<std::string>{"latest", "run.json", "step-00000004"}));
  std::set<std::string> files = {"config.json", "trainer_state.json", "manifest.json"};
  for (const char* coord : {"01-of-02-pipeline-01-of-02", "01-of-02-pipeline-02-of-02", "02-of-02-pipeline-01-of-02",
                            "02-of-02-pipeline-02-of-02"}) {
    files.insert(std::string("tensor-") + coord + ".safetensors");
    files.insert(std::string("optimizer-tensor-") + coord + ".safetensors");
  }
  EXPECT_EQ(entries(fs::path(saved) / "step-00000004"), files);

  const std::string merged = path("M");
  ASSERT_EQ(vorlen({"merge", "--in", saved, "--out", merged}, &out), 0) << out;

  // The merged checkpoint gives one loss whether evaluated in one process or at tp 2 x pp 2.
  const Args eval4 = cat({"eval", "--model", merged, "--data", corpus(), "--batches", "4"}, kShape);
  ASSERT_EQ(vorlen(eval4, &out), 0) << out;
  const double single = eval_loss(out);
  ASSERT_EQ(vorlen(cat(eval4, parallel), &out), 0) << out;
  EXPECT_NEAR(eval_loss(out), single, 1e-5);

  // Training moved the weights the right way on the data it saw.
  EXPECT_LT(single, initial - 0.05) << "initial " << initial << ", trained " << single;

  // Eval scores a batch exactly as training does: one step at lr 0 on the merged model
  // reports the loss of the first micro-batch, which eval of one batch reproduces.
  const std::string log0 = path("lr0.jsonl");
  ASSERT_EQ(vorlen(cat(cat({"train", "--model", merged, "--data", corpus(), "--grad-accum", "1", "--steps", "1", "--lr",
                            "0", "--json-log", log0},
                           kShape),
                       parallel),
                   &out),
            0)
      << out;
  const auto one = read_json_lines(log0);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(vorlen(cat({"eval", "--model", merged, "--data", corpus(), "--batches", "1"}, kShape), &out), 0) << out;
  EXPECT_NEAR(one[0]["loss"].get<double>(), eval_loss(out), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Layouts, EndToEnd, ::testing::Values("fused", "per-layer"),
                         [](const auto& info) { return info.param == "fused" ? "Fused" : "PerLayer"; });

// Two model chunks per rank (interleaved 1F1B) compute what one chunk per rank computes: at
// pp 2 and pp 4 the same losses and gradient norms step by step, a checkpoint of the usual
// per-rank files (each holding both chunks of its rank) that merges into the weights the
// one-chunk run trained, and eval with chunks scoring the merged model alike.
TEST_P(EndToEnd, VirtualStagesTrainLikeOneChunkAndMerge) {
  const std::string layout = GetParam();
  const int steps = 3;
  std::string out;
  for (int pp : {2, 4}) {
    SCOPED_TRACE("pp " + std::to_string(pp));
    const Args parallel = {"--nproc", std::to_string(pp), "--pp", std::to_string(pp), "--layout", layout};
    std::vector<std::vector<json>> logs;
    std::vector<std::string> merged;
    for (const char* v : {"1", "2"}) {
      const std::string tag = std::to_string(pp) + v;
      const std::string saved = path("S" + tag), log = path("log" + tag + ".jsonl");
      ASSERT_EQ(vorlen(cat(cat({"train", "--model", model(), "--data", corpus(), "--grad-accum", "4", "--steps",
                                std::to_string(steps), "--lr", "3e-3", "--save", saved, "--json-log", log,
                                "--virtual-stages", v},
                               kShape),
                           parallel),
                       &out),
                0)
          << out;
      logs.push_back(read_json_lines(log));
      ASSERT_EQ(logs.back().size(), static_cast<size_t>(steps));
      std::set<std::string> files = {"config.json", "trainer_state.json", "manifest.json"};
      for (int r = 1; r <= pp; ++r) {
        char coord[64];
        std::snprintf(coord, sizeof(coord), "01-of-01-pipeline-%02d-of-%02d", r, pp);
        files.insert(std::string("tensor-") + coord + ".safetensors");
        files.insert(std::string("optimizer-tensor-") + coord + ".safetensors");
      }
      EXPECT_EQ(entries(fs::path(saved) / "step-00000003"), files) << "V " << v;
      merged.push_back(path("M" + tag));
      ASSERT_EQ(vorlen({"merge", "--in", saved, "--out", merged.back()}, &out), 0) << out;
    }
    for (int k = 0; k < steps; ++k)
      for (const char* key : {"loss", "grad_norm"})
        EXPECT_NEAR(logs[1][k][key].get<double>(), logs[0][k][key].get<double>(), 1e-5) << key << " step " << k + 1;

    // The merged checkpoints hold the same tensors under the same names.
    const auto one = vorlen::io::load_file((fs::path(merged[0]) / "model.safetensors").string());
    const auto two = vorlen::io::load_file((fs::path(merged[1]) / "model.safetensors").string());
    ASSERT_EQ(one.size(), two.size());
    for (const auto& item : one) {
      const at::Tensor* other = two.find(item.key());
      ASSERT_NE(other, nullptr) << item.key();
      ASSERT_EQ(other->sizes(), item.value().sizes()) << item.key();
      EXPECT_LT((other->to(at::kDouble) - item.value().to(at::kDouble)).abs().max().item<double>(), 1e-5) << item.key();
    }

    const Args eval4 = cat({"eval", "--data", corpus(), "--batches", "4"}, kShape);
    ASSERT_EQ(vorlen(cat(eval4, {"--model", merged[0]}), &out), 0) << out;
    const double one_chunk = eval_loss(out);
    ASSERT_EQ(vorlen(cat(cat(eval4, {"--model", merged[1], "--virtual-stages", "2"}), parallel), &out), 0) << out;
    EXPECT_NEAR(eval_loss(out), one_chunk, 1e-5);
  }
}

// ---------------------------------------------------------------------------------------

// A run file gives the run the same flags give: the same losses step for step at pp 2 x dp 2,
// flags given with --config win over the file, --print-config shows what the run would use
// as a run file that reads back to itself, and a mistake in the file names its line.
TEST_F(TrainEval, RunFileTrainsLikeTheSameFlags) {
  auto flags = [&](const std::string& steps, const std::string& lr) {
    return Args{"--model", model(),  "--data", corpus(), "--seq-len",    "32", "--micro-batch", "2",
                "--steps", steps,    "--lr",   lr,       "--warmup",     "2",  "--min-lr",      "1e-4",
                "--nproc", "4",      "--pp",   "2",      "--grad-accum", "2",  "--shuffle",     "--weight-decay",
                "0.1",     "--zero", "1"};
  };
  write_text(path("run.toml"),
             "# a comment\n"
             "[model]\nmodel = \"" +
                 model() +
                 "\"\n"
                 "[data]\ndata = \"" +
                 corpus() +
                 "\"\nshuffle = true\n"
                 "[layout]\nseq_len = 32\nmicro_batch = 2\npp = 2\n"
                 "[schedule]\nsteps = 3\nlr = 3e-3\nwarmup = 2\nmin_lr = 1e-4\ngrad_accum = 2\n"
                 "[optimizer]\nweight_decay = 0.1\nzero = 1\n");
  std::string out;
  ASSERT_EQ(vorlen(cat({"train", "--json-log", path("flags.jsonl")}, flags("3", "3e-3")), &out), 0) << out;
  ASSERT_EQ(vorlen({"train", "--config", path("run.toml"), "--nproc", "4", "--json-log", path("file.jsonl")}, &out), 0)
      << out;
  const auto by_flags = read_json_lines(path("flags.jsonl")), by_file = read_json_lines(path("file.jsonl"));
  ASSERT_EQ(by_flags.size(), 3u);
  ASSERT_EQ(by_file.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(by_file[i]["loss"], by_flags[i]["loss"]) << "step " << i + 1;
    EXPECT_EQ(by_file[i]["lr"], by_flags[i]["lr"]) << "step " << i + 1;
  }

  // Flags win: the file's settings with two changed equal the flags with the same two.
  ASSERT_EQ(vorlen({"train", "--config", path("run.toml"), "--print-config", "--steps", "5", "--lr", "0.001"}, &out), 0)
      << out;
  const std::string printed = out;
  ASSERT_EQ(vorlen(cat({"train", "--print-config"}, flags("5", "0.001")), &out), 0) << out;
  EXPECT_EQ(out, printed);
  EXPECT_NE(printed.find("steps = 5\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("lr = 0.001\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("weight_decay = 0.1\n"), std::string::npos) << printed;
  write_text(path("printed.toml"), printed);
  ASSERT_EQ(vorlen({"train", "--config", path("printed.toml"), "--print-config"}, &out), 0) << out;
  EXPECT_EQ(out, printed);

  // A run file's mistake: named by file and line, a usage error, nothing run.
  write_text(path("bad.toml"), "[schedule]\nsteps = 3\nwarmpu = 2\n");
  EXPECT_EQ(vorlen({"train", "--config", path("bad.toml"), "--model", model(), "--data", corpus()}, &out), 2) << out;
  EXPECT_NE(out.find(path("bad.toml") + ":3: [schedule] has no setting warmpu"), std::string::npos) << out;
  // A setting the file leaves out and no flag gives is named as the flag.
  write_text(path("nodata.toml"), "[model]\nmodel = \"" + model() + "\"\n");
  EXPECT_EQ(vorlen({"train", "--config", path("nodata.toml")}, &out), 2) << out;
  EXPECT_NE(out.find("--data is required"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------------------

// One rank of two fails: its stage's cache file cannot be written (a directory holds the
// name) while the other rank's can. The job fails, names the rank and saves nothing. (At
// tp 2: a tp 1 stage reads the checkpoint itself and needs no cache.)
TEST_F(TrainEval, FailingRankFailsTheJobAndIsNamed) {
  const std::string cache = path("cache"), saved = path("S");
  fs::create_directories(fs::path(cache) / "tensor-02-of-02-pipeline-01-of-01.safetensors");
  std::string out;
  const int status = vorlen(cat({"train", "--nproc", "2", "--tp", "2", "--model", model(), "--data", corpus(),
                                 "--cache-dir", cache, "--steps", "1", "--grad-accum", "1", "--save", saved},
                                kShape),
                            &out, 240);
  EXPECT_TRUE(status == 1 || status == 2) << "status " << status << ":\n" << out;
  EXPECT_NE(out.find("vorlen: rank 1 failed first"), std::string::npos) << out;
  EXPECT_NE(out.find("tensor-02-of-02-pipeline-01-of-01.safetensors"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(saved)) << out;
}

// ---------------------------------------------------------------------------------------

// A log line that cannot be written (a full disk: /dev/full) fails the run, naming the file,
// before anything is saved.
TEST_F(TrainEval, FailedLogWriteFailsTheRun) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const std::string saved = path("S");
  std::string out;
  const int status = vorlen(cat({"train", "--model", model(), "--data", corpus(), "--steps", "2", "--grad-accum", "1",
                                 "--json-log", "/dev/full", "--save", saved},
                                kShape),
                            &out, 240);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("cannot write --json-log file /dev/full: No space left on device"), std::string::npos) << out;
  EXPECT_EQ(out.find("step 2/2"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(saved)) << out;
}

// ---------------------------------------------------------------------------------------
// A checkpoint as current Llama-family models ship: a tied output projection (no
// lm_head.weight), an explicit head_dim that is not hidden_size / heads, Llama 3 rope scaling,
// its own transformers_version and a field vorlen does not know.
const json kFamilyConfig = {{"architectures", {"LlamaForCausalLM"}},
                            {"model_type", "llama"},
                            {"hidden_size", 64},
                            {"intermediate_size", 96},
                            {"num_attention_heads", 4},
                            {"num_key_value_heads", 2},
                            {"head_dim", 24},
                            {"num_hidden_layers", 2},
                            {"vocab_size", 256},
                            {"max_position_embeddings", 128},
                            {"rope_theta", 500000.0},
                            {"rope_scaling",
                             {{"rope_type", "llama3"},
                              {"factor", 4.0},
                              {"low_freq_factor", 1.0},
                              {"high_freq_factor", 4.0},
                              {"original_max_position_embeddings", 32}}},
                            {"tie_word_embeddings", true},
                            {"transformers_version", "4.45.1"},
                            {"custom_field", {{"kept", true}}}};

const std::vector<std::string> kTrainingFields = {"device",
                                                  "seq_len",
                                                  "partition_method",
                                                  "one_layerspec",
                                                  "split_dlayer",
                                                  "checkpoint_interval",
                                                  "checkpoint_grad_step",
                                                  "lora_alpha"};

std::set<std::string> tensor_names(const fs::path& file) {
  std::set<std::string> names;
  for (const auto& item : vorlen::io::load_file(file.string())) names.insert(item.key());
  return names;
}

// The tied checkpoint evaluates to the same logits at every layout (embedding and head on one
// stage, on two stages, with and without tensor parallelism); trained at pp 2 and saved, it
// merges into a checkpoint without lm_head.weight that evaluates alike in one process and at
// pp 2; a zero-rate step saves exactly the checkpoint it loaded.
TEST_F(TrainEval, TiedHeadDimCheckpointAtEveryLayout) {
  write_text(path("family.json"), kFamilyConfig.dump());
  std::string out;
  const std::string hf = path("H");
  ASSERT_EQ(vorlen({"init", "--config", path("family.json"), "--out", hf, "--seed", "3"}, &out), 0) << out;
  ASSERT_EQ(tensor_names(fs::path(hf) / "model.safetensors").count("lm_head.weight"), 0u);

  auto logits = [&](const std::string& model, const Args& parallel, const std::string& name) {
    std::string o;
    const Args args = cat(cat({"eval", "--model", model, "--data", corpus(), "--logits", path(name + ".npy"),
                               "--cache-dir", path(name + "-cache")},
                              kShape),
                          parallel);
    EXPECT_EQ(vorlen(args, &o), 0) << o;
    return vorlen::io::load_npy(path(name + ".npy"));
  };
  const at::Tensor single = logits(hf, {}, "single");
  ASSERT_EQ(single.sizes(), (c10::IntArrayRef{2, 48, 256}));
  struct Parallel {
    std::string name;
    Args args;
  };
  const std::vector<Parallel> layouts = {
      {"tp2 fused", {"--nproc", "2", "--tp", "2"}},
      {"pp2 fused", {"--nproc", "2", "--pp", "2"}},
      {"pp2 per-layer", {"--nproc", "2", "--pp", "2", "--layout", "per-layer"}},
      {"tp2 pp2 fused", {"--nproc", "4", "--tp", "2", "--pp", "2"}},
      {"tp2 pp2 per-layer", {"--nproc", "4", "--tp", "2", "--pp", "2", "--layout", "per-layer"}},
  };
  for (size_t i = 0; i < layouts.size(); ++i) {
    const at::Tensor l = logits(hf, layouts[i].args, "layout" + std::to_string(i));
    ASSERT_EQ(l.sizes(), single.sizes()) << layouts[i].name;
    EXPECT_LT((l - single).abs().max().item<double>(), 1e-5) << layouts[i].name;
  }

  // Trained at pp 2, saved and merged: the embedding once, no head.
  const Args pp2 = {"--nproc", "2", "--pp", "2"};
  const std::string saved = path("S"), merged = path("M");
  ASSERT_EQ(vorlen(cat(cat({"train", "--model", hf, "--data", corpus(), "--grad-accum", "2", "--steps", "3", "--lr",
                            "3e-3", "--save", saved, "--cache-dir", path("train-cache")},
                           kShape),
                       pp2),
                   &out),
            0)
      << out;
  EXPECT_EQ(tensor_names(fs::path(saved) / "step-00000003" / "tensor-01-of-01-pipeline-02-of-02.safetensors")
                .count("model.embed_tokens.weight"),
            0u);
  ASSERT_EQ(vorlen({"merge", "--in", saved, "--out", merged}, &out), 0) << out;
  const std::set<std::string> names = tensor_names(fs::path(merged) / "model.safetensors");
  EXPECT_EQ(names.count("lm_head.weight"), 0u);
  EXPECT_EQ(names, tensor_names(fs::path(hf) / "model.safetensors"));
  const at::Tensor trained = logits(merged, {}, "merged-single");
  EXPECT_LT((logits(merged, pp2, "merged-pp2") - trained).abs().max().item<double>(), 1e-5);
  EXPECT_GT((trained - single).abs().max().item<double>(), 1e-3) << "training changed nothing";

  // A zero-rate step at pp 2 per-layer saves the loaded checkpoint exactly.
  const std::string saved0 = path("S0"), merged0 = path("M0");
  ASSERT_EQ(vorlen(cat(cat({"train", "--model", hf, "--data", corpus(), "--grad-accum", "1", "--steps", "1", "--lr",
                            "0", "--save", saved0, "--cache-dir", path("zero-cache"), "--layout", "per-layer"},
                           kShape),
                       pp2),
                   &out),
            0)
      << out;
  ASSERT_EQ(vorlen({"merge", "--in", saved0, "--out", merged0}, &out), 0) << out;
  const auto a = vorlen::io::load_file((fs::path(hf) / "model.safetensors").string());
  const auto b = vorlen::io::load_file((fs::path(merged0) / "model.safetensors").string());
  ASSERT_EQ(a.keys(), b.keys());
  for (const auto& item : a) EXPECT_TRUE(torch::equal(item.value(), b[item.key()])) << item.key();
}

// config.json as init, the stage cache, save and merge write it: the same Hugging Face fields
// (none of the training fields), the source's transformers_version, the dtype of the tensors
// beside it and the directory's own name; read back, it is the source's model.
TEST_F(TrainEval, ConfigJsonIsTheModelsHuggingFaceConfig) {
  write_text(path("family.json"), kFamilyConfig.dump());
  std::string out;
  const std::string hf = path("H"), cache = path("C"), saved = path("S"), merged = path("M");
  ASSERT_EQ(vorlen({"init", "--config", path("family.json"), "--out", hf}, &out), 0) << out;
  ASSERT_EQ(vorlen(cat({"eval", "--model", hf, "--data", corpus(), "--cache-dir", cache, "--nproc", "2", "--tp", "2"},
                       kShape),
                   &out),
            0)
      << out;
  ASSERT_EQ(vorlen(cat({"train",
                        "--model",
                        hf,
                        "--data",
                        corpus(),
                        "--steps",
                        "1",
                        "--grad-accum",
                        "1",
                        "--nproc",
                        "2",
                        "--pp",
                        "2",
                        "--dtype",
                        "bfloat16",
                        "--checkpoint-interval",
                        "1",
                        "--save",
                        saved,
                        "--cache-dir",
                        path("train-cache")},
                       kShape),
                   &out),
            0)
      << out;
  ASSERT_EQ(vorlen({"merge", "--in", saved, "--out", merged}, &out), 0) << out;

  struct Written {
    std::string by, dir, tensor_file, dtype;
  };
  const std::vector<Written> table = {
      {"init", hf, "model.safetensors", "float32"},
      {"cache", cache, "tensor-01-of-02-pipeline-01-of-01.safetensors", "float32"},
      {"save", saved + "/step-00000001", "tensor-01-of-01-pipeline-01-of-02.safetensors", "bfloat16"},
      {"merge", merged, "model.safetensors", "bfloat16"},
  };
  const json init_config = json::parse(read_text(fs::path(hf) / "config.json"));
  for (const auto& w : table) {
    SCOPED_TRACE(w.by);
    const json c = json::parse(read_text(fs::path(w.dir) / "config.json"));
    for (const auto& key : kTrainingFields) EXPECT_FALSE(c.contains(key)) << key;
    std::set<std::string> keys, init_keys;
    for (const auto& [k, v] : c.items()) keys.insert(k);
    for (const auto& [k, v] : init_config.items()) init_keys.insert(k);
    EXPECT_EQ(keys, init_keys);
    EXPECT_EQ(c["transformers_version"], "4.45.1");
    EXPECT_EQ(c["_name_or_path"], w.dir);
    EXPECT_EQ(c["torch_dtype"], w.dtype);
    const auto tensors = vorlen::io::load_file((fs::path(w.dir) / w.tensor_file).string());
    const std::string stored = tensors.begin()->value().scalar_type() == at::kBFloat16 ? "bfloat16" : "float32";
    EXPECT_EQ(stored, w.dtype) << "torch_dtype disagrees with " << w.tensor_file;
    // The source's model fields, unchanged.
    for (const auto& [k, v] : kFamilyConfig.items()) EXPECT_EQ(c[k], v) << k;
  }
}

// A model vorlen cannot represent is refused by init, train and eval with a message naming the
// field, before any work: no checkpoint, cache, save directory or log is written.
TEST_F(TrainEval, UnsupportedModelsAreRefusedBeforeAnyWork) {
  struct Unsupported {
    std::string name;
    json fields;  // over the tiny model's config.json
    std::vector<std::string> expected;
  };
  const std::vector<Unsupported> cases = {
      {"rope scaling",
       {{"rope_scaling", {{"rope_type", "yarn"}, {"factor", 4.0}}}},
       {"rope_scaling", "'yarn'", "llama3"}},
      {"activation", {{"hidden_act", "swiglu_x"}}, {"hidden_act 'swiglu_x'"}},
      {"mlp bias", {{"mlp_bias", true}}, {"mlp_bias"}},
      {"model type", {{"model_type", "mistral"}}, {"model_type \"mistral\"", "accepted: \"llama\""}},
      {"kv heads", {{"num_key_value_heads", 3}}, {"num_key_value_heads 3", "num_attention_heads 8"}},
  };
  const json tiny = json::parse(read_text(fs::path(model()) / "config.json"));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path dir = path("m" + std::to_string(i));
    fs::create_directories(dir);
    json config = tiny;
    for (const auto& [k, v] : c.fields.items()) config[k] = v;
    write_text(dir / "config.json", config.dump());
    fs::copy_file(fs::path(model()) / "model.safetensors", dir / "model.safetensors");
    const std::string source = (dir / "config.json").string();
    const std::vector<Args> commands = {
        {"init", "--config", source, "--out", path("out")},
        {"train", "--model", dir.string(), "--data", corpus(), "--steps", "1", "--save", path("S"), "--json-log",
         path("log.jsonl")},
        {"eval", "--model", dir.string(), "--data", corpus(), "--logits", path("logits.npy")},
        {"train", "--model", dir.string(), "--data", corpus(), "--nproc", "2", "--pp", "2", "--steps", "1"},
    };
    for (const Args& args : commands) {
      std::string out;
      const int status = vorlen(args[0] == "init" ? args : cat(args, {"--seq-len", "32"}), &out, 120);
      EXPECT_TRUE(status == 1 || status == 2) << args[0] << ": status " << status << ":\n" << out;
      for (const auto& e : c.expected)
        EXPECT_NE(out.find(e), std::string::npos) << args[0] << ": no '" << e << "' in:\n" << out;
      EXPECT_NE(out.find(source), std::string::npos) << out;
    }
    EXPECT_EQ(entries(dir), (std::set<std::string>{"config.json", "model.safetensors"}));
    EXPECT_FALSE(fs::exists(dir.string() + "-parallel")) << "a cache was written";
    for (const char* written : {"out", "S", "log.jsonl", "logits.npy"})
      EXPECT_FALSE(fs::exists(path(written))) << written;
  }
}

struct BadInput {
  const char* name;
  Args args;                          // appended last; {dir} is the test's directory
  std::vector<std::string> expected;  // substrings of the output ({dir} substituted)
};

TEST_F(TrainEval, BadInputIsRefusedCleanly) {
  // Fixtures: an empty model directory, a malformed config, a model tp 2 cannot split,
  // data shorter than one sample and token ids outside the vocabulary.
  fs::create_directories(path("empty"));
  fs::create_directories(path("malformed"));
  write_text(path("malformed/config.json"), "{\"hidden_size\": 256,");
  {
    json c = {{"hidden_size", 96},        {"intermediate_size", 128}, {"num_attention_heads", 6},
              {"num_key_value_heads", 3}, {"num_hidden_layers", 2},   {"vocab_size", 256}};
    write_text(path("kv3.json"), c.dump());
    std::string out;
    ASSERT_EQ(vorlen({"init", "--config", path("kv3.json"), "--out", path("kv3")}, &out), 0) << out;
  }
  write_text(path("short.txt"), "only a few bytes");
  {
    at::Tensor ids = at::arange(200, at::kLong).remainder(200);
    ids[123] = 300;
    vorlen::io::save_npy(path("ids.npy"), ids);
  }

  fs::create_directories(path("sizeless"));
  write_text(path("sizeless/config.json"), "{\"vocab_size\": 256}");
  fs::create_directories(path("stale"));
  write_text(path("stale/tensor-01-of-02-pipeline-01-of-01.safetensors"), "");
  write_text(path("a-file"), "");
  {
    // A million decoder layers: partitioned and refused at once, not after minutes.
    json c = json::parse(read_text(fs::path(model()) / "config.json"));
    c["num_hidden_layers"] = 1000000;
    fs::create_directories(path("million"));
    write_text(path("million/config.json"), c.dump());
  }

  // Each case runs `vorlen train` with these defaults (a case's own flag replaces one)
  // and --save {dir}/S --json-log {dir}/log.jsonl, unless the case gives its own.
  const std::vector<std::pair<std::string, std::string>> defaults = {{"--model", model()},
                                                                     {"--data", corpus()},
                                                                     {"--seq-len", "32"},
                                                                     {"--steps", "1"},
                                                                     {"--grad-accum", "1"},
                                                                     {"--save", path("S")},
                                                                     {"--json-log", path("log.jsonl")}};
  const std::vector<BadInput> cases = {
      {"missing model directory", {"--model", "{dir}/absent"}, {"--model {dir}/absent: no such directory"}},
      {"model without config.json", {"--model", "{dir}/empty"}, {"--model {dir}/empty: no config.json"}},
      {"malformed config.json", {"--model", "{dir}/malformed"}, {"{dir}/malformed/config.json"}},
      {"config without its sizes",
       {"--model", "{dir}/sizeless"},
       {"{dir}/sizeless/config.json: missing required field \"hidden_size\""}},
      {"tp does not divide the kv heads",
       {"--model", "{dir}/kv3", "--tp", "2", "--nproc", "2"},
       {"num_key_value_heads (3) is not divisible by 2"}},
      {"missing data file", {"--data", "{dir}/absent.txt"}, {"--data {dir}/absent.txt: no such file"}},
      {"data shorter than one sample",
       {"--data", "{dir}/short.txt"},
       {"{dir}/short.txt: 16 tokens are shorter than one sample of 33 tokens"}},
      {"data shorter than one sample, 2 ranks",
       {"--data", "{dir}/short.txt", "--nproc", "2", "--pp", "2"},
       {"{dir}/short.txt: 16 tokens are shorter than one sample", "rank "}},
      {"token id outside the vocabulary",
       {"--data", "{dir}/ids.npy"},
       {"{dir}/ids.npy: token id 300 at position 123 is outside the vocabulary [0, 256)"}},
      {"unknown flag", {"--bogus", "1"}, {"unknown flag --bogus"}},
      {"flag missing its value", {"--lr"}, {"flag --lr needs a value"}},  // the last argument
      {"tp x pp does not divide nproc",
       {"--nproc", "3", "--tp", "2"},
       {"tensor-parallel size 2 x pipeline-parallel size 1 = 2 does not divide the number of processes (3)"}},
      {"partition of the wrong count",
       {"--nproc", "2", "--pp", "2", "--partition", "0,10"},
       {"--partition 0,10 does not fit the model: it needs 3 increasing boundaries from 0 to 10"}},
      {"partition not ending at 2L+2",
       {"--nproc", "2", "--pp", "2", "--partition", "0,5,9"},
       {"--partition 0,5,9 does not fit the model", "from 0 to 10"}},
      {"per-layer partition past the end",
       {"--nproc", "2", "--pp", "2", "--layout", "per-layer", "--partition", "0,5,11"},
       {"--partition 0,5,11 does not fit the model", "from 0 to 10"}},
      {"virtual stages without a pipeline",
       {"--virtual-stages", "2"},
       {"--virtual-stages 2 needs at least two pipeline stages (--pp is 1)"}},
      {"zero virtual stages", {"--virtual-stages", "0"}, {"--virtual-stages must be at least 1"}},
      {"virtual stages with grad-accum not a multiple of pp",
       {"--nproc", "2", "--pp", "2", "--virtual-stages", "2", "--grad-accum", "3"},
       {"needs the number of micro-batches (--grad-accum 3) to be a multiple of --pp (2)"}},
      {"more model stages than units",
       {"--nproc", "2", "--pp", "2", "--virtual-stages", "6", "--grad-accum", "2"},
       {"the model has 10 pipeline units, fewer than the 12 model stages (pp 2 x virtual stages 6)"}},
      {"partition counted without the virtual stages",
       {"--nproc", "2", "--pp", "2", "--virtual-stages", "2", "--grad-accum", "2", "--partition", "0,5,10"},
       {"--partition 0,5,10 does not fit the model: it needs 5 (pp 2 x virtual stages 2 + 1) increasing boundaries"}},
      {"no-split-dlayer with fused",
       {"--no-split-dlayer", "--layout", "fused"},
       {"--no-split-dlayer needs --layout per-layer"}},
      {"unknown layout", {"--layout", "interleaved"}, {"--layout must be 'fused' or 'per-layer', got 'interleaved'"}},
      {"negative steps", {"--steps", "-1"}, {"--steps must not be negative"}},
      {"non-numeric lr", {"--lr", "fast"}, {"flag --lr expects a number, got 'fast'"}},
      {"zero grad-accum", {"--grad-accum", "0"}, {"--grad-accum must be at least 1"}},
      {"non-integer seq-len", {"--seq-len", "4x"}, {"flag --seq-len expects an integer, got '4x'"}},
      // Integer flags end at sensible ceilings instead of wrapping or overflowing products.
      {"tp beyond what the field holds",
       {"--nproc", "2", "--tp", "4294967298"},
       {"flag --tp must be at most 4096, got 4294967298"}},
      {"grad-accum beyond what the field holds",
       {"--grad-accum", "4294967297"},
       {"flag --grad-accum must be at most 1048576, got 4294967297"}},
      {"pp beyond the most processes", {"--pp", "5000"}, {"flag --pp must be at most 4096, got 5000"}},
      {"nproc beyond the most processes", {"--nproc", "4097"}, {"flag --nproc must be at most 4096, got 4097"}},
      {"threads beyond any machine", {"--threads", "100000"}, {"flag --threads must be at most 4096, got 100000"}},
      {"zero threads", {"--threads", "0"}, {"flag --threads must be at least 1"}},
      {"seq-len past int64", {"--seq-len", "99999999999999999999"}, {"flag --seq-len must be at most 16777216"}},
      {"micro-batch beyond the ceiling",
       {"--micro-batch", "9223372036854775807"},
       {"flag --micro-batch must be at most 16777216"}},
      {"steps beyond the ceiling", {"--steps", "1099511627777"}, {"flag --steps must be at most 1099511627776"}},
      {"partition boundary beyond int",
       {"--nproc", "2", "--pp", "2", "--partition", "0,4294967301,10"},
       {"flag --partition must be at most 2147483647"}},
      {"a run too long to count",
       {"--steps", "1099511627776", "--micro-batch", "65536", "--grad-accum", "1024"},
       {"more than a run can count"}},
      // Memory: estimated before any work against the machine's.
      {"a million layers",
       {"--model", "{dir}/million", "--nproc", "2", "--pp", "2"},
       {"not enough memory", "the largest rank: weights"}},
      {"seq-len beyond memory",
       {"--seq-len", "16777216"},
       {"not enough memory: the job needs at least", "--seq-len 16777216 x --micro-batch 1", "but the machine has"}},
      {"micro-batch beyond memory",
       {"--micro-batch", "16777216"},
       // The tiny preset's 3,033,344 parameters in fp32, with gradients and two moments.
       {"not enough memory",
        "(1 process; the largest rank: weights 11.6 MiB, gradients 11.6 MiB, AdamW moments 23.1 MiB",
        "--seq-len 32 x --micro-batch 16777216"}},
      {"micro-batch beyond memory, whole layers",
       {"--micro-batch", "16777216", "--layout", "per-layer", "--no-split-dlayer"},
       {"(1 process; the largest rank: weights 11.6 MiB, gradients 11.6 MiB"}},
      {"micro-batch beyond memory, tp 2",
       {"--micro-batch", "16777216", "--nproc", "2", "--tp", "2"},
       // Each rank holds half of every matrix and all of the norms: 1,517,824 parameters.
       {"(2 processes; the largest rank: weights 5.8 MiB, gradients 5.8 MiB, AdamW moments 11.6 MiB"}},
      {"micro-batch beyond memory, 2 stages",
       {"--micro-batch", "16777216", "--nproc", "2", "--pp", "2"},
       {"not enough memory", "(2 processes;"}},
      {"unknown device", {"--device", "tpu"}, {"flag --device must be 'cpu', 'cuda' or 'npu', got 'tpu'"}},
      {"save under a regular file", {"--save", "{dir}/a-file/S"}, {"--save {dir}/a-file/S cannot be created"}},
      {"save holding another layout's files",
       {"--save", "{dir}/stale"},
       {"--save {dir}/stale already holds tensor-01-of-02-pipeline-01-of-01.safetensors"}},
      {"json log in a missing directory",
       {"--json-log", "{dir}/no/log.jsonl"},
       {"--json-log {dir}/no/log.jsonl cannot be created"}},
  };
  auto subst = [&](std::string s) {
    const std::string key = "{dir}";
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), dir_.string());
    return s;
  };
  for (const auto& c : cases) {
    const std::set<std::string> given(c.args.begin(), c.args.end());
    Args args = {"train"};
    for (const auto& [flag, value] : defaults)
      if (!given.count(flag)) args = cat(args, {flag, value});
    for (const auto& a : c.args) args.push_back(subst(a));
    std::string out;
    const int status = vorlen(args, &out, 120);
    EXPECT_TRUE(status == 1 || status == 2) << c.name << ": status " << status << ":\n" << out;
    for (const auto& e : c.expected)
      EXPECT_NE(out.find(subst(e)), std::string::npos) << c.name << ": no '" << subst(e) << "' in:\n" << out;
    EXPECT_FALSE(fs::exists(path("S"))) << c.name << ": --save directory written";
    EXPECT_FALSE(fs::exists(path("log.jsonl"))) << c.name << ": --json-log written";
    EXPECT_EQ(entries(path("stale")).size(), 1u) << c.name;
    std::error_code ec;
    fs::remove_all(path("S"), ec);
    fs::remove(path("log.jsonl"), ec);
  }

  // eval: the same checks on its own inputs, and a --logits file never left half-made.
  const std::vector<BadInput> eval_cases = {
      {"eval: model without config.json", {"--model", "{dir}/empty"}, {"--model {dir}/empty: no config.json"}},
      {"eval: token id outside the vocabulary",
       {"--data", "{dir}/ids.npy"},
       {"{dir}/ids.npy: token id 300 at position 123"}},
      {"eval: zero batches", {"--batches", "0"}, {"--batches (0) must be positive"}},
      {"eval: batches not a multiple of dp",
       {"--batches", "3", "--nproc", "2"},
       {"--batches (3) must be a positive multiple of the data-parallel size (2)"}},
      {"eval: virtual stages with batches not in groups of pp",
       {"--batches", "3", "--nproc", "2", "--pp", "2", "--virtual-stages", "2"},
       {"--batches (3) with --virtual-stages 2 must be a multiple of the data-parallel size x pp (2)"}},
      {"eval: a training flag", {"--steps", "3"}, {"unknown flag --steps"}},
      {"eval: batches beyond the ceiling", {"--batches", "4294967297"}, {"flag --batches must be at most 1073741824"}},
      {"eval: micro-batch beyond memory",
       {"--micro-batch", "16777216"},
       {"not enough memory", "--seq-len 32 x --micro-batch 16777216"}},
      {"eval: logits in a missing directory",
       {"--logits", "{dir}/no/logits.npy"},
       {"--logits {dir}/no/logits.npy cannot be created"}},
  };
  for (const auto& c : eval_cases) {
    const std::set<std::string> given(c.args.begin(), c.args.end());
    Args args = {"eval", "--seq-len", "32"};
    for (const auto& [flag, value] : std::vector<std::pair<std::string, std::string>>{
             {"--model", model()}, {"--data", corpus()}, {"--logits", path("logits.npy")}})
      if (!given.count(flag)) args = cat(args, {flag, value});
    for (const auto& a : c.args) args.push_back(subst(a));
    std::string out;
    const int status = vorlen(args, &out, 120);
    EXPECT_TRUE(status == 1 || status == 2) << c.name << ": status " << status << ":\n" << out;
    for (const auto& e : c.expected)
      EXPECT_NE(out.find(subst(e)), std::string::npos) << c.name << ": no '" << subst(e) << "' in:\n" << out;
    EXPECT_FALSE(fs::exists(path("logits.npy"))) << c.name << ": --logits written";
    std::error_code ec;
    fs::remove(path("logits.npy"), ec);
  }
}

// ---------------------------------------------------------------------------------------

// Every file below `dir` (recursively) with its size and modification time.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> fingerprint(const fs::path& dir) {
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> out;
  if (fs::is_regular_file(dir)) {
    out[dir.string()] = {fs::file_size(dir), fs::last_write_time(dir)};
    return out;
  }
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out[e.path().string()] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time()};
  return out;
}

// Outputs that resolve (through symbolic links, "..") to an input or inside the model
// directory are refused before any work: a clear message, exit status 2, inputs untouched.
TEST_F(TrainEval, InputsAreNeverOutputs) {
  fs::copy(model(), path("m"), fs::copy_options::recursive);
  fs::copy(corpus(), path("d.txt"));
  fs::create_directory_symlink(path("m"), path("mlink"));
  fs::create_symlink(path("d.txt"), path("dlink.npy"));
  fs::create_symlink(path("m/model.safetensors"), path("wlink.npy"));
  struct Case {
    const char* name;
    Args args;
    const char* expected;  // {dir} is the test's directory
  };
  const Args train = {"train", "--model", "{dir}/m", "--data", "{dir}/d.txt", "--seq-len", "32", "--steps", "1"};
  const Args eval = {"eval", "--model", "{dir}/m", "--data", "{dir}/d.txt", "--seq-len", "32"};
  const std::vector<Case> cases = {
      {"train --save the model", cat(train, {"--save", "{dir}/m"}), "--save {dir}/m is the input --model {dir}/m"},
      {"train --save the model through a link", cat(train, {"--save", "{dir}/mlink"}),
       "--save {dir}/mlink is the input --model {dir}/m"},
      {"train --save inside the model", cat(train, {"--save", "{dir}/m/../m/runs"}),
       "--save {dir}/m/../m/runs lies in the input --model {dir}/m"},
      {"train --json-log a model file", cat(train, {"--json-log", "{dir}/m/config.json"}),
       "--json-log {dir}/m/config.json lies in the input --model"},
      {"train --json-log the data", cat(train, {"--json-log", "{dir}/d.txt"}),
       "--json-log {dir}/d.txt is the input --data {dir}/d.txt"},
      {"train --json-log a link to the data", cat(train, {"--json-log", "{dir}/dlink.npy"}),
       "--json-log {dir}/dlink.npy is the input --data"},
      {"train --json-log the eval data", cat(train, {"--eval-data", "{dir}/d.txt", "--json-log", "{dir}/d.txt"}),
       "--json-log {dir}/d.txt is the input --data"},
      {"train --cache-dir inside the model", cat(train, {"--cache-dir", "{dir}/m/cache"}),
       "--cache-dir {dir}/m/cache lies in the input --model"},
      {"eval --logits the weights", cat(eval, {"--logits", "{dir}/m/model.safetensors"}),
       "--logits {dir}/m/model.safetensors lies in the input --model {dir}/m"},
      {"eval --logits a link to the weights", cat(eval, {"--logits", "{dir}/wlink.npy"}),
       "--logits {dir}/wlink.npy lies in the input --model"},
      {"eval --logits the data", cat(eval, {"--logits", "{dir}/d.txt"}), "--logits {dir}/d.txt is the input --data"},
      {"eval --logits a link to the data", cat(eval, {"--logits", "{dir}/dlink.npy"}),
       "--logits {dir}/dlink.npy is the input --data"},
      {"eval --cache-dir the model", cat(eval, {"--cache-dir", "{dir}/m"}), "--cache-dir {dir}/m is the input --model"},
      {"merge --out inside --in",
       {"merge", "--in", "{dir}/m", "--out", "{dir}/m/merged"},
       "--out {dir}/m/merged lies in the input --in {dir}/m"},
  };
  auto subst = [&](std::string s) {
    const std::string key = "{dir}";
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), dir_.string());
    return s;
  };
  const auto model_before = fingerprint(path("m")), data_before = fingerprint(path("d.txt"));
  const auto dir_before = entries(dir_);
  for (const auto& c : cases) {
    Args args;
    for (const auto& a : c.args) args.push_back(subst(a));
    std::string out;
    EXPECT_EQ(vorlen(args, &out, 120), 2) << c.name << ":\n" << out;
    EXPECT_NE(out.find(subst(c.expected)), std::string::npos) << c.name << ": no '" << subst(c.expected) << "' in\n"
                                                              << out;
    EXPECT_EQ(fingerprint(path("m")), model_before) << c.name;
    EXPECT_EQ(fingerprint(path("d.txt")), data_before) << c.name;
    EXPECT_EQ(entries(dir_), dir_before) << c.name << ": something was written beside the inputs";
  }
}

// A model whose weights hold a NaN: eval fails naming the non-finite logits, with no loss
// line and no --logits file.
TEST_F(TrainEval, EvalReportsNonFiniteLogits) {
  fs::copy(model(), path("nan"), fs::copy_options::recursive);
  {
    vorlen::io::TensorDict t = vorlen::io::load_file(path("nan/model.safetensors"));
    t["model.norm.weight"][0] = std::nan("");
    vorlen::io::save_file(t, path("nan/model.safetensors"));
  }
  for (const Args& parallel : {Args{}, Args{"--nproc", "2", "--pp", "2"}}) {
    std::string out;
    const int status = vorlen(
        cat(cat({"eval", "--model", path("nan"), "--data", corpus(), "--batches", "2", "--logits", path("logits.npy")},
                kShape),
            parallel),
        &out);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("the model's logits are not finite (NaN or Inf) in micro-batch 0"), std::string::npos) << out;
    EXPECT_EQ(out.find("\nloss "), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(path("logits.npy")));
  }
}

// train -> merge -> eval at tp 2, then the run redone at another learning rate into the same
// directories: eval reports the new checkpoint's loss (the cache beside it is rebuilt, saying
// why), the same as a fresh cache gives.
TEST_F(TrainEval, RedoneRunIsNotServedFromAStaleCache) {
  const std::string saved = path("S"), merged = path("M");
  auto run = [&](const char* lr) {
    std::error_code ec;
    fs::remove_all(saved, ec);
    fs::remove_all(merged, ec);
    std::string out;
    EXPECT_EQ(vorlen(cat({"train", "--model", model(), "--data", corpus(), "--steps", "2", "--lr", lr, "--save", saved},
                         kShape),
                     &out),
              0)
        << out;
    EXPECT_EQ(vorlen({"merge", "--in", saved, "--out", merged}, &out), 0) << out;
    EXPECT_EQ(vorlen(cat({"eval", "--model", merged, "--data", corpus(), "--batches", "2"}, kTp2), &out), 0) << out;
    return out;
  };
  std::string out = run("3e-3");
  const double first = eval_loss(out);
  EXPECT_NE(out.find("cached model in " + merged + "-parallel"), std::string::npos) << out;
  out = run("3e-2");
  const double second = eval_loss(out);
  EXPECT_NE(out.find("cache " + merged + "-parallel is stale ("), std::string::npos) << out;
  EXPECT_GT(std::abs(second - first), 1e-3) << "the second run's loss is the first's";
  ASSERT_EQ(
      vorlen(cat({"eval", "--model", merged, "--data", corpus(), "--batches", "2", "--cache-dir", path("fresh")}, kTp2),
             &out),
      0)
      << out;
  EXPECT_DOUBLE_EQ(eval_loss(out), second);
}

// A private model (0700 directory, 0600 files) gives private derived files: its conversion
// cache, the training checkpoints, the merged model and that model's cache (at tp 2: a tp 1
// stage reads the checkpoint itself).
TEST_F(TrainEval, DerivedFilesAreAsPrivateAsTheModel) {
  const fs::path p = path("private");
  fs::copy(model(), p, fs::copy_options::recursive);
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
  for (const auto& e : fs::directory_iterator(p))
    fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  std::string out;
  ASSERT_EQ(vorlen(cat({"train", "--model", p.string(), "--data", corpus(), "--steps", "1", "--save", path("S")}, kTp2),
                   &out),
            0)
      << out;
  ASSERT_EQ(vorlen({"merge", "--in", path("S"), "--out", path("M")}, &out), 0) << out;
  ASSERT_EQ(vorlen(cat({"eval", "--model", path("M"), "--data", corpus()}, kTp2), &out), 0) << out;
  const auto wide = fs::perms::group_all | fs::perms::others_all;
  for (const std::string& top : {p.string() + "-parallel", path("S"), path("M"), path("M") + "-parallel"}) {
    ASSERT_TRUE(fs::is_directory(top)) << top;
    EXPECT_EQ(fs::status(top).permissions() & fs::perms::mask, fs::perms::owner_all) << top;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      const auto mode = fs::symlink_status(e.path()).permissions() & fs::perms::mask;
      EXPECT_EQ(mode & wide, fs::perms::none) << e.path();
      if (e.is_regular_file()) {
        EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write) << e.path();
      }
    }
  }
}

// A training checkpoint whose files do not match its manifest is refused by merge and by
// eval, naming the file; merge writes nothing.
TEST_F(TrainEval, MergeAndEvalRefuseACheckpointThatDoesNotMatchItsManifest) {
  std::string out;
  ASSERT_EQ(
      vorlen(cat({"train", "--model", model(), "--data", corpus(), "--steps", "1", "--save", path("good")}, kShape),
             &out),
      0)
      << out;
  const std::string weights = "tensor-01-of-01-pipeline-01-of-01.safetensors";
  struct Case {
    const char* name;
    std::function<void(const fs::path& step)> damage;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a byte changed",
       [&](const fs::path& c) {
         std::fstream f(c / weights, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(-3, std::ios::end);
         f.put('\x7f');
       },
       weights + " has checksum"},
      {"truncated", [&](const fs::path& c) { fs::resize_file(c / weights, fs::file_size(c / weights) - 8); },
       weights + " has "},
      {"removed", [&](const fs::path& c) { fs::remove(c / weights); }, weights + " is "},
      {"config.json replaced", [&](const fs::path& c) { write_text(c / "config.json", "{}"); }, "config.json has "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(path("try"), ec);
    fs::remove_all(path("M"), ec);
    fs::copy(path("good"), path("try"), fs::copy_options::recursive);
    c.damage(fs::path(path("try")) / "step-00000001");
    EXPECT_EQ(vorlen({"merge", "--in", path("try"), "--out", path("M")}, &out), 1) << out;
    EXPECT_NE(out.find(c.expected), std::string::npos) << "merge: no '" << c.expected << "' in:\n" << out;
    EXPECT_FALSE(fs::exists(path("M")));
    EXPECT_EQ(vorlen(cat({"eval", "--model", path("try"), "--data", corpus()}, kShape), &out), 1) << out;
    EXPECT_NE(out.find(c.expected), std::string::npos) << "eval: no '" << c.expected << "' in:\n" << out;
    EXPECT_EQ(out.find("\nloss "), std::string::npos) << out;
  }
}

}  // namespace
