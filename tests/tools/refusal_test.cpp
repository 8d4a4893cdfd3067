// Broken and hostile inputs, run as commands: each ends in one line naming the file and the
// field (or the operation), exit status 1 or 2, no LibTorch backtrace, no out-of-memory kill,
// nothing written. The tables are the record of what each input gets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command_args.h"
#include "tests/support/multirank.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;

using vorlen::testing::write_text;

using vorlen::testing::read_text;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Lines of a backtrace, also behind a launcher's "[rank R] " prefix.
int backtrace_lines(const std::string& out) {
  int n = 0;
  for (const auto& line : lines_of(out))
    if (line.find("frame #") != std::string::npos || line.find("Exception raised from") != std::string::npos) ++n;
  return n;
}

std::string subst(std::string s, const std::string& key, const std::string& value) {
  for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  return s;
}

// A command runs with one OpenMP and OpenBLAS thread (OpenBLAS retries its start-up buffers
// for ever under a tight address-space limit, one per thread) and, with `address_space_kb`,
// under that limit (ulimit -v).
int run(const Args& args, std::string* out, const std::vector<std::string>& env = {}, long address_space_kb = 0) {
  std::vector<std::string> e = {"OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1"};
  e.insert(e.end(), env.begin(), env.end());
  if (address_space_kb == 0) return vorlen::testing::run_vorlen(args, out, 180, e);
  Args argv = {"/bin/sh", "-c", "ulimit -v " + std::to_string(address_space_kb) + " && exec \"$0\" \"$@\"",
               vorlen::testing::vorlen_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return vorlen::testing::run_command(argv, out, 180, e);
}

class Refusals : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vorlen_refusals_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string text;
    for (int i = 0; text.size() < 20000; ++i) text += "the cat sat on the mat " + std::to_string(i) + "\n";
    write_text(dir_ / "corpus.txt", text);
    std::string out;
    ASSERT_EQ(run({"init", "--preset", "tiny", "--out", (dir_ / "T").string()}, &out), 0) << out;
    ASSERT_EQ(run({"train", "--model", (dir_ / "T").string(), "--data", (dir_ / "corpus.txt").string(), "--seq-len",
                   "32", "--steps", "1", "--save", (dir_ / "run").string()},
                  &out),
              0)
        << out;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A copy of the tiny model whose config.json has `fields` over the tiny one.
  static std::string model_with(const std::string& name, const json& fields) {
    const fs::path d = dir_ / name;
    fs::create_directories(d);
    json config = json::parse(read_text(dir_ / "T" / "config.json"));
    for (const auto& [k, v] : fields.items()) config[k] = v;
    write_text(d / "config.json", config.dump());
    fs::copy_file(dir_ / "T" / "model.safetensors", d / "model.safetensors", fs::copy_options::overwrite_existing);
    return d.string();
  }
  static fs::path dir_;
};

fs::path Refusals::dir_;

struct Refusal {
  std::string name;
  json fields;                        // config.json over the tiny model's ({dir}/m/config.json), or null
  Args args;                          // {m}: that model directory, {dir}: the suite's directory
  std::vector<std::string> expected;  // substrings of the output, {m} and {dir} substituted
};

