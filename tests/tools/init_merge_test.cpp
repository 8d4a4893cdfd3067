// vorlen init and vorlen merge, run as commands; checkpoints are read back with the
// safetensors reader and compared with shapes and values computed here.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/multirank.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/io/safetensors.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vorlen::io::TensorDict;
using vorlen::model::llama::model_file;

// Runs the command with args and collects what it prints in *out, which the tests search for
// expected message text. The returned value is compared with 0 for a run that succeeds and with 1
// or 2 for one that is refused.
int vorlen(const std::vector<std::string>& args, std::string* out) {
  return vorlen::testing::run_vorlen(args, out, 300);
}

// Returns the whole content as one string, so two files can be compared byte for byte. A file that
// cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Text that is not valid JSON, the empty string of an unreadable file included, makes json::parse
// throw, which ends the running test as a failure.
json read_json(const fs::path& p) { return json::parse(read_text(p)); }

// A checkpoint's tensors in file order: the single file, or the shards in the index's order.
TensorDict read_checkpoint(const fs::path& dir) {
  // The index file decides which layout is read, so a directory holding both an index and a single
  // file is read through the index.
  if (!fs::exists(dir / "model.safetensors.index.json"))
    return vorlen::io::load_file((dir / "model.safetensors").string());
  const json index = read_json(dir / "model.safetensors.index.json");
  // The set does two jobs: weight_map repeats a shard's file name for each tensor in it, and the
  // set keeps one copy; it also sorts the names, and since the shard numbers are zero-padded to
  // five digits, text order is shard order.
  std::set<std::string> files;
  for (const auto& [name, file] : index["weight_map"].items()) files.insert(file.get<std::string>());
  TensorDict out;
  for (const auto& file : files)
    for (const auto& item : vorlen::io::load_file((dir / file).string())) out.insert(item.key(), item.value());
  return out;
}

// Names in iteration order, not sorted, so comparing two results also compares the order of the
// tensors.
std::vector<std::string> keys_of(const TensorDict& d) {
  std::vector<std::string> k;
  for (const auto& item : d) k.push_back(item.key());
  return k;
}

// Exact comparison: same names in the same order, then dtype, shape and values with no tolerance.
void expect_same_tensors(const TensorDict& a, const TensorDict& b) {
  // This has to be the fatal form: the loop looks up a's keys in b, which is meaningful once both
  // hold the same names. It returns from this helper, and the calling test goes on with the
  // failure recorded.
  ASSERT_EQ(keys_of(a), keys_of(b));
  for (const auto& item : a) {
    const at::Tensor& other = b[item.key()];
    EXPECT_EQ(item.value().scalar_type(), other.scalar_type()) << item.key();
    EXPECT_TRUE(item.value().sizes().equals(other.sizes())) << item.key();
    EXPECT_TRUE(torch::equal(item.value(), other)) << item.key();
  }
}

// Hugging Face names and shapes of a Llama, in checkpoint order.
std::vector<std::pair<std::string, std::vector<int64_t>>> expected_layout(int64_t H, int64_t I, int64_t heads,
                                                                          int64_t kv, int64_t layers, int64_t V,
                                                                          bool bias) {
  // Width of one attention head. For the tiny preset 256 / 8 = 32, so with 4 key/value heads
  // k_proj and v_proj are [4 * 32, 256] = [128, 256], while q_proj stays [256, 256].
  const int64_t D = H / heads;
  std::vector<std::pair<std::string, std::vector<int64_t>>> out = {{"model.embed_tokens.weight", {V, H}}};
  for (int64_t i = 0; i < layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    out.push_back({p + "self_attn.q_proj.weight", {H, H}});
    // A bias comes directly after its weight. The position matters, because the tiny preset test
    // compares the key list of the file with this list in order. Biases exist for the four
    // attention projections alone, so a layer has 9 tensors without them and 13 with them.
    if (bias) out.push_back({p + "self_attn.q_proj.bias", {H}});
    out.push_back({p + "self_attn.k_proj.weight", {kv * D, H}});
    if (bias) out.push_back({p + "self_attn.k_proj.bias", {kv * D}});
    out.push_back({p + "self_attn.v_proj.weight", {kv * D, H}});
    if (bias) out.push_back({p + "self_attn.v_proj.bias", {kv * D}});
    out.push_back({p + "self_attn.o_proj.weight", {H, H}});
    if (bias) out.push_back({p + "self_attn.o_proj.bias", {H}});
    out.push_back({p + "mlp.gate_proj.weight", {I, H}});
    out.push_back({p + "mlp.up_proj.weight", {I, H}});
    out.push_back({p + "mlp.down_proj.weight", {H, I}});
    out.push_back({p + "input_layernorm.weight", {H}});
    out.push_back({p + "post_attention_layernorm.weight", {H}});
  }
  out.push_back({"model.norm.weight", {H}});
  out.push_back({"lm_head.weight", {V, H}});
  return out;
}

