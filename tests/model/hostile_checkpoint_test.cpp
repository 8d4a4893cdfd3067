// Hostile checkpoints at the loading code: config.json and index files past their bounds,
// index entries that name no file, and weights stored as integers or bools.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <fstream>
#include <limits>

#include "tests/support/multirank.h"
#include "vorlen/common/errors.h"
#include "vorlen/io/safetensors.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/hf_io/hf_io.h"

using namespace vorlen::model::llama;

namespace {

// mkdtemp replaces the six X characters inside tmpl's own buffer and returns a pointer to it, so
// the template must be a writable string and the result is copied into the returned string before
// tmpl goes. Each call makes a new directory, so tests that use the same file names do not meet.
std::string temp_dir() {
  std::string tmpl = ::testing::TempDir() + "/vorlen_hostile_XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// The stream is a temporary that is flushed and closed at the end of the statement, so the loader
// called next reads the whole text. Opening truncates the file, which lets a test reuse one path
// for several inputs.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Runs f and returns the message of the E it throws. E is named by the caller and F deduced; an
// exception of another type is not caught here and fails the test through gtest. When nothing is
// thrown, the failure recorded is non-fatal and the empty string goes on to the caller's
// comparison.
template <class E, class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error of the expected type";
  return "";
}

TEST(HostileCheckpoint, DeeplyNestedConfigIsRefusedNotParsedOrRewritten) {
  const std::string dir = temp_dir(), path = dir + "/config.json";
  // 10 000 levels inside an otherwise valid config: it used to load, and to be written back
  // into the cache as 200 MB of indentation.
  std::string deep = "1";
  // Each pass adds one pair of brackets around the last text: "1", "[1]", "[[1]]" and so on. With
  // the object around it the file is 10 001 levels deep.
  for (int i = 0; i < 10000; ++i) deep = "[" + deep + "]";
  write_text(path, R"({"hidden_size": 64, "x": )" + deep + "}");
  EXPECT_EQ(error_of<vorlen::FormatError>([&] { LlamaConfig::from_json_file(path); }),
            path + ": JSON nested deeper than 64 levels, the limit for a config file");
  // The same unknown key with three arrays inside the object, four levels in all, must load: it is
  // the depth that is refused, not the key.
  write_text(path, R"({"hidden_size": 64, "x": [[[1]]]})");
  EXPECT_EQ(LlamaConfig::from_json_file(path).hidden_size(), 64);
  // Valid JSON and shallow, so only the check on the top-level type can refuse it.
  write_text(path, "[1]");
  EXPECT_EQ(error_of<vorlen::FormatError>([&] { LlamaConfig::from_json_file(path); }), path + ": not a JSON object");
  // rfind with position 0 gives 0 only if the message starts with this text; whatever follows the
  // path is left open.
  EXPECT_EQ(error_of<vorlen::FormatError>([&] {
              LlamaConfig::from_json_file(dir + "/absent.json");
            }).rfind("cannot open config file " + dir + "/absent.json", 0),
            0u);
}

TEST(HostileCheckpoint, IndexEntriesMustNameAShardFile) {
  const std::string dir = temp_dir(), index = dir + "/model.safetensors.index.json";
  Pipe2HF pipe2hf;
  // With one entry in the map, the loader needs just one Hugging Face name from the index, so each
  // index below can be wrong in a single way.
  pipe2hf.insert("0.weight", HFName("model.embed_tokens.weight"));
  // A reader that fails the test when it is called: a bad index must be refused before any shard
  // is read. The empty StateDict is there only to satisfy the return type.
  const ShardReader never = [](const std::string& path, const std::vector<std::string>&) -> StateDict {
    ADD_FAILURE() << "read " << path;
    return StateDict();
  };
  const auto nothing = [](StateDict&, StateDict&) {};
  write_text(index, R"({"weight_map": {"model.embed_tokens.weight": 7}})");
  EXPECT_EQ(error_of<vorlen::FormatError>([&] { load_model(dir, index, never, nothing, pipe2hf); }),
            index + ": weight_map entry 'model.embed_tokens.weight' is 7, not the name of a shard file");
  // This index is well formed but lacks the one name the map asks for, hence KeyError where the
  // other two cases expect FormatError.
  write_text(index, R"({"weight_map": {"lm_head.weight": "a.safetensors"}})");
  EXPECT_EQ(error_of<vorlen::KeyError>([&] { load_model(dir, index, never, nothing, pipe2hf); }),
            index + ": weight_map has no entry for 'model.embed_tokens.weight'");
  // The 100 000 brackets are never closed, so the text is broken JSON as well. The message must
  // still be the one about depth, which means the limit has to act before the parser reaches the
  // end of the input.
  write_text(index, "{\"weight_map\": " + std::string(100000, '['));
  EXPECT_NE(error_of<vorlen::FormatError>([&] {
              load_model(dir, index, never, nothing, pipe2hf);
            }).find("nested deeper than 64 levels, the limit for a checkpoint index"),
            std::string::npos);
}

TEST(HostileCheckpoint, IntegerAndBoolWeightsAreRefusedByName) {
  const std::string dir = temp_dir(), path = dir + "/model.safetensors";
  // One file with a float, an int64 and a bool tensor; which of them matter depends on the names
  // requested in each call below.
  vorlen::io::TensorDict tensors;
  tensors.insert("model.norm.weight", torch::ones({4}));
  tensors.insert("model.embed_tokens.weight", torch::ones({4, 4}, torch::kInt64));
  tensors.insert("model.layers.0.mask", torch::ones({4}, torch::kBool));
  vorlen::io::save_file(tensors, path);
  // Tensors not taken as weights may be of any dtype.
  EXPECT_EQ(read_safetensors_shard(path, {"model.norm.weight"}).size(), 1u);
  // The good name is requested first, so the message has to pick out the offending tensor and not
  // merely the first one. Long is torch's name for kInt64.
  EXPECT_EQ(error_of<vorlen::FormatError>([&] {
              read_safetensors_shard(path, {"model.norm.weight", "model.embed_tokens.weight"});
            }),
            path +
                ": tensor 'model.embed_tokens.weight' has dtype Long; model weights must be floating point "
                "(float32, bfloat16, float16 or float64)");
  EXPECT_NE(error_of<vorlen::FormatError>([&] {
              read_safetensors_shard(path, {"model.layers.0.mask"});
            }).find("tensor 'model.layers.0.mask' has dtype Bool"),
            std::string::npos);
}

TEST(HostileCheckpoint, IntegerWeightsInATorchCheckpointAreRefusedByName) {
  const std::string dir = temp_dir(), path = dir + "/pytorch_model.bin";
  std::string out;
  // A non-zero exit, for instance because the import of torch fails, skips the test instead of
  // failing it. The script stores a float norm weight beside an int32 head, so one file serves
  // both checks below.
  if (vorlen::testing::run_command({"/usr/bin/python3", "-c",
                                    "import sys, torch; torch.save({'model.norm.weight': torch.ones(4), "
                                    "'lm_head.weight': torch.ones(4, 4, dtype=torch.int32)}, sys.argv[1])",
                                    path},
                                   &out, 120) != 0)
    GTEST_SKIP() << "/usr/bin/python3 has no torch: " << out;
  // The int32 tensor in the same file does no harm while only the float one is requested.
  EXPECT_EQ(read_torch_shard(path, {"model.norm.weight"}).size(), 1u);
  EXPECT_EQ(error_of<vorlen::FormatError>([&] { read_torch_shard(path, {"lm_head.weight"}); }),
            path +
                ": tensor 'lm_head.weight' has dtype Int; model weights must be floating point "
                "(float32, bfloat16, float16 or float64)");
}

}  // namespace

