// LoRA adapters through the commands: a PEFT adapter directory folded into its base by
// `vorlen merge --lora` gives the model that `vorlen eval --lora` and `vorlen generate --lora`
// run unmerged (the same loss and logits, at 1 x 1 and tp 2); adapters that do not fit the model
// or that this LoRA cannot reproduce are refused before any work, naming the file and tensor.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/command_args.h"
#include "tests/support/multirank.h"
#include "vorlen/io/npy.h"
#include "vorlen/io/safetensors.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/flops.h"
#include "vorlen/train/adapter_files.h"

namespace {

using vorlen::testing::eval_loss;

namespace fs = std::filesystem;
namespace vt = vorlen::train;
using nlohmann::json;
using Args = std::vector<std::string>;

// Runs one command and returns its exit status. The tests tell 0 (done), 1 and 2 (refused) apart,
// and search the text left in `out` for the message.
int vorlen(const Args& args, std::string* out) { return vorlen::testing::run_vorlen(args, out, 300); }

using vorlen::testing::cat;

// One base model, one adapter and one text file are built once and read by all the tests. Each
// test writes only under names of its own in `shared_`, so the tests do not depend on their order;
// keep new output names distinct, and do not change `base()` or `adapter()` in place.
class LoraCommands : public ::testing::Test {
 protected:
  // The order matters: the base must exist before its config.json can be read, and that config
  // gives the shapes of the adapter's tensors.
  static void SetUpTestSuite() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/vorlen_lora_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Set before the first use of `base()`, since every path helper is built on it.
    shared_ = tmpl;
    std::string out;
    ASSERT_EQ(vorlen({"init", "--preset", "tiny", "--out", base(), "--seed", "2"}, &out), 0) << out;
    // The + binds before the <<, so the whole text goes out in one write, and the temporary stream
    // closes the file at the end of the statement, before a command reads it.
    std::ofstream(shared_ / "data.txt") << std::string(4000, 'a') + "the quick brown fox jumps over the lazy dog";
    // An adapter on q, v and down with values large enough to move the loss.
    const auto config = vorlen::model::llama::LlamaConfig::from_json_file(base() + "/config.json");
    // With the usual LoRA scale of alpha / r, this adapter is applied at 8 / 4 = 2. The short
    // names stand for q_proj, v_proj and down_proj.
    const vt::LoraConfig lora = vt::LoraConfig().rank(4).alpha(8).targets(vt::parse_lora_targets("q,v,down"));
    // A fixed seed gives the same adapter on each run, so the threshold on the loss change below
    // is tested against known weights.
    torch::manual_seed(3);
    vorlen::io::TensorDict tensors;
    for (const auto& p : vt::adapter_pairs(lora, config)) {
      tensors.insert(p.key_a, torch::randn(p.shape_a) * 0.5);
      // B must not be zero: the change to a weight is a product of A and B, so a zero B would
      // leave the model as it was.
      tensors.insert(p.key_b, torch::randn(p.shape_b) * 0.5);
    }
    // Records `base()` as the adapter's base model, which lets `merge --lora` run without --model.
    vt::write_adapter(adapter(), lora, base(), tensors);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(shared_, ec);
  }
  static std::string base() { return (shared_ / "base").string(); }
  static std::string adapter() { return (shared_ / "adapter").string(); }
  static std::string data() { return (shared_ / "data.txt").string(); }
  static std::string path(const std::string& name) { return (shared_ / name).string(); }
  // Static because the suite's setup runs without a fixture object.
  static fs::path shared_;
};

fs::path LoraCommands::shared_;

