// vorlen generate end to end on a tiny random model: the cached decoder against greedy decoding
// that reruns the full forward over the whole sequence each step (--recompute), at 1 x 1 and
// over 4 local processes at tp 2 x pp 2; the first new position's logits (cached and
// recomputed) against vorlen eval --logits on the prompt alone; text prompts through a
// tokenizer, eos stops, seeded sampling; the result alone on standard output (text, or ids
// with --ids), the statistics on standard error; and a table of bad inputs that must end in a
// clear message.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;
using Rows = std::vector<std::vector<int64_t>>;

int vorlen(const Args& args, std::string* out, int timeout_s = 240) {
  return vorlen::testing::run_vorlen(args, out, timeout_s);
}

// Standard output alone in `out`, standard error in `err`.
int vorlen_split(const Args& args, std::string* out, std::string* err, int timeout_s = 240) {
  return vorlen::testing::run_vorlen_split(args, out, err, timeout_s);
}

using vorlen::testing::cat;

using vorlen::testing::write_text;

// The standard output of generate --ids: one line of comma-separated new ids per prompt and
// nothing else (no "[rank R] " prefix under --nproc either).
Rows output_ids(const std::string& out) {
  static const std::regex re(R"(^[0-9]+(,[0-9]+)*$)");
  Rows rows;
  std::stringstream ss(out);
  for (std::string line; std::getline(ss, line);) {
    EXPECT_TRUE(std::regex_match(line, re)) << "not a line of ids: '" << line << "' in:\n" << out;
    std::vector<int64_t> ids;
    std::stringstream items(line);
    for (std::string item; std::getline(items, item, ',');) ids.push_back(std::stoll(item));
    rows.push_back(ids);
  }
  return rows;
}

// The GPT-2 byte-level alphabet: printable Latin-1 bytes stand for themselves, the others
// for U+0100 onwards in byte order. Returns the UTF-8 character of each byte.
std::vector<std::string> byte_chars() {
  std::vector<int> cps(256, -1);
  for (int b = 0; b < 256; ++b)
    if ((b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF)) cps[b] = b;
  int next = 256;
  for (int b = 0; b < 256; ++b)
    if (cps[b] < 0) cps[b] = next++;
  std::vector<std::string> out;
  for (int cp : cps) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    out.push_back(s);
  }
  return out;
}

// A byte-level tokenizer without merges: token id = byte value, as the tiny preset's
// vocabulary of 256 reads text.
std::string byte_tokenizer_json() {
  json vocab = json::object();
  const auto chars = byte_chars();
  for (int b = 0; b < 256; ++b) vocab[chars[b]] = b;
  json j = {{"version", "1.0"},
            {"truncation", nullptr},
            {"padding", nullptr},
            {"added_tokens", json::array()},
            {"normalizer", nullptr},
            {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}},
            {"post_processor", nullptr},
            {"decoder", {{"type", "ByteLevel"}}},
            {"model",
             {{"type", "BPE"},
              {"dropout", nullptr},
              {"unk_token", nullptr},
              {"continuing_subword_prefix", nullptr},
              {"end_of_word_suffix", nullptr},
              {"fuse_unk", false},
              {"byte_fallback", false},
              {"vocab", vocab},
              {"merges", json::array()}}}};
  return j.dump();
}

std::string join(const std::vector<int64_t>& ids) {
  std::string s;
  for (auto x : ids) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

// Prompts of different lengths, so the batch is left-padded.
const Rows kPrompts = {{1, 72, 101, 108, 108, 111, 32, 119}, {1, 66}, {5, 200, 17, 99, 3}};

Args prompt_flags(const Rows& prompts) {
  Args a;
  for (const auto& p : prompts) a = cat(a, {"--prompt-ids", join(p)});
  return a;
}

class Generate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vorlen_generate_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    shared_ = tmpl;
    // The tiny preset with weights 5 times the preset's scale: its greedy continuations change
    // token by token instead of repeating one, so a wrong cache entry shows in the tokens.
    std::string out;
    ASSERT_EQ(vorlen({"init", "--preset", "tiny", "--out", (shared_ / "base").string()}, &out), 0) << out;
    std::ifstream f(shared_ / "base" / "config.json");
    json config = json::parse(f);
    config["initializer_range"] = 0.1;
    write_text(shared_ / "config.json", config.dump());
    ASSERT_EQ(vorlen({"init", "--config", (shared_ / "config.json").string(), "--out", (shared_ / "T").string(),
                      "--seed", "3"},
                     &out),
              0)
        << out;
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
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // A copy of the model (config and weights) in this test's directory.
  std::string model_copy(const std::string& name) const {
    const fs::path d = dir_ / name;
    fs::create_directories(d);
    for (const char* f : {"config.json", "model.safetensors"}) fs::copy_file(shared_ / "T" / f, d / f);
    return d.string();
  }

  static fs::path shared_;
  fs::path dir_;
};

