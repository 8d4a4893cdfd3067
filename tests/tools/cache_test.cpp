// The per-stage cache as jobs meet it: a model directory that cannot be written (a read-only
// bind mount, in a mount namespace of its own) evaluated at 1 x 1, read straight from the
// checkpoint with nothing written anywhere, and at tp 2 x pp 2, converted into the user's cache
// ($XDG_CACHE_HOME/vorlen) with the message naming it; and two jobs at different layouts
// started together on a cold cache, round after round, neither failing nor removing what the
// other converted. The namespace test skips with a message where mounts are not permitted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command_args.h"
#include "tests/support/multirank.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using vorlen::testing::vorlen_bin;

const Args kEval = {"--seq-len", "32", "--micro-batch", "2", "--batches", "2"};

using vorlen::testing::cat;

// The path of a system tool (the commands below are started without a PATH search).
std::string tool(const std::string& name) {
  for (const char* d : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
    if (::access((d + name).c_str(), X_OK) == 0) return d + name;
  return name;
}

double eval_loss(const std::string& out) {
  static const std::regex re(R"((^|\n)loss (\S+) perplexity \S+ tokens [0-9]+\n)");
  std::smatch m;
  if (!std::regex_search(out, m, re)) {
    ADD_FAILURE() << "no 'loss L perplexity P tokens T' line in:\n" << out;
    return NAN;
  }
  return std::stod(m[2]);
}

// Every file below `dir`, by path relative to it.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorlen_cache_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "corpus.txt") << std::string(20000, 'a') + "the cat sat on the mat and then ran away. ";
    fs::create_directories(dir_ / "models");
    std::string out;
    ASSERT_EQ(vorlen::testing::run_vorlen({"init", "--preset", "tiny", "--out", model()}, &out), 0) << out;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string model() const { return (dir_ / "models" / "m").string(); }
  std::string corpus() const { return (dir_ / "corpus.txt").string(); }

  fs::path dir_;
};

// ---------------------------------------------------------------------------------------