// Gives each test a fresh temporary directory, with helpers that resolve names inside it and run
// init into it. Tests can therefore reuse short names such as "x" or "saved" without seeing each
// other's files.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorlen_tools_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable array and not a string
    // literal. The finished name is copied into root_ afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // With the error_code overload a failed removal is ignored and does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string path(const std::string& name) const { return (root_ / name).string(); }
  // Runs init with --out first and the extra arguments after it, and expects success. The
  // assertion returns from this helper only, so after a failure the test body still continues.
  void init(const std::vector<std::string>& extra, const std::string& out_name) {
    std::vector<std::string> args = {"init", "--out", path(out_name)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string out;
    ASSERT_EQ(vorlen(args, &out), 0) << out;
  }
  fs::path root_;
};

using InitCommand = ToolsTest;

TEST_F(InitCommand, TinyPresetWritesACompleteCheckpoint) {
  init({"--preset", "tiny"}, "tiny");
  const json config = read_json(path("tiny/config.json"));
  // The fields that must be present with these values. Fields of the written config that are not
  // listed here are not checked.
  const json expected = {
      {"architectures", {"LlamaForCausalLM"}},
      {"model_type", "llama"},
      {"hidden_act", "silu"},
      {"rms_norm_eps", 1e-5},
      {"rope_theta", 10000.0},
      {"max_position_embeddings", 1024},
      {"tie_word_embeddings", false},
      {"attention_bias", false},
      {"torch_dtype", "float32"},
      {"bos_token_id", 1},
      {"eos_token_id", 2},
      {"initializer_range", 0.02},
      {"hidden_size", 256},
      {"intermediate_size", 688},
      {"num_attention_heads", 8},
      {"num_key_value_heads", 4},
      {"num_hidden_layers", 4},
      {"vocab_size", 256},
  };
  // A missing field reads as null, so it shows up as a mismatch labelled with its name instead of
  // an exception that ends the test.
  for (const auto& [k, v] : expected.items()) EXPECT_EQ(config.value(k, json()), v) << k;
  EXPECT_FALSE(fs::exists(path("tiny/model.safetensors.index.json")));

  // Opened through the file reader rather than read_checkpoint, because the test also checks the
  // metadata, the stored key order and the dtype strings.
  vorlen::io::SafetensorsFile file(path("tiny/model.safetensors"));
  EXPECT_EQ(file.metadata(), (vorlen::io::SafetensorsMetadata{{"format", "pt"}}));
  const auto layout = expected_layout(256, 688, 8, 4, 4, 256, false);
  std::vector<std::string> names;
  for (const auto& [name, shape] : layout) names.push_back(name);
  // Fatal, since the loop below looks up each expected name in the file. With 4 layers and no
  // biases the list has 1 + 4 * 9 + 2 = 39 names.
  ASSERT_EQ(file.keys(), names);
  for (const auto& [name, shape] : layout) {
    EXPECT_EQ(file.info(name).dtype, "F32") << name;
    EXPECT_EQ(file.info(name).shape, shape) << name;
    const at::Tensor t = file.get(name);
    // The substring covers input_layernorm, post_attention_layernorm and the final model.norm,
    // which start as ones; the rest are random draws.
    if (name.find("norm") != std::string::npos) {
      EXPECT_TRUE(torch::equal(t, torch::ones_like(t))) << name;
    } else {
      // normal(0, 0.02): over tens of thousands of draws a wrong scale or offset stands out.
      EXPECT_NEAR(t.std().item<double>(), 0.02, 0.002) << name;
      // The smallest random tensors here are k_proj and v_proj with 128 * 256 = 32768 values. The
      // mean of that many draws strays by about 0.02 / 181 = 0.00011, so a tolerance of 0.002
      // leaves a wide margin against chance failures.
      EXPECT_NEAR(t.mean().item<double>(), 0.0, 0.002) << name;
    }
  }
  // Different tensors get different draws.
  EXPECT_FALSE(
      torch::equal(file.get("model.layers.0.mlp.gate_proj.weight"), file.get("model.layers.0.mlp.up_proj.weight")));
}