fs::path Generate::shared_;

// Greedy: the cache and the full-forward reference agree token for token, at 1 x 1 and at
// tp 2 x pp 2 in both layouts (where each pipeline stage keeps its layers' caches and the
// heads' caches are sharded over the tensor group); and every layout gives the 1 x 1 tokens.
TEST_F(Generate, CachedGreedyMatchesFullRecompute) {
  const Args base =
      cat({"generate", "--model", model(), "--max-new-tokens", "20", "--ignore-eos", "--ids"}, prompt_flags(kPrompts));
  std::string out, err;
  ASSERT_EQ(vorlen_split(base, &out, &err), 0) << out << err;
  const Rows cached = output_ids(out);
  ASSERT_EQ(cached.size(), kPrompts.size()) << out;
  for (const auto& row : cached) {
    EXPECT_EQ(row.size(), 20u) << out;
    EXPECT_GT(std::set<int64_t>(row.begin(), row.end()).size(), 10u) << "a varied continuation\n" << out;
  }
  EXPECT_NE(err.find("decode tokens="), std::string::npos) << "the statistics on standard error\n" << err;
  ASSERT_EQ(vorlen_split(cat(base, {"--recompute"}), &out, &err), 0) << err;
  EXPECT_EQ(output_ids(out), cached) << "1 x 1\n" << out;

  for (const std::string layout : {"fused", "per-layer"}) {
    const Args parallel = {"--nproc", "4", "--tp", "2", "--pp", "2", "--layout", layout};
    ASSERT_EQ(vorlen_split(cat(base, parallel), &out, &err), 0) << err;
    const Rows tp_pp = output_ids(out);
    EXPECT_EQ(tp_pp, cached) << layout << "\n" << out;
    ASSERT_EQ(vorlen_split(cat(cat(base, parallel), {"--recompute"}), &out, &err), 0) << err;
    EXPECT_EQ(output_ids(out), tp_pp) << layout << " --recompute\n" << out;
  }
}

// The logits the first new token is drawn from equal eval's logits at the last prompt
// position, for each prompt of a left-padded batch (eval sees that prompt alone), at 1 x 1
// and at tp 2 x pp 2.
TEST_F(Generate, FirstLogitsEqualEvalOnThePrompt) {
  for (const Args& parallel : {Args{}, Args{"--nproc", "4", "--tp", "2", "--pp", "2"}}) {
    const std::string logits = path("first.npy"), recomputed = path("recomputed.npy");
    std::string out;
    const Args base = cat({"generate", "--model", model(), "--max-new-tokens", "2"}, prompt_flags(kPrompts));
    ASSERT_EQ(vorlen(cat(cat(base, {"--logits", logits}), parallel), &out), 0) << out;
    const at::Tensor first = vorlen::io::load_npy(logits);
    ASSERT_EQ(first.sizes(), (at::IntArrayRef{static_cast<int64_t>(kPrompts.size()), 256})) << out;
    // The full-forward reference writes the same logits (each prompt through the model alone).
    ASSERT_EQ(vorlen(cat(cat(base, {"--logits", recomputed, "--recompute"}), parallel), &out), 0) << out;
    const at::Tensor again = vorlen::io::load_npy(recomputed);
    ASSERT_EQ(again.sizes(), first.sizes()) << out;
    EXPECT_TRUE(at::allclose(again, first, 1e-4, 1e-4)) << (again - first).abs().max().item<float>();
    for (size_t b = 0; b < kPrompts.size(); ++b) {
      // eval reads S + 1 tokens for S positions (the last is only a target).
      std::vector<int64_t> data = kPrompts[b];
      data.push_back(0);
      const std::string data_file = path("prompt" + std::to_string(b) + ".npy");
      vorlen::io::save_npy(data_file, at::tensor(data, at::kLong));
      const std::string eval_logits = path("eval" + std::to_string(b) + ".npy");
      const std::string S = std::to_string(kPrompts[b].size());
      ASSERT_EQ(vorlen(cat({"eval", "--model", model(), "--data", data_file, "--seq-len", S, "--micro-batch", "1",
                            "--logits", eval_logits},
                           parallel),
                       &out),
                0)
          << out;
      const at::Tensor full = vorlen::io::load_npy(eval_logits);  // [1, S, V]
      const at::Tensor expected = full[0][static_cast<int64_t>(kPrompts[b].size()) - 1];
      EXPECT_TRUE(at::allclose(first[b], expected, 1e-4, 1e-4))
          << "prompt " << b << ": max difference " << (first[b] - expected).abs().max().item<float>();
    }
  }
}

