// vorlen bench train, end to end on the tiny preset: it runs, and the work it counts is the
// model's: N is the parameters of the matrix products of a real checkpoint of that preset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command_args.h"
#include "tests/support/multirank.h"
#include "vorlen/io/safetensors.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

int vorlen(const Args& args, std::string* out) { return vorlen::testing::run_vorlen(args, out, 300); }

using vorlen::testing::cat;

double number_after(const std::string& text, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(key + "=([0-9.]+)"))) {
    ADD_FAILURE() << "no " << key << "= in:\n" << text;
    return -1;
  }
  return std::stod(m[1]);
}

TEST(BenchTrain, CountsTheWorkOfTheMatrixProducts) {
  // The oracle: every 2-D weight of a freshly written tiny checkpoint except the input
  // embedding, a lookup (norm weights are 1-D).
  char tmpl[] = "/tmp/vorlen_bench_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::string out;
  ASSERT_EQ(vorlen({"init", "--preset", "tiny", "--out", (dir / "T").string()}, &out), 0) << out;
  vorlen::io::SafetensorsFile weights((dir / "T" / "model.safetensors").string());
  int64_t n = 0, layers = 0;
  for (const auto& name : weights.keys()) {
    const auto& shape = weights.info(name).shape;
    if (shape.size() == 2 && name != "model.embed_tokens.weight") n += shape[0] * shape[1];
    if (name.find(".input_layernorm.") != std::string::npos) ++layers;
  }
  const int64_t hidden = weights.info("model.norm.weight").shape[0], seq = 32;
  fs::remove_all(dir);

  ASSERT_EQ(vorlen({"bench", "train", "--preset", "tiny", "--steps", "1", "--warmup-steps", "0", "--grad-accum", "1",
                    "--seq-len", std::to_string(seq), "--micro-batch", "1"},
                   &out),
            0)
      << out;
  EXPECT_NE(out.find("model preset=tiny N=" + std::to_string(n) + " "), std::string::npos) << "N " << n << ":\n" << out;
  // 6 N + 6 L H S (the causal attention products), in MFLOP per token.
  const double per_token = (6.0 * n + 6.0 * layers * hidden * seq) / 1e6;
  EXPECT_NEAR(number_after(out, "mflop_per_token"), per_token, 0.051) << out;
  // The figures are reported with what they were measured against (values not asserted:
  // timings belong to benchmarks).
  EXPECT_GT(number_after(out, "core_gflops"), 0) << out;
  EXPECT_GT(number_after(out, "peak_gflops"), 0) << out;
  for (const char* key : {"tokens_per_s", "step_s", "model_gflops", "mfu", "model_gemm_gflops", "gemm_fraction"})
    EXPECT_GE(number_after(out, key), 0) << key;
  // The path each of the step's products takes is named.
  EXPECT_TRUE(
      std::regex_search(out, std::regex("paths precision=fp32 qkv.forward=(onednn|blas) .*head.dw=(onednn|blas)")))
      << out;
}

// The step and its parts are one step's, the median one: the parts add up to the step, each
// is a share of it, and the time in matrix products is a fraction of it.
TEST(BenchTrain, ThePartsAndTheGemmFractionAreTheMedianSteps) {
  std::string out;
  ASSERT_EQ(vorlen({"bench", "train", "--preset", "tiny", "--steps", "3", "--warmup-steps", "1", "--grad-accum", "2",
                    "--seq-len", "32", "--micro-batch", "2"},
                   &out),
            0)
      << out;
  const double step = number_after(out, "step_s");
  double parts = 0, shares = 0;
  for (const char* part : {"forward", "backward", "optimizer", "communication", "other"}) {
    const std::string key = std::string("part precision=fp32 ") + part;
    const double s = number_after(out, key + " s_per_step"), share = number_after(out, key + " .*share");
    EXPECT_GE(s, 0) << part << "\n" << out;  // "other" below zero: parts overlapping or outside the step
    parts += s, shares += share;
  }
  // Rounding only: the step to 1 ms, each part to 0.1 ms, each share to 0.001.
  EXPECT_NEAR(parts, step, 0.0005 + 5 * 0.00005) << out;
  EXPECT_NEAR(shares, 1.0, 5 * 0.0005 + (step > 0 ? 0.0005 / step : 1)) << out;
  const double fraction = number_after(out, "gemm_fraction");
  EXPECT_GT(fraction, 0) << out;
  EXPECT_LE(fraction, 1) << out;
  EXPECT_GT(number_after(out, "step_gemm_gflops"), 0) << out;
}