TEST_F(InitCommand, SeedDecidesTheWeightsAndBfloat16RoundsThem) {
  init({"--preset", "tiny", "--seed", "7"}, "a");
  init({"--preset", "tiny", "--seed", "7"}, "b");
  init({"--preset", "tiny", "--seed", "8"}, "c");
  init({"--preset", "tiny", "--seed", "7", "--dtype", "bfloat16"}, "bf16");
  // Comparing raw bytes covers the safetensors header and tensor order as well as the values.
  EXPECT_EQ(read_text(path("a/model.safetensors")), read_text(path("b/model.safetensors")));
  const TensorDict a = read_checkpoint(path("a")), c = read_checkpoint(path("c")), bf = read_checkpoint(path("bf16"));
  // Both tensors have the same shape, so a difference here comes from the values and therefore
  // from the seed.
  EXPECT_FALSE(torch::equal(a["model.layers.1.self_attn.q_proj.weight"], c["model.layers.1.self_attn.q_proj.weight"]));

  EXPECT_EQ(read_json(path("bf16/config.json"))["torch_dtype"], "bfloat16");
  ASSERT_EQ(keys_of(a), keys_of(bf));
  for (const auto& item : a) {
    EXPECT_EQ(bf[item.key()].scalar_type(), torch::kBFloat16) << item.key();
    // The expected value is the float32 tensor of the same seed, converted here. This holds only
    // if the dtype option leaves the draws alone and rounds them afterwards; drawing directly in
    // bfloat16 could give other numbers.
    EXPECT_TRUE(torch::equal(bf[item.key()], item.value().to(torch::kBFloat16))) << item.key();
  }
}