namespace {

// Found by fuzzing config.json: num_attention_heads 0 divided by zero when head_dim was
// derived (a crash, SIGFPE); INT64_MIN / -1 overflowed.
TEST(HostileCheckpoint, HeadDimOfAConfigWithoutHeadsIsAnError) {
  for (int64_t heads : {int64_t(0), int64_t(-1), std::numeric_limits<int64_t>::min()}) {
    // The config is built outside error_of, so construction itself must accept these values and
    // the error must come from head_dim(). The third head count matters too: INT64_MIN / INT64_MIN
    // is 1, which divides without trouble, so only a check on the sign refuses it.
    const LlamaConfig c(
        nlohmann::json{{"hidden_size", std::numeric_limits<int64_t>::min()}, {"num_attention_heads", heads}});
    EXPECT_NE(error_of<vorlen::ValueError>([&] { c.head_dim(); }).find("'num_attention_heads' must be positive"),
              std::string::npos);
  }
  // With no head_dim key the width is derived as 64 / 4 = 16.
  EXPECT_EQ(LlamaConfig(nlohmann::json{{"hidden_size", 64}, {"num_attention_heads", 4}}).head_dim(), 16);
  // An explicit head_dim is returned as it stands, so the head count of 0 is neither divided by
  // nor refused.
  EXPECT_EQ(LlamaConfig(nlohmann::json{{"num_attention_heads", 0}, {"head_dim", 8}}).head_dim(), 8);
}

}  // namespace