// The memory line: every rank's peak resident size, and the AdamW moments it holds: all of
// them (8 bytes per float32 weight element of the checkpoint) on each replica, or with
// --zero 1 a half on each of two.
TEST(BenchTrain, ReportsEachRanksMemoryAndTheShardedMoments) {
  char tmpl[] = "/tmp/vorlen_bench_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::string out;
  ASSERT_EQ(vorlen({"init", "--preset", "tiny", "--out", (dir / "T").string()}, &out), 0) << out;
  vorlen::io::SafetensorsFile weights((dir / "T" / "model.safetensors").string());
  int64_t n = 0;
  for (const auto& name : weights.keys()) {
    int64_t e = 1;
    for (auto d : weights.info(name).shape) e *= d;
    n += e;
  }
  fs::remove_all(dir);
  const double moments_mb = 8.0 * static_cast<double>(n) / 1e6;
  for (const char* zero : {"0", "1"}) {
    SCOPED_TRACE(std::string("--zero ") + zero);
    ASSERT_EQ(vorlen({"bench", "train", "--nproc", "2", "--preset", "tiny", "--steps", "1", "--warmup-steps", "0",
                      "--grad-accum", "1", "--seq-len", "16", "--micro-batch", "1", "--zero", zero},
                     &out),
              0)
        << out;
    const double m0 = number_after(out, "rank0_moments_mb"), m1 = number_after(out, "rank1_moments_mb");
    if (std::string(zero) == "0") {
      EXPECT_NEAR(m0, moments_mb, 0.06) << out;
      EXPECT_NEAR(m1, moments_mb, 0.06) << out;
    } else {
      EXPECT_NEAR(m0 + m1, moments_mb, 0.11) << out;
      EXPECT_NEAR(m0, moments_mb / 2, 0.06) << out;
    }
    EXPECT_GT(number_after(out, "rank0_peak_rss_mb"), m0) << out;
    EXPECT_GT(number_after(out, "rank1_peak_rss_mb"), m1) << out;
  }
}

// With --lora-rank only the adapters train: the moments are theirs (r x (out + in) elements per
// projection weight of the checkpoint, two float32 moments each), and the work counts no
// weight gradients of the base: 4 N + 6 N_lora + 6 L H S.
TEST(BenchTrain, LoraTrainsTheAdaptersOnly) {
  char tmpl[] = "/tmp/vorlen_bench_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::string out;
  ASSERT_EQ(vorlen({"init", "--preset", "tiny", "--out", (dir / "T").string()}, &out), 0) << out;
  vorlen::io::SafetensorsFile weights((dir / "T" / "model.safetensors").string());
  const int64_t r = 4, seq = 32;
  int64_t n = 0, n_lora = 0, layers = 0;
  for (const auto& name : weights.keys()) {
    const auto& shape = weights.info(name).shape;
    if (shape.size() == 2 && name != "model.embed_tokens.weight") n += shape[0] * shape[1];
    if (shape.size() == 2 && name.find("_proj.weight") != std::string::npos) n_lora += r * (shape[0] + shape[1]);
    if (name.find(".input_layernorm.") != std::string::npos) ++layers;
  }
  const int64_t hidden = weights.info("model.norm.weight").shape[0];
  fs::remove_all(dir);
  ASSERT_EQ(vorlen({"bench", "train", "--preset", "tiny", "--steps", "1", "--warmup-steps", "0", "--grad-accum", "1",
                    "--seq-len", std::to_string(seq), "--micro-batch", "1", "--lora-rank", std::to_string(r)},
                   &out),
            0)
      << out;
  EXPECT_NE(out.find("lora r=4 on every projection: " + std::to_string(n_lora) + " adapter parameters"),
            std::string::npos)
      << out;
  EXPECT_NEAR(number_after(out, "rank0_moments_mb"), 8.0 * static_cast<double>(n_lora) / 1e6, 0.006) << out;
  EXPECT_NEAR(number_after(out, "mflop_per_token"), (4.0 * n + 6.0 * n_lora + 6.0 * layers * hidden * seq) / 1e6, 0.051)
      << out;
  EXPECT_GT(number_after(out, "rank0_peak_tensor_mb"), 0) << out;

  // --compare-full trains the whole model too, a step of each in turn: the adapter run holds
  // less (no base gradients or moments), and the ratio is that of the two figures printed.
  const Args compare = {"bench",          "train", "--preset",     "tiny", "--steps",   "1",
                        "--warmup-steps", "0",     "--grad-accum", "1",    "--seq-len", std::to_string(seq),
                        "--micro-batch",  "1",     "--lora-rank",  "4"};
  ASSERT_EQ(vorlen(cat(compare, {"--compare-full"}), &out), 0) << out;
  EXPECT_GT(number_after(out, "train precision=fp32 tokens_per_s"), 0) << out;
  EXPECT_GT(number_after(out, "compare fp32-lora4/fp32 tokens_per_s"), 0) << out;
  const double full_mb = number_after(out, "compare memory rank0 fp32_peak_tensor_mb");
  const double lora_mb = number_after(out, "fp32-lora4_peak_tensor_mb");
  EXPECT_LT(lora_mb, full_mb) << out;
  EXPECT_NEAR(number_after(out, "ratio"), lora_mb / full_mb, 1e-2) << out;  // of figures to 3 digits
  EXPECT_EQ(vorlen({"bench", "train", "--preset", "tiny", "--compare-full"}, &out), 2) << out;
  EXPECT_NE(out.find("--compare-full compares with --lora-rank R"), std::string::npos) << out;
  EXPECT_EQ(vorlen(cat(compare, {"--compare-full", "--compare-precision"}), &out), 2) << out;
}

