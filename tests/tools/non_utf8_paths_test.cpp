// Paths that are not UTF-8 (a byte 0xFF in each of --out, --model, --cache-dir, --save and
// --json-log) run end to end: init, a training run whose save must not be lost, merge, eval and
// resume, with the JSON the run writes (log, config.json, trainer state, manifests) holding the
// byte escaped as \xFF. An error about such a path names it instead of a JSON encoding error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/multirank.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class NonUtf8Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorlen_paths_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::ofstream(root_ / "corpus.txt") << std::string(4000, 'a') + "the quick brown fox jumps over the lazy dog\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // root/<name> with byte 0xFF appended.
  std::string odd(const std::string& name) const { return (root_ / (name + "\xff")).string(); }
  std::string data() const { return (root_ / "corpus.txt").string(); }
  int run(const std::vector<std::string>& args, std::string* out) const {
    const int rc = vorlen::testing::run_vorlen(args, out, 300);
    EXPECT_EQ(out->find("type_error"), std::string::npos) << *out;
    return rc;
  }
  fs::path root_;
};

TEST_F(NonUtf8Paths, InitTrainSaveMergeEvalAndResume) {
  std::string out;
  ASSERT_EQ(run({"init", "--preset", "tiny", "--out", odd("model")}, &out), 0) << out;
  const std::vector<std::string> train = {"train",
                                          "--model",
                                          odd("model"),
                                          "--data",
                                          data(),
                                          "--seq-len",
                                          "16",
                                          "--micro-batch",
                                          "2",
                                          "--steps",
                                          "2",
                                          "--cache-dir",
                                          odd("cache"),
                                          "--save",
                                          odd("run"),
                                          "--json-log",
                                          odd("log") + ".jsonl",
                                          "--nproc",
                                          "2",
                                          "--tp",
                                          "2"};  // at tp 2 the model is converted into the cache
  ASSERT_EQ(run(train, &out), 0) << out;
  // The result of the run is there, complete, and its JSON files parse with the byte escaped.
  const fs::path step = fs::path(odd("run")) / "step-00000002";
  ASSERT_TRUE(fs::exists(step / "manifest.json")) << out;
  EXPECT_EQ(nlohmann::json::parse(slurp(step / "config.json"))["_name_or_path"],
            (root_ / "run").string() + "\\xFF/step-00000002");
  EXPECT_TRUE(nlohmann::json::parse(slurp(step / "trainer_state.json")).is_object());
  std::istringstream log(slurp(odd("log") + ".jsonl"));
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(log, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_GE(records.size(), 3u);  // the header and a record per step
  EXPECT_EQ(records[0]["command"][3], (root_ / "model").string() + "\\xFF");
  ASSERT_TRUE(fs::exists(fs::path(odd("cache")))) << out;

  ASSERT_EQ(run({"merge", "--in", odd("run"), "--out", odd("merged")}, &out), 0) << out;
  ASSERT_EQ(run({"eval", "--model", odd("merged"), "--data", data(), "--seq-len", "16", "--micro-batch", "2",
                 "--batches", "1"},
                &out),
            0)
      << out;
  std::vector<std::string> resume = train;
  resume[10] = "4";  // --steps
  resume.insert(resume.end(), {"--resume", odd("run"), "--override"});
  ASSERT_EQ(run(resume, &out), 0) << out;
  EXPECT_TRUE(fs::exists(fs::path(odd("run")) / "step-00000004" / "manifest.json")) << out;
}

TEST_F(NonUtf8Paths, AnErrorNamesThePath) {
  std::string out;
  ASSERT_EQ(run({"init", "--preset", "tiny", "--out", odd("model")}, &out), 0) << out;
  std::ofstream(fs::path(odd("model")) / "model.safetensors", std::ios::trunc) << "not a safetensors file";
  EXPECT_EQ(run({"eval", "--model", odd("model"), "--data", data(), "--seq-len", "16", "--micro-batch", "2",
                 "--batches", "1"},
                &out),
            1);
  EXPECT_NE(out.find("model\\xFF/model.safetensors"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(odd("model") + "-parallel")) << out;  // no empty cache left behind
}

}  // namespace