TEST_F(InitCommand, ShardsAboveTheSizeLimit) {
  init({"--preset", "tiny"}, "whole");
  // The tiny weights take 12,133,376 bytes as float32, so a limit of 1,000,000 bytes needs at
  // least 13 shards.
  init({"--preset", "tiny", "--max-shard-size", "1MB"}, "sharded");
  EXPECT_FALSE(fs::exists(path("sharded/model.safetensors")));
  const json index = read_json(path("sharded/model.safetensors.index.json"));
  const TensorDict whole = read_checkpoint(path("whole"));

  // Walk the shards in order: together they hold every tensor once, in key order.
  std::vector<std::string> shard_files;
  // Keeps names that begin with "model-". The index file begins with "model." and config.json with
  // "config", so neither is taken for a shard.
  for (const auto& entry : fs::directory_iterator(path("sharded")))
    if (entry.path().filename().string().rfind("model-", 0) == 0) shard_files.push_back(entry.path().filename());
  // directory_iterator gives no particular order. The zero-padded numbers make a text sort match
  // the shard numbers, which the loop below relies on.
  std::sort(shard_files.begin(), shard_files.end());
  ASSERT_GT(shard_files.size(), 1u);
  const std::regex name_re("model-(\\d{5})-of-(\\d{5})\\.safetensors");
  std::vector<std::string> order;
  int64_t total = 0;
  for (size_t s = 0; s < shard_files.size(); ++s) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(shard_files[s], m, name_re)) << shard_files[s];
    // Shard numbers in file names count from 1, while s counts from 0: the first file must carry
    // 00001.
    EXPECT_EQ(std::stoul(m[1]), s + 1);
    EXPECT_EQ(std::stoul(m[2]), shard_files.size());
    vorlen::io::SafetensorsFile f(path("sharded/" + shard_files[s]));
    int64_t bytes = 0;
    for (const auto& key : f.keys()) {
      const auto& info = f.info(key);
      // begin and end are byte offsets, so their difference is the stored size of the tensor.
      bytes += static_cast<int64_t>(info.end - info.begin);
      // A name absent from the index falls back to an empty string and fails the comparison,
      // rather than throwing.
      EXPECT_EQ(index["weight_map"].value(key, ""), shard_files[s]) << key;
      order.push_back(key);
    }
    // A tensor larger than the limit cannot be split and may sit alone in its shard. The largest
    // tensor here is an MLP weight of 688 * 256 * 4 = 704,512 bytes, so with these sizes the first
    // condition is the one that applies.
    EXPECT_TRUE(bytes <= 1'000'000 || f.keys().size() == 1) << shard_files[s] << " holds " << bytes << " bytes";
    total += bytes;
  }
  // Names collected across the shards must equal the unsharded list, which rules out lost,
  // repeated and reordered tensors at once. The size check on weight_map then rules out extra
  // names in the index.
  EXPECT_EQ(order, keys_of(whole));
  EXPECT_EQ(index["weight_map"].size(), whole.size());
  EXPECT_EQ(index["metadata"]["total_size"].get<int64_t>(), total);
  int64_t expected_total = 0;
  // Four bytes per element, as the preset writes float32. The total is thus checked against the
  // shapes too, not just against the shard headers it was summed from.
  for (const auto& item : whole) expected_total += item.value().numel() * 4;
  EXPECT_EQ(total, expected_total);
  expect_same_tensors(read_checkpoint(path("sharded")), whole);
}