TEST_F(Cache, ReadOnlyModelAtOneByOneAndTp2Pp2) {
  // The models directory bind-mounted read-only at ro/, in a mount namespace of its own; the
  // command runs there, with the user's cache in xdg/.
  const fs::path ro = dir_ / "ro", xdg = dir_ / "xdg";
  fs::create_directories(ro);
  const std::string script = "mount --bind \"$1\" \"$2\" && mount -o remount,bind,ro \"$2\" && shift 2 && exec \"$@\"";
  auto in_ro = [&](const Args& command) {
    Args a = {tool("unshare"), "--mount", "--propagation",
              "private",       "/bin/sh", "-c",
              script,          "sh",      (dir_ / "models").string(),
              ro.string()};
    return cat(a, command);
  };
  std::string out;
  const int probe = vorlen::testing::run_command(in_ro({tool("touch"), (ro / "m" / "probe").string()}), &out, 30,
                                                 {"VORLEN_LAUNCHED="});
  if (probe == 0 || out.find("Read-only file system") == std::string::npos)
    GTEST_SKIP() << "no read-only bind mount in a mount namespace here (status " << probe << "): " << out;
  const std::vector<std::string> env = {"VORLEN_LAUNCHED=", "XDG_CACHE_HOME=" + xdg.string()};
  const std::string ro_model = (ro / "m").string();
  const auto model_files = files_below(model());

  // 1 x 1: the checkpoint read as it is; nothing is written anywhere.
  ASSERT_EQ(vorlen::testing::run_command(
                in_ro(cat({vorlen_bin(), "eval", "--model", ro_model, "--data", corpus()}, kEval)), &out, 300, env),
            0)
      << out;
  const double one = eval_loss(out);
  EXPECT_EQ(out.find("cache"), std::string::npos) << out;
  for (const auto& f : files_below(xdg))  // only the matrix-product record of this machine
    EXPECT_TRUE(f == "vorlen" || f.rfind("vorlen/matmul-", 0) == 0) << f;
  EXPECT_EQ(files_below(model()), model_files);
  EXPECT_FALSE(fs::exists(dir_ / "models" / "m-parallel"));

  // tp 2 x pp 2: converted into the user's cache, which the message names; the second run
  // loads it without converting again.
  const Args tp2pp2 = cat({"--nproc", "4", "--tp", "2", "--pp", "2"}, kEval);
  ASSERT_EQ(vorlen::testing::run_command(
                in_ro(cat({vorlen_bin(), "eval", "--model", ro_model, "--data", corpus()}, tp2pp2)), &out, 300, env),
            0)
      << out;
  const double four = eval_loss(out);
  const std::regex named("cache: " + ro_model +
                         "-parallel cannot be written \\([^)]*Read-only file system\\); using (" + xdg.string() +
                         "/vorlen/m-[0-9a-f]{16}) instead");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, named)) << out;
  const std::string user_cache = m[1];
  EXPECT_NE(out.find("cached model in " + user_cache), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(user_cache + "/tensor-02-of-02-pipeline-02-of-02.safetensors")) << out;
  EXPECT_EQ(files_below(model()), model_files);
  ASSERT_EQ(vorlen::testing::run_command(
                in_ro(cat({vorlen_bin(), "eval", "--model", ro_model, "--data", corpus()}, tp2pp2)), &out, 300, env),
            0)
      << out;
  EXPECT_EQ(out.find("cached model in"), std::string::npos) << out;
  EXPECT_EQ(eval_loss(out), four);
  // The same losses as a writable copy at each layout (its own cache), and the layouts agree.
  const std::string copy = (dir_ / "copy").string();
  fs::copy(model(), copy, fs::copy_options::recursive);
  ASSERT_EQ(vorlen::testing::run_vorlen(cat({"eval", "--model", copy, "--data", corpus()}, tp2pp2), &out), 0) << out;
  EXPECT_EQ(eval_loss(out), four);
  EXPECT_NEAR(one, four, 1e-5);
  std::printf("[ figures  ] read-only model: loss %.6f at 1 x 1 (nothing written), %.6f at tp 2 x pp 2 (cache %s)\n",
              one, four, user_cache.c_str());
}

// Two jobs at different layouts (tp 2 x pp 1 and tp 2 x pp 2) start together on a cold
// cache, 20 times: both succeed every time and the cache ends holding both layouts.
TEST_F(Cache, TwoJobsAtDifferentLayoutsOnAColdCache) {
  const std::string cache = model() + "-parallel";
  std::string out;
  ASSERT_EQ(vorlen::testing::run_vorlen(cat({"eval", "--model", model(), "--data", corpus(), "--nproc", "4", "--tp",
                                             "2", "--pp", "2", "--cache-dir", (dir_ / "ref").string()},
                                            kEval),
                                        &out),
            0)
      << out;
  const double expected = eval_loss(out);
  const Args layouts[2] = {{"--nproc", "2", "--tp", "2"}, {"--nproc", "4", "--tp", "2", "--pp", "2"}};
  int failures = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::error_code ec;
    fs::remove_all(cache, ec);
    std::string outs[2];
    int status[2] = {-1, -1};
    std::vector<std::thread> jobs;
    for (int j = 0; j < 2; ++j)
      jobs.emplace_back([&, j] {
        status[j] = vorlen::testing::run_vorlen(
            cat(cat({"eval", "--model", model(), "--data", corpus()}, layouts[j]), kEval), &outs[j]);
      });
    for (auto& t : jobs) t.join();
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(status[j], 0) << outs[j];
      failures += status[j] != 0;
    }
    if (status[1] == 0) EXPECT_EQ(eval_loss(outs[1]), expected);
    // Both layouts are recorded and present.
    for (const char* f :
         {"tensor-02-of-02-pipeline-01-of-01.safetensors", "tensor-02-of-02-pipeline-02-of-02.safetensors"})
      EXPECT_TRUE(fs::exists(cache + "/" + f)) << f;
    if (failures > 0) break;
  }
  std::printf("[ figures  ] two jobs on a cold cache: %d failures in 20 rounds\n", failures);
}

}  // namespace