// The merged model is the reference and the plain base is the control: without the control, an
// adapter that had no effect would also pass the comparison of merged with unmerged.
TEST_F(LoraCommands, MergedModelRunsLikeTheUnmergedAdapter) {
  std::string out;
  ASSERT_EQ(vorlen({"merge", "--lora", adapter(), "--out", path("merged")}, &out), 0) << out;
  EXPECT_NE(out.find("r 4, alpha 8"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(path("merged") + "/model.safetensors"));
  // The result has to be a plain model directory, with nothing left that marks it as an adapter.
  EXPECT_FALSE(fs::exists(path("merged") + "/adapter_config.json"));

  const Args eval = {"eval", "--data", data(), "--seq-len", "32", "--micro-batch", "2", "--batches", "2"};
  ASSERT_EQ(vorlen(cat(eval, {"--model", path("merged")}), &out), 0) << out;
  const double merged = eval_loss(out);
  ASSERT_EQ(vorlen(cat(eval, {"--model", base()}), &out), 0) << out;
  const double plain = eval_loss(out);
  // Far above the tolerance used below: for a loss of 5, that one is 1e-5 * 5 = 5e-5, so a change
  // of 1e-2 cannot be lost in it.
  EXPECT_GT(std::abs(merged - plain), 1e-2) << "the adapter does not change the loss";
  // An empty layout adds no launcher flags, which is the single-process run.
  for (const Args& layout : {Args{}, Args{"--nproc", "2", "--tp", "2"}}) {
    ASSERT_EQ(vorlen(cat(cat(eval, layout), {"--model", base(), "--lora", adapter()}), &out), 0) << out;
    EXPECT_NEAR(eval_loss(out), merged, 1e-5 * merged) << out;
  }

  // Two prompts of unequal length, 4 ids and 2, so the logits are also compared for an uneven
  // batch.
  const Args gen = {"generate", "--prompt-ids", "1,72,101,108", "--prompt-ids", "1,66", "--max-new-tokens", "4"};
  ASSERT_EQ(vorlen(cat(gen, {"--model", path("merged"), "--logits", path("merged.npy")}), &out), 0) << out;
  // The merged run above used one process and this one uses tp 2, so one comparison covers both
  // the folding and the split of the adapter across ranks.
  ASSERT_EQ(vorlen(cat(gen, {"--model", base(), "--lora", adapter(), "--logits", path("live.npy"), "--nproc", "2",
                             "--tp", "2"}),
                   &out),
            0)
      << out;
  const at::Tensor a = vorlen::io::load_npy(path("merged.npy")), b = vorlen::io::load_npy(path("live.npy"));
  // allclose permits 1e-4 + 1e-4 * |b| per element: for a logit of 10, a difference of up to
  // 1.1e-3.
  EXPECT_TRUE(at::allclose(a, b, 1e-4, 1e-4)) << (a - b).abs().max().item<double>();
}

// The JSON log's loss per step.
std::map<int, double> logged_losses(const std::string& path) {
  // A file that cannot be opened gives an empty map, not an error here; a caller's `.at(step)`
  // then throws.
  std::ifstream f(path);
  std::map<int, double> out;
  for (std::string line; std::getline(f, line);) {
    const json j = json::parse(line);
    // Event records are skipped, and if a step is logged twice the later record wins.
    if (!j.contains("event")) out[j["step"].get<int>()] = j["loss"].get<double>();
  }
  return out;
}

// An adapter run saves its adapters, not the model, as PEFT's files with their moments; it
// resumes at its own layout exactly and at tp 2 x pp 2 within 1e-5; --keep-last prunes its
// checkpoints; merge --in folds the latest into the base, which evaluates like the adapter run
// unmerged.
TEST_F(LoraCommands, TrainSavesAdaptersThatResumeAtAnyLayoutAndMerge) {
  // Arguments shared by the first run and the resumed ones; --steps is left out because each call
  // adds its own.
  const Args train = {"train",      "--model",      base(), "--data", data(),  "--seq-len",   "32", "--micro-batch",
                      "2",          "--grad-accum", "2",    "--lr",   "0.003", "--lora-rank", "4",  "--lora-targets",
                      "q,v,o,down", "--lora-alpha", "8"};
  std::string out;
  // Saving after each of 4 steps and keeping 2 leaves steps 3 and 4. Step 3 has to survive,
  // because the resumed runs below start from it.
  ASSERT_EQ(vorlen(cat(train, {"--steps", "4", "--save", path("run"), "--save-every", "1", "--keep-last", "2",
                               "--json-log", path("run.jsonl")}),
                   &out),
            0)
      << out;
  std::set<std::string> steps, files;
  for (const auto& e : fs::directory_iterator(path("run"))) steps.insert(e.path().filename().string());
  // Comparing whole sets catches an unexpected leftover as well as a missing entry.
  EXPECT_EQ(steps, (std::set<std::string>{"latest", "run.json", "step-00000003", "step-00000004"}));
  for (const auto& e : fs::directory_iterator(path("run") + "/step-00000004"))
    files.insert(e.path().filename().string());
  EXPECT_EQ(files,
            (std::set<std::string>{"adapter_config.json", "adapter_model.safetensors", "adapter_optimizer.safetensors",
                                   "config.json", "trainer_state.json", "manifest.json"}));
  // Given the run directory, not a step: the adapter files lie in the step directories, so the
  // reader has to find one itself.
  const vt::Adapter saved = vt::read_adapter(path("run"));
  EXPECT_EQ(saved.config.targets(), (std::vector<std::string>{"q_proj", "v_proj", "o_proj", "down_proj"}));
  EXPECT_EQ(saved.base_model, fs::absolute(base()).lexically_normal().string());
  EXPECT_EQ(saved.tensors.size(), 4u * 4 * 2);  // 4 layers, 4 projections, A and B
  const auto want = logged_losses(path("run.jsonl"));
  {
    // The log's work per token has no weight-gradient products of the frozen base:
    // 6 N + attention for the whole model, less 2 N, plus 6 per adapter parameter.
    std::ifstream log(path("run.jsonl"));
    std::string first;
    std::getline(log, first);
    const auto config = vorlen::model::llama::LlamaConfig::from_json_file(base() + "/config.json");
    int64_t n_lora = 0;
    for (const auto& item : saved.tensors) n_lora += item.value().numel();
    // The 32 has to match --seq-len above, as the attention work per token depends on the sequence
    // length.
    const double full = vorlen::model::llama::training_flops_per_token(config, 32);
    const double n = static_cast<double>(vorlen::model::llama::matmul_parameters(config));
    // For example, with N = 1000 and 100 adapter parameters, 6000 + attention becomes 6000 - 2000
    // + 600 = 4600 + attention.
    EXPECT_DOUBLE_EQ(json::parse(first)["flop_per_token"].get<double>(), full - 2 * n + 6.0 * n_lora) << first;
  }

  for (const Args& layout : {Args{}, Args{"--nproc", "4", "--tp", "2", "--pp", "2"}}) {
    const std::string name = layout.empty() ? "same" : "tp2pp2";
    fs::remove(path(name + ".jsonl"));
    // Resumes from step 3 and not from the latest, so that step 4 is run again and its loss can be
    // set against the uninterrupted run's.
    ASSERT_EQ(vorlen(cat(cat(train, layout), {"--steps", "4", "--resume", path("run") + "/step-00000003", "--save",
                                              path("resumed-" + name), "--json-log", path(name + ".jsonl")}),
                     &out),
              0)
        << out;
    const auto got = logged_losses(path(name + ".jsonl"));
    // Stops here if step 4 was not logged, since `.at(4)` below would throw.
    ASSERT_EQ(got.count(4), 1u) << out;
    // The same layout repeats the same arithmetic, so the losses must be equal to the last bit.
    // Splitting over ranks adds floating-point numbers in another order, which can change the
    // rounding.
    if (layout.empty())
      EXPECT_EQ(got.at(4), want.at(4));
    else
      EXPECT_NEAR(got.at(4), want.at(4), 1e-5 * want.at(4));
  }

  // No --model is given, so the base comes from the path recorded in the checkpoint.
  ASSERT_EQ(vorlen({"merge", "--in", path("run"), "--out", path("run-merged")}, &out), 0) << out;
  const Args eval = {"eval", "--data", data(), "--seq-len", "32", "--micro-batch", "2", "--batches", "2"};
  ASSERT_EQ(vorlen(cat(eval, {"--model", path("run-merged")}), &out), 0) << out;
  const double merged = eval_loss(out);
  ASSERT_EQ(vorlen(cat(eval, {"--model", base(), "--lora", path("run")}), &out), 0) << out;
  EXPECT_NEAR(eval_loss(out), merged, 1e-5 * merged);

  // A full run's checkpoint is not an adapter run's, and the other way round.
  ASSERT_EQ(
      vorlen({"train", "--model", base(), "--data", data(), "--seq-len", "32", "--steps", "1", "--save", path("full")},
             &out),
      0)
      << out;
  // A checkpoint that does not match the run ends with status 1, here and in the next two cases;
  // the last case is wrong in its arguments alone and ends with 2.
  EXPECT_EQ(vorlen(cat(train, {"--steps", "2", "--resume", path("full")}), &out), 1) << out;
  EXPECT_NE(out.find("is a checkpoint of the whole model"), std::string::npos) << out;
  EXPECT_EQ(
      vorlen({"train", "--model", base(), "--data", data(), "--seq-len", "32", "--steps", "5", "--resume", path("run")},
             &out),
      1)
      << out;
  EXPECT_NE(out.find("is a LoRA run's checkpoint"), std::string::npos) << out;
  // --lora-rank makes this an adapter run, so it gets past the previous refusal and fails on the
  // rank.
  EXPECT_EQ(vorlen({"train", "--model", base(), "--data", data(), "--seq-len", "32", "--steps", "5", "--resume",
                    path("run"), "--lora-rank", "8"},
                   &out),
            1)
      << out;
  EXPECT_NE(out.find("--lora-rank 8 differs from the adapter's 4"), std::string::npos) << out;
  EXPECT_EQ(vorlen({"train", "--model", base(), "--data", data(), "--lora-targets", "q"}, &out), 2) << out;
  EXPECT_NE(out.find("--lora-targets needs --lora-rank"), std::string::npos) << out;
}

// train --lora starts from an adapter directory: with lr 0 the first step's loss is the merged
// model's (the adapter is live in training, at tp 2 too) and the saved adapter is the one given,
// bit for bit, with its settings. merge --model takes the base an adapter names none of.
TEST_F(LoraCommands, TrainStartsFromAnAdapterAndMergeTakesTheGivenBase) {
  // A copy of the shared adapter without its base's name. The tensor file is copied unchanged, so
  // the two merges below must agree exactly.
  const fs::path nobase = shared_ / "adapter-nobase";
  fs::create_directories(nobase);
  {
    std::ifstream in(adapter() + "/adapter_config.json");
    json config = json::parse(in);
    config.erase("base_model_name_or_path");
    std::ofstream(nobase / "adapter_config.json") << config.dump();
    fs::copy_file(adapter() + "/adapter_model.safetensors", nobase / "adapter_model.safetensors");
  }
  std::string out;
  ASSERT_EQ(vorlen({"merge", "--model", base(), "--lora", nobase.string(), "--out", path("merged-given")}, &out), 0)
      << out;
  ASSERT_EQ(vorlen({"merge", "--lora", adapter(), "--out", path("merged-named")}, &out), 0) << out;
  const vorlen::io::TensorDict given = vorlen::io::load_file(path("merged-given") + "/model.safetensors");
  const vorlen::io::TensorDict named = vorlen::io::load_file(path("merged-named") + "/model.safetensors");
  ASSERT_EQ(given.size(), named.size());
  // As the sizes are equal, going through the keys of one file covers both.
  for (const auto& item : named) EXPECT_TRUE(at::equal(given[item.key()], item.value())) << item.key();

  // No rank, alpha or targets are given: the run has to take them from the adapter, which the
  // checks on `saved.config` confirm.
  const Args train = {"train", "--data", data(), "--seq-len", "32", "--micro-batch", "2", "--steps", "1", "--lr", "0"};
  ASSERT_EQ(vorlen(cat(train, {"--model", path("merged-named"), "--json-log", path("merged-run.jsonl")}), &out), 0)
      << out;
  // Steps are logged from 1, so this is the loss before any update could matter.
  const double merged_loss = logged_losses(path("merged-run.jsonl")).at(1);
  for (const Args& layout : {Args{}, Args{"--nproc", "2", "--tp", "2"}}) {
    const std::string name = layout.empty() ? "from" : "from-tp2";
    ASSERT_EQ(vorlen(cat(cat(train, layout), {"--model", base(), "--lora", adapter(), "--save", path(name),
                                              "--json-log", path(name + ".jsonl")}),
                     &out),
              0)
        << out;
    EXPECT_NEAR(logged_losses(path(name + ".jsonl")).at(1), merged_loss, 1e-5 * merged_loss) << name;
    const vt::Adapter saved = vt::read_adapter(path(name)), start = vt::read_adapter(adapter());
    EXPECT_EQ(saved.config.rank(), 4) << name;
    EXPECT_EQ(saved.config.alpha(), 8.0) << name;
    EXPECT_EQ(saved.config.targets(), (std::vector<std::string>{"q_proj", "v_proj", "down_proj"})) << name;
    ASSERT_EQ(saved.tensors.size(), start.tensors.size()) << name;
    // At tp 2 this also requires the saved tensors to be whole, not one rank's share of them.
    for (const auto& item : start.tensors)
      EXPECT_TRUE(at::equal(saved.tensors[item.key()], item.value())) << name << ": " << item.key();
  }
}

// Refused before any work, exit status 2, naming what is wrong; nothing written.
TEST_F(LoraCommands, AdaptersThatDoNotFitAreRefused) {
  // Writes a copy of the good adapter with a single fault, an edited config or one dropped tensor,
  // so that a refusal can only come from that fault. Returns the new directory.
  auto variant = [&](const std::string& name, const std::function<void(json&)>& edit, const std::string& drop = "") {
    const fs::path d = shared_ / name;
    fs::create_directories(d);
    std::ifstream in(adapter() + "/adapter_config.json");
    json config = json::parse(in);
    edit(config);
    std::ofstream(d / "adapter_config.json") << config.dump();
    vorlen::io::TensorDict t = vorlen::io::load_file(adapter() + "/adapter_model.safetensors");
    if (!drop.empty()) t.erase(drop);
    vorlen::io::save_file(t, (d / "adapter_model.safetensors").string());
    return d.string();
  };
  struct Case {
    std::string dir;
    std::string expected;  // in the message
  };
  // The B half of one pair in an inner layer (2 of 0 to 3). Its A half stays in the file, so the
  // pair is incomplete.
  const std::string key = "base_model.model.model.layers.2.mlp.down_proj.lora_B.weight";
  // The variants are written while this array is initialised, so all of them exist before the
  // loop. In "rank" the config says 8 while the stored tensors still have rank 4.
  const Case cases[] = {
      {variant("dora", [](json& c) { c["use_dora"] = true; }), "\"use_dora\""},
      {variant("rank", [](json& c) { c["r"] = 8; }), "r 8 on this model"},
      {variant("targets",
               [](json& c) {
                 // Becomes a JSON array of two names. The down_proj tensors stay in the file, but
                 // no target covers them any more.
                 c["target_modules"] = {"q_proj", "v_proj"};
               }),
       "is not an adapter of"},
      {variant(
           "missing", [](json&) {}, key),
       key},
      {variant("nobase", [](json& c) { c.erase("base_model_name_or_path"); }), "give the base model with --model"},
  };
  for (const Case& c : cases) {
    std::string out;
    // Each case gets its own destination, such as out-dora, so the check that nothing was written
    // cannot see another case's output.
    const std::string dest = path("out-" + fs::path(c.dir).filename().string());
    EXPECT_EQ(vorlen({"merge", "--lora", c.dir, "--out", dest}, &out), 2) << out;
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dest)) << dest;
    // Only "nobase" expects a message with --model in it. Its tensors and settings fit, so eval,
    // which is given the base, has no reason to refuse it.
    if (c.expected.find("--model") != std::string::npos) continue;  // a base is given below
    EXPECT_EQ(vorlen({"eval", "--model", base(), "--lora", c.dir, "--data", data(), "--seq-len", "32"}, &out), 2)
        << out;
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
  }
  std::string out;
  // The remaining refusals concern the arguments, with a good adapter: two sources at once, no
  // source at all, and an output directory inside the adapter being read.
  EXPECT_EQ(vorlen({"merge", "--in", base(), "--lora", adapter(), "--out", path("x")}, &out), 2) << out;
  EXPECT_EQ(vorlen({"merge", "--out", path("x")}, &out), 2) << out;
  EXPECT_EQ(vorlen({"merge", "--lora", adapter(), "--out", adapter() + "/inside"}, &out), 2) << out;
}

}  // namespace