TEST_F(InitCommand, ConfigFileAndUsageErrors) {
  // A config file: sizes from the file, attention biases as zeros.
  std::ofstream(path("small.json")) << json{{"hidden_size", 64},        {"intermediate_size", 96},
                                            {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                                            {"num_hidden_layers", 2},   {"vocab_size", 32},
                                            {"attention_bias", true}}
                                           .dump();
  init({"--config", path("small.json"), "--seed", "3"}, "fromfile");
  const json config = read_json(path("fromfile/config.json"));
  // The input file has no model_type, so this value must have been filled in by the command.
  EXPECT_EQ(config["model_type"], "llama");
  EXPECT_EQ(config["hidden_size"], 64);
  EXPECT_EQ(config["attention_bias"], true);
  const TensorDict t = read_checkpoint(path("fromfile"));
  const auto layout = expected_layout(64, 96, 4, 2, 2, 32, true);
  // Equal counts together with the contains check below prove that the two sets of names are the
  // same. For 2 layers with biases the count is 1 + 2 * 13 + 2 = 29.
  ASSERT_EQ(t.size(), layout.size());
  for (const auto& [name, shape] : layout) {
    ASSERT_TRUE(t.contains(name)) << name;
    EXPECT_EQ(t[name].sizes().vec(), shape) << name;
    if (name.find("bias") != std::string::npos) {
      EXPECT_EQ(t[name].abs().sum().item<double>(), 0.0) << name;
    }
  }

  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before a command reads it. This config leaves out hidden_size.
  std::ofstream(path("nohidden.json")) << json{
      {"intermediate_size", 96},
      {"num_attention_heads", 4},
      {"num_hidden_layers", 2},
      {"vocab_size", 32}}.dump();
  // Four attention heads cannot be divided evenly among three key/value heads; the other sizes
  // match the config accepted above.
  std::ofstream(path("badheads.json")) << json{{"hidden_size", 64},        {"intermediate_size", 96},
                                               {"num_attention_heads", 4}, {"num_key_value_heads", 3},
                                               {"num_hidden_layers", 2},   {"vocab_size", 32}}
                                              .dump();
  // One refused run: the arguments after "init", the expected exit code, and a piece of text the
  // output must contain.
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string message;
  };
  // Bad options and unusable paths expect exit code 2. A config file that exists but whose content
  // is rejected expects 1. The first case points --out at the checkpoint made above, so that
  // directory already has files in it.
  const Case cases[] = {
      {{"--preset", "tiny", "--out", path("fromfile")}, 2, "is not empty"},
      {{"--preset", "huge", "--out", path("x")}, 2, "unknown preset 'huge'"},
      {{"--preset", "tiny", "--config", path("small.json"), "--out", path("x")},
       2,
       "exactly one of --preset and --config"},
      {{"--preset", "tiny"}, 2, "--out"},
      {{"--preset", "tiny", "--out", path("x"), "--dtype", "float16"}, 2, "--dtype"},
      {{"--preset", "tiny", "--out", path("x"), "--max-shard-size", "lots"}, 2, "malformed size 'lots'"},
      {{"--config", path("nohidden.json"), "--out", path("x")}, 1, "missing required field \"hidden_size\""},
      {{"--config", path("badheads.json"), "--out", path("x")}, 1, "num_key_value_heads 3"},
      {{"--config", path("absent.json"), "--out", path("x")}, 2, "--config " + path("absent.json") + ": no such file"},
  };
  // Taken before the refused runs, so the final comparison can show that the existing checkpoint
  // was not overwritten.
  const std::string before = read_text(path("fromfile/model.safetensors"));
  for (const Case& c : cases) {
    std::vector<std::string> args = {"init"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(vorlen(args, &out), c.rc) << c.message << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // A refused run must not even create its output directory. The cases share the name "x", so a
    // directory left by one would also fail those after it.
    EXPECT_FALSE(fs::exists(path("x"))) << c.message;
  }
  EXPECT_EQ(read_text(path("fromfile/model.safetensors")), before);  // the refused run changed nothing
}

// --- merge -------------------------------------------------------------------------------

// The tensor-parallel cut of a Hugging Face name: dim, or -1 for a replicated tensor.
int cut_dim(const std::string& name) {
  // The first pattern found in the name wins. Patterns without a suffix cover weight and bias
  // together: cutting q_proj by output rows cuts its bias too. o_proj is cut along its inputs, so
  // its bias stays whole and needs its own entry. With tp = 2, gate_proj [688, 256] becomes two
  // [344, 256] parts and o_proj.weight [256, 256] two [256, 128] parts.
  const std::pair<const char*, int> rules[] = {
      {"embed_tokens", 0}, {"lm_head", 0},      {"o_proj.weight", 1}, {"down_proj.weight", 1},
      {"q_proj", 0},       {"k_proj", 0},       {"v_proj", 0},        {"gate_proj", 0},
      {"up_proj", 0},      {"o_proj.bias", -1}, {"norm", -1},
  };
  for (const auto& [pattern, dim] : rules)
    if (name.find(pattern) != std::string::npos) return dim;
  // A name without a rule fails the test but is then treated as replicated, so the caller can
  // finish.
  ADD_FAILURE() << "no rule for " << name;
  return -1;
}

// Pipeline stage of a name when `layers` decoder layers are split evenly over pp stages.
int stage_of(const std::string& name, int layers, int pp) {
  if (name.find("embed_tokens") != std::string::npos) return 0;
  std::smatch m;
  static const std::regex layer_re("model\\.layers\\.(\\d+)\\..*");
  // Integer division maps layers to stages: with 4 layers and pp = 2 each stage has 2, so layers 0
  // and 1 give stage 0, and layers 2 and 3 give stage 1. layers must be a multiple of pp,
  // otherwise the result can reach pp or beyond.
  if (std::regex_match(name, m, layer_re)) return std::stoi(m[1]) / (layers / pp);
  // What remains, the final norm and lm_head, belongs to the last stage.
  return pp - 1;
}

// What save_pretrained writes for (tp, pp): one file per coordinate, each tensor its shard.
void write_saved(const TensorDict& full, const fs::path& config, const fs::path& dir, int tp, int pp, int layers) {
  fs::create_directories(dir);
  json cfg = read_json(config);
  cfg["device"] = "cpu";  // a training field the saved config carries along
  std::ofstream(dir / "config.json") << cfg.dump(2);
  // A file unrelated to the checkpoint, which merge has to pass over.
  std::ofstream(dir / "train.log") << "not a checkpoint file\n";
  for (int p = 0; p < pp; ++p)
    for (int t = 0; t < tp; ++t) {
      TensorDict part;
      for (const auto& item : full) {
        if (stage_of(item.key(), layers, pp) != p) continue;
        const int dim = cut_dim(item.key());
        // chunk returns views into the full tensor; clone gives the shard storage of its own.
        // Replicated tensors go whole into the file of each tensor-parallel rank of the stage.
        part.insert(item.key(), dim < 0 ? item.value().clone() : item.value().chunk(tp, dim)[t].clone());
      }
      // model_file takes zero-based positions, each followed by its size: tensor rank, tp, stage,
      // pp.
      vorlen::io::save_file(part, (dir / model_file(t, tp, p, pp)).string());
    }
}

// Prepares a split checkpoint in "saved" and keeps the tensors it was cut from in memory, so a
// test can merge the files and compare, or damage a copy and check the refusal.
class MergeCommand : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    // The tiny sizes with attention biases, so every shard rule is exercised.
    std::ofstream(path("tiny_bias.json"))
        << json{{"hidden_size", 256},       {"intermediate_size", 688}, {"num_attention_heads", 8},
                {"num_key_value_heads", 4}, {"num_hidden_layers", 4},   {"vocab_size", 256},
                {"attention_bias", true}}
               .dump();
    init({"--config", path("tiny_bias.json"), "--seed", "5"}, "original");
    original_ = read_checkpoint(path("original"));
    for (auto& item : original_)  // non-trivial replicated tensors, so a wrong pick shows
      if (cut_dim(item.key()) < 0) item.value() = torch::randn_like(item.value());
    // Two tensor-parallel ranks and two stages over 4 layers give four per-rank files.
    write_saved(original_, path("original/config.json"), path("saved"), 2, 2, 4);
  }
  TensorDict original_;
};