// Every refusal of config.json names the file and the field, before any work: no cache
// directory, no output, no backtrace, no out-of-memory kill.
TEST_F(Refusals, ConfigJsonFieldsAreCheckedBeforeAnything) {
  const std::string data = (dir_ / "corpus.txt").string();
  const Args train = {"train", "--model", "{m}", "--data", data,     "--seq-len",
                      "32",    "--steps", "1",   "--save", "{dir}/S"};
  const Args eval = {"eval", "--model", "{m}", "--data", data, "--seq-len", "32", "--logits", "{dir}/l.npy"};
  const Args generate = {"generate", "--model", "{m}", "--prompt-ids", "1,2,3", "--max-new-tokens", "2"};
  const Args init = {"init", "--config", "{m}/config.json", "--out", "{dir}/O"};
  const Args merge = {"merge", "--in", "{m}", "--out", "{dir}/O"};
  auto with = [](Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Refusal> cases = {
      // The inputs that once ended in an out-of-memory kill, a backtrace or a message without the file.
      {"layers 2^31, train",
       {{"num_hidden_layers", 2147483648LL}},
       train,
       {"{m}/config.json: num_hidden_layers 2147483648 is above the ceiling of 1048576"}},
      {"layers 2^31, eval",
       {{"num_hidden_layers", 2147483648LL}},
       eval,
       {"{m}/config.json: num_hidden_layers 2147483648 is above the ceiling"}},
      {"layers 2^62",
       {{"num_hidden_layers", int64_t(1) << 62}},
       eval,
       {"{m}/config.json: num_hidden_layers 4611686018427387904 is above the ceiling"}},
      {"positions 2^40",
       {{"max_position_embeddings", int64_t(1) << 40}},
       eval,
       {"{m}/config.json: max_position_embeddings 1099511627776 is above the ceiling of 16777216"}},
      {"hidden size 1e9, init",
       {{"hidden_size", 1000000000}},
       init,
       {"{m}/config.json: hidden_size 1000000000 is above the ceiling of 262144"}},
      {"negative rms_norm_eps",
       {{"rms_norm_eps", -1}},
       train,
       {"{m}/config.json: rms_norm_eps must be a finite number of at least 0, got -1"}},
      {"negative positions",
       {{"max_position_embeddings", -1}},
       eval,
       {"{m}/config.json: max_position_embeddings must be at least 1, got -1"}},
      // More of the same kind.
      {"layers past uint64",
       {{"num_hidden_layers", json::parse("18446744073709551615")}},
       train,
       {"{m}/config.json: num_hidden_layers 18446744073709551615 is above the ceiling"}},
      {"layers 1e30", {{"num_hidden_layers", 1e30}}, eval, {"{m}/config.json: num_hidden_layers must be an integer"}},
      {"vocabulary 2^24 + 1",
       {{"vocab_size", (1 << 24) + 1}},
       generate,
       {"{m}/config.json: vocab_size 16777217 is above the ceiling of 16777216"}},
      {"intermediate size as text",
       {{"intermediate_size", "688"}},
       train,
       {"{m}/config.json: intermediate_size must be an integer, got \"688\""}},
      {"no heads, init",
       {{"num_attention_heads", 0}},
       init,
       {"{m}/config.json: num_attention_heads must be at least 1, got 0"}},
      {"fractional kv heads",
       {{"num_key_value_heads", 1.5}},
       train,
       {"{m}/config.json: num_key_value_heads must be an integer, got 1.5"}},
      {"head width past its ceiling",
       {{"head_dim", 16386}},
       eval,
       {"{m}/config.json: head_dim 16386 is above the ceiling of 16384"}},
      {"zero rope_theta",
       {{"rope_theta", 0}},
       generate,
       {"{m}/config.json: rope_theta must be a finite number above 0, got 0"}},
      {"negative initializer_range, init",
       {{"initializer_range", -0.02}},
       init,
       {"{m}/config.json: initializer_range must be a finite number of at least 0, got -0.02"}},
      {"attention_bias as text",
       {{"attention_bias", "yes"}},
       eval,
       {"{m}/config.json: attention_bias must be true or false, got \"yes\""}},
      {"every size at its ceiling, init",
       {{"num_hidden_layers", 1 << 20},
        {"hidden_size", 1 << 18},
        {"num_attention_heads", 1 << 11},
        {"num_key_value_heads", 1 << 11},
        {"intermediate_size", 1 << 21}},
       init,
       {"{m}/config.json: the model would have", "parameters", "more than the ceiling of 2^48"}},
      {"a product past int64, init",
       {{"num_hidden_layers", 1 << 20},
        {"hidden_size", 1 << 18},
        {"num_attention_heads", 1 << 14},
        {"num_key_value_heads", 1 << 14},
        {"head_dim", 1 << 14}},
       init,
       {"{m}/config.json: the model would have more than 2^63 parameters"}},
      {"a model this machine cannot hold, init",
       {{"hidden_size", 1 << 17}, {"vocab_size", 1 << 24}},
       init,
       {"not enough memory: init from {m}/config.json holds the whole model (", "but the machine has"}},
      {"layers 2^31, merge",
       {{"num_hidden_layers", 2147483648LL}},
       merge,
       {"{m}/config.json: num_hidden_layers 2147483648 is above the ceiling"}},
      {"tp that does not divide the heads",
       json::object(),
       with(train, {"--nproc", "3", "--tp", "3"}),
       {"{m}/config.json: num_attention_heads (8) is not divisible by 3 (the tensor-parallel size --tp)"}},
      {"more stages than units",
       json::object(),
       with(eval, {"--nproc", "2", "--pp", "2", "--virtual-stages", "6"}),
       {"the model has 10 pipeline units, fewer than the 12 model stages",
        "{m}/config.json gives num_hidden_layers 4"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Refusal& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string m = model_with("m" + std::to_string(i), c.fields);
    Args args;
    for (const auto& a : c.args) args.push_back(subst(subst(a, "{m}", m), "{dir}", dir_.string()));
    std::string out;
    const int status = run(args, &out);
    EXPECT_TRUE(status == 1 || status == 2) << "status " << status << ":\n" << out;
    for (const auto& e : c.expected) {
      const std::string want = subst(subst(e, "{m}", m), "{dir}", dir_.string());
      EXPECT_NE(out.find(want), std::string::npos) << "no '" << want << "' in:\n" << out;
    }
    EXPECT_EQ(backtrace_lines(out), 0) << out;
    EXPECT_FALSE(fs::exists(m + "-parallel")) << "a cache was written";
    for (const char* written : {"S", "O", "l.npy"}) EXPECT_FALSE(fs::exists(dir_ / written)) << written;
    std::error_code ec;
    for (const char* written : {"S", "O", "l.npy"}) fs::remove_all(dir_ / written, ec);
  }
}

// LibTorch errors reach the user as one line naming the operation (and the file where the
// operation has one): from a command of one process, and from a rank of several, whose
// launcher names it.
TEST_F(Refusals, LibTorchErrorsAreOneLineWithoutABacktrace) {
  // A shard whose embedding claims 4 GiB (a sparse file: nothing on disk), joined under an
  // address-space limit of 1.5 GB, and an init that draws a 4 GiB embedding under the same.
  const fs::path big = dir_ / "bigshard";
  fs::create_directories(big);
  fs::copy_file(dir_ / "T" / "config.json", big / "config.json");
  {
    const int64_t rows = 1 << 20, cols = 1024, bytes = rows * cols * 4;
    std::string header =
        json{{"model.embed_tokens.weight", {{"dtype", "F32"}, {"shape", {rows, cols}}, {"data_offsets", {0, bytes}}}}}
            .dump();
    header.append((8 - header.size() % 8) % 8, ' ');
    std::string prefix(8, '\0');
    for (int b = 0; b < 8; ++b) prefix[b] = static_cast<char>((header.size() >> (8 * b)) & 0xFF);
    const fs::path shard = big / "tensor-01-of-01-pipeline-01-of-01.safetensors";
    write_text(shard, prefix + header);
    fs::resize_file(shard, 8 + header.size() + bytes);
  }
  write_text(dir_ / "wide.json", json{{"hidden_size", 1024},
                                      {"intermediate_size", 64},
                                      {"num_hidden_layers", 1},
                                      {"num_attention_heads", 4},
                                      {"vocab_size", 1 << 20}}
                                     .dump());
  const std::string T = (dir_ / "T").string(), data = (dir_ / "corpus.txt").string();
  const Args shape = {"--seq-len", "32", "--steps", "1"};
  struct Case {
    std::string name;
    Args args;
    std::vector<std::string> env;
    long address_space_kb;
    std::vector<std::string> expected;
  };
  const std::string hook0 = "VORLEN_FAULT_HOOK=torch-error:0", hook1 = "VORLEN_FAULT_HOOK=torch-error:1";
  const std::vector<Case> cases = {
      {"init, allocation",
       {"init", "--config", (dir_ / "wide.json").string(), "--out", (dir_ / "O").string()},
       {},
       1500000,
       {"vorlen init: error: initialising the weights of " + (dir_ / "wide.json").string() +
        ": DefaultCPUAllocator: can't allocate memory: you tried to allocate 4294967296 bytes"}},
      {"merge, allocation",
       {"merge", "--in", big.string(), "--out", (dir_ / "O").string()},
       {},
       1500000,
       {"vorlen merge: error: joining the per-rank files of " + big.string() +
        ": DefaultCPUAllocator: can't allocate memory"}},
      {"train",
       {"train", "--model", T, "--data", data, "--seq-len", "32", "--steps", "1"},
       {hook0},
       0,
       {"vorlen train: error: LibTorch: fault hook: a LibTorch error on rank 0"}},
      {"eval, rank 1 of 2",
       {"eval", "--model", T, "--data", data, "--seq-len", "32", "--nproc", "2", "--batches", "2"},
       {hook1},
       0,
       {"[rank 1] vorlen eval (rank 1): error: LibTorch: fault hook: a LibTorch error on rank 1",
        "vorlen: rank 1 failed first: exited with status 1"}},
      {"generate",
       {"generate", "--model", T, "--prompt-ids", "1,2", "--max-new-tokens", "1"},
       {hook0},
       0,
       {"vorlen generate: error: LibTorch: fault hook"}},
      {"bench train, 2 stages",
       {"bench", "train", "--preset", "tiny", "--steps", "1", "--warmup-steps", "0", "--nproc", "2", "--pp", "2"},
       {hook1},
       0,
       {"vorlen bench train (rank 1): error: LibTorch: fault hook"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const int status = run(c.args, &out, c.env, c.address_space_kb);
    EXPECT_EQ(status, 1) << out;
    for (const auto& e : c.expected) EXPECT_NE(out.find(e), std::string::npos) << "no '" << e << "' in:\n" << out;
    EXPECT_EQ(backtrace_lines(out), 0) << out;
    EXPECT_FALSE(fs::exists(dir_ / "O"));
  }
}

// Every command, given a failing input, prints no backtrace and fails with 1 or 2.
TEST_F(Refusals, EveryCommandFailsWithoutABacktrace) {
  const std::string absent = (dir_ / "absent").string(), T = (dir_ / "T").string();
  const std::vector<Args> commands = {
      {"init", "--config", absent + ".json", "--out", (dir_ / "O").string()},
      {"train", "--model", T, "--data", absent},
      {"eval", "--model", absent, "--data", absent},
      {"generate", "--model", T, "--prompt-ids", "1,99999"},
      {"merge", "--in", T, "--out", (dir_ / "O").string()},
      {"tokenize", "--tokenizer", absent, "--out", (dir_ / "t.npy").string(), absent},
      {"plot", absent},
      {"bench", "train", "--preset", "huge"},
      {"bench", "generate", "--preset", "tiny", "--prompt-len", "100000000"},
      {"bench", "gemm", "--size", "0"},
      {"bench", "attention", "--seq", "0"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    std::string out;
    const int status = run(args, &out);
    EXPECT_TRUE(status == 1 || status == 2) << "status " << status << ":\n" << out;
    EXPECT_EQ(backtrace_lines(out), 0) << out;
    EXPECT_FALSE(lines_of(out).empty());
  }
}

// merge takes a training checkpoint's step directory only with a manifest that lists and
// matches every file it reads; a directory save_pretrained wrote is checked file by file; the
// line it prints says which it merged.
TEST_F(Refusals, MergeTakesOnlyCompleteCheckpoints) {
  const fs::path run_dir = dir_ / "run", step = run_dir / "step-00000001";
  ASSERT_TRUE(fs::exists(step / "manifest.json"));
  // A save never committed: the step's files under the temporary name, no manifest.
  const fs::path cut = dir_ / "cut" / "step-00000002.tmp.4242.0123456789ab";
  fs::create_directories(cut.parent_path());
  fs::copy(step, cut);
  fs::remove(cut / "manifest.json");
  // The same under a final name, and a step whose manifest does not list config.json.
  const fs::path unlisted = dir_ / "unlisted" / "step-00000001";
  fs::create_directories(unlisted.parent_path());
  fs::copy(step, unlisted);
  {
    json m = json::parse(read_text(unlisted / "manifest.json"));
    json kept = json::array();
    for (const auto& f : m["files"])
      if (f["name"] != "config.json") kept.push_back(f);
    m["files"] = kept;
    write_text(unlisted / "manifest.json", m.dump());
  }
  const fs::path nomanifest = dir_ / "nomanifest" / "step-00000001";
  fs::create_directories(nomanifest.parent_path());
  fs::copy(step, nomanifest);
  fs::remove(nomanifest / "manifest.json");
  // A run directory whose only save was cut short: no `latest`.
  const fs::path unfinished = dir_ / "unfinished";
  fs::create_directories(unfinished);
  fs::copy(cut, unfinished / cut.filename());
  // What save_pretrained writes: config.json and the per-rank files, no manifest.
  const fs::path plain = dir_ / "plain";
  fs::create_directories(plain);
  fs::copy_file(step / "config.json", plain / "config.json");
  fs::copy_file(step / "tensor-01-of-01-pipeline-01-of-01.safetensors",
                plain / "tensor-01-of-01-pipeline-01-of-01.safetensors");
  const fs::path truncated = dir_ / "truncated";
  fs::copy(plain, truncated);
  fs::resize_file(truncated / "tensor-01-of-01-pipeline-01-of-01.safetensors",
                  fs::file_size(plain / "tensor-01-of-01-pipeline-01-of-01.safetensors") - 4);

  struct Case {
    fs::path in;
    int status;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {cut, 1, "is a training checkpoint without manifest.json: the save never completed (it was cut short)"},
      {nomanifest, 1, "is a training checkpoint without manifest.json: the save never completed;"},
      {unlisted, 1, ": config.json is not listed in its manifest.json"},
      {unfinished, 1, "holds step directories but no latest file: no save of that run completed"},
      {truncated, 1, "tensor-01-of-01-pipeline-01-of-01.safetensors"},
      {run_dir, 0, ", a training checkpoint at step 1 (every file checked against its manifest), into "},
      {step, 0, ", a training checkpoint at step 1 (every file checked against its manifest), into "},
      {plain, 0, ", a directory save_pretrained wrote (no manifest: every per-rank file checked as it is read)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.string());
    std::string out;
    const fs::path merged = dir_ / "merged";
    EXPECT_EQ(run({"merge", "--in", c.in.string(), "--out", merged.string()}, &out), c.status) << out;
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    EXPECT_EQ(backtrace_lines(out), 0) << out;
    EXPECT_EQ(fs::exists(merged / "model.safetensors"), c.status == 0) << out;
    std::error_code ec;
    fs::remove_all(merged, ec);
  }
}

// A sequence longer than the positions the model was trained on works (as Hugging Face's model
// does, by extrapolating the rotary angles) but is said once, naming both numbers and the file.
TEST_F(Refusals, SeqLenBeyondMaxPositionsIsAWarning) {
  const std::string m = model_with("short", {{"max_position_embeddings", 16}});
  const std::string data = (dir_ / "corpus.txt").string();
  const std::string warning =
      "warning: --seq-len 24 is beyond max_position_embeddings 16 of " + m + "/config.json: positions past 16";
  const std::vector<Args> commands = {
      {"train", "--model", m, "--data", data, "--seq-len", "24", "--steps", "1"},
      {"eval", "--model", m, "--data", data, "--seq-len", "24", "--nproc", "2", "--batches", "2"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    std::string out;
    EXPECT_EQ(run(args, &out), 0) << out;
    size_t count = 0;
    for (size_t at = out.find(warning); at != std::string::npos; at = out.find(warning, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << out;
  }
  std::string out;
  EXPECT_EQ(run({"train", "--model", m, "--data", data, "--seq-len", "16", "--steps", "1"}, &out), 0) << out;
  EXPECT_EQ(out.find("warning:"), std::string::npos) << out;
}

}  // namespace