// Both precisions (and both weight casts of bf16) timed in one run, a step of each in turn,
// with their ratios; bench gemm in both dtypes likewise.
TEST(BenchTrain, ComparesPrecisionsInOneRun) {
  std::string out;
  ASSERT_EQ(vorlen({"bench", "train", "--preset", "tiny", "--steps", "1", "--warmup-steps", "0", "--grad-accum", "1",
                    "--seq-len", "32", "--micro-batch", "1", "--compare-precision", "--weight-cast", "both"},
                   &out),
            0)
      << out;
  for (const char* p : {"fp32", "bf16"}) {
    EXPECT_GT(number_after(out, std::string("train precision=") + p + " tokens_per_s"), 0) << out;
    EXPECT_GE(number_after(out, std::string("part precision=") + p + " forward s_per_step"), 0) << out;
  }
  EXPECT_GT(number_after(out, "train precision=bf16-per-use tokens_per_s"), 0) << out;
  EXPECT_GT(number_after(out, "compare bf16/fp32 tokens_per_s"), 0) << out;
  EXPECT_GT(number_after(out, "compare bf16-per-use/fp32 tokens_per_s"), 0) << out;
  EXPECT_EQ(vorlen({"bench", "train", "--compare-precision", "--dtype", "bfloat16"}, &out), 2) << out;
  EXPECT_NE(out.find("--compare-precision trains float32 parameters"), std::string::npos) << out;

  // Every form's rate and ratio is positive and carries three significant digits, however
  // slow a form is at this size.
  ASSERT_EQ(vorlen({"bench", "gemm", "--dtype", "both", "--size", "64", "--runs", "1"}, &out), 0) << out;
  std::vector<std::string> keys = {"gemm fp32 n=64 threads=[0-9]+ gflops",
                                   "gemm bf16 n=64 threads=[0-9]+ gflops",
                                   "gemm bf16-widened n=64 threads=[0-9]+ gflops",
                                   "gemm bf16/fp32",
                                   "bf16-widened/fp32",
                                   "fp32_peak_gflops",
                                   "bf16_peak_gflops"};
  // Every path the CPU offers, as the report lists them: its own rate and its share of the peak.
  std::smatch paths;
  ASSERT_TRUE(std::regex_search(out, paths, std::regex("paths fp32=([a-z,]+) bf16=([a-z,]+)"))) << out;
  for (int d = 1; d <= 2; ++d) {
    std::stringstream list(paths[d].str());
    for (std::string p; std::getline(list, p, ',');)
      keys.push_back(std::string(d == 1 ? "gemm fp32/" : "gemm bf16/") + p + " n=64 threads=[0-9]+ gflops");
  }
  EXPECT_GE(keys.size(), 10u) << "fp32 has oneDNN and OpenBLAS, bf16 at least the widened path:\n" << out;
  for (const std::string& key : keys) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(key + "=0*\\.?0*([1-9][0-9]*\\.?[0-9]*)"))) << key << "\n" << out;
    std::string digits = m[1];
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    EXPECT_GE(digits.size(), 3u) << key << "\n" << out;
  }
}

}  // namespace