TEST_F(MergeCommand, Tp2Pp2RoundTripsExactly) {
  std::string out;
  ASSERT_EQ(vorlen({"merge", "--in", path("saved"), "--out", path("merged")}, &out), 0) << out;
  expect_same_tensors(read_checkpoint(path("merged")), original_);
  json config = read_json(path("merged/config.json")), expected = read_json(path("saved/config.json"));
  // The merged config names its own output directory, so this field is checked here and then
  // dropped from both sides before the full comparison.
  EXPECT_EQ(config["_name_or_path"], path("merged"));
  config.erase("_name_or_path");
  expected.erase("_name_or_path");
  // The merged config is the Hugging Face one: the training field the saved config carried
  // stays out, everything else (transformers_version, torch_dtype included) is kept.
  EXPECT_FALSE(config.contains("device"));
  expected.erase("device");
  EXPECT_EQ(config, expected);

  // Merges the same input again with a size limit; the weights exceed 12 MB, so the output has to
  // be sharded, and its tensors must still match.
  ASSERT_EQ(vorlen({"merge", "--in", path("saved"), "--out", path("merged_sharded"), "--max-shard-size", "2MB"}, &out),
            0)
      << out;
  EXPECT_TRUE(fs::exists(path("merged_sharded/model.safetensors.index.json")));
  expect_same_tensors(read_checkpoint(path("merged_sharded")), original_);
}