// Text prompts through the model directory's tokenizer (token id = byte here), the decoded
// text printed after the prompt, and the stop at generation_config.json's eos_token_id.
TEST_F(Generate, TextPromptsAndEndOfSequence) {
  const std::string m = model_copy("M");
  write_text(fs::path(m) / "tokenizer.json", byte_tokenizer_json());
  std::string out, err;
  const Args common = {"generate", "--model", m, "--max-new-tokens", "12", "--ignore-eos"};
  ASSERT_EQ(vorlen_split(cat(common, {"--prompt", "Hello w", "--ids"}), &out, &err), 0) << err;
  const Rows from_text = output_ids(out);
  ASSERT_EQ(from_text.size(), 1u) << out;
  // Without --ids: the prompt and its continuation, one line, and nothing else.
  ASSERT_EQ(vorlen_split(cat(common, {"--prompt", "Hello w"}), &out, &err), 0) << err;
  const std::string text = out;
  EXPECT_EQ(text.rfind("Hello w", 0), 0u) << out;
  EXPECT_GT(text.size(), std::string("Hello w\n").size()) << out;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("prefill"), std::string::npos) << out;
  EXPECT_NE(err.find("prefill prompt_tokens=7"), std::string::npos) << err;
  // The same prompt as ids: the same tokens, and the text decoded from prompt and continuation.
  ASSERT_EQ(vorlen_split(cat(common, {"--prompt-ids", "72,101,108,108,111,32,119", "--ids"}), &out, &err), 0) << err;
  EXPECT_EQ(output_ids(out), from_text) << out;
  ASSERT_EQ(vorlen_split(cat(common, {"--prompt-ids", "72,101,108,108,111,32,119"}), &out, &err), 0) << err;
  EXPECT_EQ(out, text) << out;

  // With the fourth new token as eos, generation stops right after producing it.
  const int64_t eos = from_text[0][3];
  int64_t first_at = 0;
  while (from_text[0][first_at] != eos && from_text[0][first_at] != 255) ++first_at;
  write_text(fs::path(m) / "generation_config.json", json{{"eos_token_id", json::array({eos, 255})}}.dump());
  ASSERT_EQ(
      vorlen_split({"generate", "--model", m, "--max-new-tokens", "12", "--prompt", "Hello w", "--ids"}, &out, &err), 0)
      << err;
  const Rows stopped = output_ids(out);
  ASSERT_EQ(stopped.size(), 1u) << out;
  EXPECT_EQ(stopped[0], std::vector<int64_t>(from_text[0].begin(), from_text[0].begin() + first_at + 1)) << out;
}