TEST_F(MergeCommand, InconsistentSetsAreRefusedNamingTheProblem) {
  // The digits are one-based positions, tensor rank first and stage second: f21 is the second rank
  // of the first stage, f22 the second rank of the second.
  const std::string f11 = model_file(0, 2, 0, 2), f21 = model_file(1, 2, 0, 2), f22 = model_file(1, 2, 1, 2);
  // Rewrites one per-rank file with `edit` applied to its tensors.
  auto edit = [](const fs::path& file, const std::function<void(TensorDict&)>& change) {
    // Loads the file, applies the change in memory and writes the result back under the same name.
    TensorDict t = vorlen::io::load_file(file.string());
    change(t);
    vorlen::io::save_file(t, file.string());
  };
  // One way to damage a copy of the saved directory, and the text the refusal must contain.
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> corrupt;
    std::string message;
  };
  // The lambdas capture edit and the file names by reference, so they must run while this test
  // body is active. Each case is built to break one rule, so that the expected message is the one
  // reported.
  const Case cases[] = {
      {"missing file", [&](const fs::path& d) { fs::remove(d / f21); }, "missing " + f21},
      {"mixed sizes", [&](const fs::path& d) { fs::copy_file(d / f11, d / model_file(0, 4, 0, 2)); },
       "disagree on the tensor-parallel size (2, 4)"},
      {"no config", [&](const fs::path& d) { fs::remove(d / "config.json"); }, "missing config.json"},
      {"tensor absent everywhere",
       [&](const fs::path& d) {
         // lm_head belongs to the last stage and is removed from both of its rank files. Removing
         // it from one would be the different case of a tensor missing in one tp file.
         for (int t = 0; t < 2; ++t) edit(d / model_file(t, 2, 1, 2), [](TensorDict& x) { x.erase("lm_head.weight"); });
       },
       "no per-rank file holds tensor lm_head.weight"},
      {"files of another model",
       [&](const fs::path& d) {
         json cfg = read_json(d / "config.json");
         // The files still merge to 688 rows, so they agree with each other and the conflict is
         // with the config alone.
         cfg["intermediate_size"] = 344;
         std::ofstream(d / "config.json") << cfg.dump();
       },
       "merged tensor model.layers.0.mlp.gate_proj.weight has shape [688, 256] but config.json implies [344, 256]"},
      {"shape mismatch",
       [&](const fs::path& d) {
         edit(d / f21, [](TensorDict& t) {
           auto& w = t["model.layers.0.mlp.gate_proj.weight"];
           // Drops the last column, turning [344, 256] into [344, 255]. w is a reference into the
           // dictionary, so the assignment replaces the stored tensor, and clone detaches it from
           // the wider one.
           w = w.narrow(1, 0, w.size(1) - 1).clone();
         });
       },
       "model.layers.0.mlp.gate_proj.weight (cut along dim 0) has shape [344, 256] in " + f11 + " but [344, 255] in " +
           f21},
      {"replicated norm differs",
       [&](const fs::path& d) {
         // Changes the norm in one of the two copies. Its shape and dtype still agree, so the
         // difference can be found only by comparing values.
         edit(d / f22, [](TensorDict& t) { t["model.norm.weight"] = t["model.norm.weight"] + 1; });
       },
       "replicated tensor model.norm.weight differs between " + model_file(0, 2, 1, 2) + " and " + f22},
      {"tensor missing in one tp file",
       [&](const fs::path& d) {
         edit(d / f21, [](TensorDict& t) { t.erase("model.layers.1.input_layernorm.weight"); });
       },
       "model.layers.1.input_layernorm.weight is in " + f11 + " but missing from " + f21},
      {"tensor in two stages",
       [&](const fs::path& d) {
         for (int t = 0; t < 2; ++t)
           edit(d / model_file(t, 2, 1, 2), [](TensorDict& x) {
             // [128, 256] is a valid half of the [256, 256] embedding, and both rank files receive
             // it, so the stage is consistent in itself. The conflict is with the first stage,
             // which already holds this tensor; the message counts stages from 1.
             x.insert("model.embed_tokens.weight", torch::zeros({128, 256}));
           });
       },
       "model.embed_tokens.weight is in pipeline stage 1 and in stage 2"},
      {"tensor the model does not have",
       [&](const fs::path& d) {
         for (int t = 0; t < 2; ++t)
           edit(d / model_file(t, 2, 1, 2),
                [](TensorDict& x) { x.insert("model.layers.7.input_layernorm.weight", torch::ones({256})); });
       },
       "tensor model.layers.7.input_layernorm.weight (in " + model_file(0, 2, 1, 2) +
           ") is not a tensor of the model config.json describes"},
      {"malformed file name",
       [&](const fs::path& d) { fs::copy_file(d / f11, d / "tensor-1-of-2-pipeline-01-of-02.safetensors"); },
       "malformed per-rank file name tensor-1-of-2-pipeline-01-of-02.safetensors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // c must stay a reference into the array, as its address yields the case index. Every case
    // thus damages its own copy and "saved" stays intact.
    const fs::path dir = root_ / ("bad_" + std::to_string(&c - cases));
    fs::copy(path("saved"), dir);
    c.corrupt(dir);
    std::string out;
    EXPECT_EQ(vorlen({"merge", "--in", dir.string(), "--out", path("out")}, &out), 1) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << "expected: " << c.message << "\ngot: " << out;
    // An empty output directory is accepted, a file in it is not. The existence test comes first
    // because fs::is_empty throws on a missing path.
    EXPECT_FALSE(fs::exists(path("out")) && !fs::is_empty(path("out"))) << "merge left files behind";
  }
}

// End to end: a checkpoint from `vorlen init`, loaded into the pipeline model at tp=2 x pp=2,
// saved by save_pretrained and merged, comes back exactly.
TEST(MergeSaved, WhatSavePretrainedWroteMergesBackToTheLoadedCheckpoint) {
  using namespace vorlen::model::llama;
  namespace ps = vorlen::core::parallel_state;
  const char* kVar = "VORLEN_TOOLS_MERGE_DIR";
  std::string dir;
  // This body runs in the rank processes as well as in the process that starts them. The starter
  // creates the directory and publishes it through the environment variable; a rank reads it back
  // and must not create another or run init again.
  if (vorlen::testing::in_rank_process()) {
    dir = std::getenv(kVar);
  } else {
    char tmpl[] = "/tmp/vorlen_merge_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ::setenv(kVar, tmpl, 1);
    std::ofstream(dir + "/model.json") << json{{"hidden_size", 64},        {"intermediate_size", 96},
                                               {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                                               {"num_hidden_layers", 4},   {"vocab_size", 32},
                                               {"attention_bias", true}}
                                              .dump();
    std::string out;
    ASSERT_EQ(vorlen({"init", "--config", dir + "/model.json", "--seed", "11", "--out", dir + "/hf"}, &out), 0) << out;
  }
  // Four ranks match the 2 x 2 grid set up on the next line. The variable and the checkpoint in
  // "hf" must exist before this call.
  vorlen::testing::run_ranks(4, [&] {
    ps::initialize_model_parallel(2, 2);
    json fields = read_json(dir + "/hf/config.json");
    // Fields the init config is not relied on to carry, added in memory; the config.json in "hf"
    // stays as it was.
    const json training = {{"device", "cpu"},        {"split_dlayer", true},     {"partition_method", "uniform"},
                           {"one_layerspec", false}, {"checkpoint_interval", 0}, {"checkpoint_grad_step", 1},
                           {"seq_len", 16},          {"lora_alpha", 16.0}};
    for (const auto& [k, v] : training.items()) fields[k] = v;
    auto parallel = std::make_shared<ParallelConfig>(
        json{{"batch_size", 2}, {"seq_length", 16}, {"low_mem", false}, {"init_seed", 3}});
    LlamaForCausalLMPipe model(std::make_shared<LlamaConfig>(fields), parallel,
                               vorlen::pipe::PipelineModuleOptions().partition_method("uniform"));
    // Loading has to precede saving: the weights written to "saved" must be those of "hf" for the
    // final comparison to hold.
    model.from_pretrained(dir + "/hf", dir + "/cache");
    model.save_pretrained(dir + "/saved");
  });
  // Rank processes stop here, so one process alone merges the files and removes the shared
  // directory.
  if (vorlen::testing::in_rank_process()) return;
  std::string out;
  EXPECT_EQ(vorlen({"merge", "--in", dir + "/saved", "--out", dir + "/merged"}, &out), 0) << out;
  expect_same_tensors(read_checkpoint(dir + "/merged"), read_checkpoint(dir + "/hf"));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