// Sampling: a seed fixes the tokens; top-k 1 is greedy whatever the temperature; another seed
// draws others.
TEST_F(Generate, SeededSampling) {
  // No tokenizer: the ids, as --ids writes them, and a note on standard error.
  const Args base =
      cat({"generate", "--model", model(), "--max-new-tokens", "16", "--ignore-eos"}, prompt_flags(kPrompts));
  std::string out, err;
  ASSERT_EQ(vorlen_split(base, &out, &err), 0) << err;
  EXPECT_NE(err.find("no tokenizer: writing the new token ids"), std::string::npos) << err;
  const Rows greedy = output_ids(out);
  ASSERT_EQ(greedy.size(), kPrompts.size()) << out;
  const Args sampled = cat(base, {"--temperature", "1.5", "--top-p", "0.95"});
  ASSERT_EQ(vorlen_split(cat(sampled, {"--seed", "7"}), &out, &err), 0) << err;
  const Rows a = output_ids(out);
  ASSERT_EQ(vorlen_split(cat(sampled, {"--seed", "7"}), &out, &err), 0) << err;
  EXPECT_EQ(output_ids(out), a);
  ASSERT_EQ(vorlen_split(cat(sampled, {"--seed", "8"}), &out, &err), 0) << err;
  EXPECT_NE(output_ids(out), a);
  EXPECT_NE(a, greedy);
  ASSERT_EQ(vorlen_split(cat(base, {"--temperature", "2", "--top-k", "1", "--seed", "9"}), &out, &err), 0) << err;
  EXPECT_EQ(output_ids(out), greedy);
}

TEST_F(Generate, BadInputsEndInAClearMessage) {
  const std::string m = model();
  struct Case {
    Args args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--prompt-ids", "1,256,3"}, "token id 256 at position 1 is outside the model's vocabulary [0, 256)"},
      {{"--prompt-ids", "1,-4"}, "token id -4 at position 1"},
      {{"--prompt-ids", ""}, "--prompt-ids (prompt 0) is empty"},
      {{"--prompt-ids", "1,2", "--prompt-ids", "1,x,3"}, "--prompt-ids (prompt 1): 'x' is not a token id"},
      {{"--prompt-ids", "1,,3"}, "'' is not a token id"},
      {{"--prompt", "Hello"}, "--prompt needs a tokenizer"},
      {{}, "give at least one --prompt TEXT or --prompt-ids IDS"},
      {{"--prompt-ids", "1,2,3", "--max-new-tokens", "1022"},
       "prompt 0 has 3 tokens and up to 1022 new tokens were asked for: 1025 positions, more than the model's 1024"},
      {{"--prompt-ids", "1", "--max-new-tokens", "0"}, "--max-new-tokens"},
      {{"--prompt-ids", "1", "--temperature", "-1"}, "--temperature must be a finite number >= 0, got -1"},
      {{"--prompt-ids", "1", "--temperature", "nan"}, "--temperature expects a number, got 'nan'"},
      {{"--prompt-ids", "1", "--top-p", "0"}, "--top-p must be in (0, 1], got 0"},
      {{"--prompt-ids", "1", "--top-k", "-2"}, "--top-k"},
      {{"--prompt-ids", "1", "--temperature", "0.7", "--recompute"}, "--recompute decodes greedily"},
      {{"--prompt-ids", "1", "--tokenizer", path("none")}, "--tokenizer " + path("none") + ": no such file"},
      {{"--prompt-ids", "1", "--tp", "3"}, "does not divide the number of processes (1)"},
      {{"--prompt"}, "--prompt needs a value"},
  };
  for (const auto& c : cases) {
    std::string out;
    const int rc = vorlen(cat({"generate", "--model", m}, c.args), &out, 60);
    EXPECT_NE(rc, 0) << c.message << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << "expected: " << c.message << "\ngot:\n" << out;
  }
  const std::string bad = model_copy("bad");
  write_text(fs::path(bad) / "generation_config.json", R"({"eos_token_id": "two"})");
  std::string out;
  EXPECT_EQ(vorlen({"generate", "--model", bad, "--prompt-ids", "1"}, &out, 60), 1) << out;
  EXPECT_NE(out.find("generation_config.json: eos_token_id must be an integer or a list of integers, got \"two\""),
            std::string::npos)
      << out;
  // Checked before any worker starts, so a bad prompt fails at once under --nproc too.
  EXPECT_EQ(vorlen({"generate", "--model", m, "--nproc", "2", "--tp", "2", "--prompt-ids", "9999"}, &out, 60), 2)
      << out;
  EXPECT_NE(out.find("token id 9999 at position 0"), std::string::npos) << out;
}

}  // namespace
