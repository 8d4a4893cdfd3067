/*
 * Tests the model configuration record, the parallel run settings, the activation table and the
 * two checks a config passes through before use. Most cases start from JSON, either the literal
 * Llama config below or a small object with one field replaced, and then read typed accessors or
 * match the text of the exception thrown. The record holds raw JSON and converts on access, so a
 * badly typed value surfaces when it is read, not when it is stored. Files written by the tests go
 * to a temporary directory and are deleted when the test reaches its end.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "vorlen/model/llama/config/activations.h"
#include "vorlen/model/llama/config/limits.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/config/parallel_config.h"
#include "vorlen/model/llama/config/supported.h"

using namespace vorlen::model::llama;

namespace {

// A Llama 3.1 style config.json, with fields this library never reads.
const char* kRealConfig = R"({
  "architectures": ["LlamaForCausalLM"],
  "attention_bias": false,
  "attention_dropout": 0.0,
  "bos_token_id": 128000,
  "eos_token_id": [128001, 128008, 128009],
  "hidden_act": "silu",
  "hidden_size": 4096,
  "initializer_range": 0.02,
  "intermediate_size": 14336,
  "max_position_embeddings": 131072,
  "mlp_bias": false,
  "model_type": "llama",
  "num_attention_heads": 32,
  "num_hidden_layers": 32,
  "num_key_value_heads": 8,
  "pretraining_tp": 1,
  "rms_norm_eps": 1e-05,
  "rope_scaling": {"factor": 8.0, "high_freq_factor": 4.0, "low_freq_factor": 1.0,
                   "original_max_position_embeddings": 8192, "rope_type": "llama3"},
  "rope_theta": 500000.0,
  "tie_word_embeddings": false,
  "torch_dtype": "bfloat16",
  "transformers_version": "4.43.0.dev0",
  "use_cache": true,
  "vocab_size": 128256,
  "some_unknown_key": {"nested": [1, 2.5, null, "x"]}
})";

}  // namespace

// Compares whole JSON documents after a load and a save, so unknown keys, nested values and nulls
// have to survive along with the fields that have accessors.
TEST(LlamaConfig, RealConfigRoundTripsWithoutLoss) {
  const std::string path = ::testing::TempDir() + "/vorlen_config_rt.json";
  {
    // The inner block destroys the stream, which flushes and closes the file before from_json_file
    // opens it.
    std::ofstream f(path);
    f << kRealConfig;
  }
  LlamaConfig c = LlamaConfig::from_json_file(path);
  EXPECT_EQ(c.hidden_size(), 4096);
  EXPECT_EQ(c.num_key_value_heads(), 8);
  EXPECT_DOUBLE_EQ(c.rope_theta(), 500000.0);
  EXPECT_DOUBLE_EQ(c.rms_norm_eps(), 1e-5);
  // The input has no head_dim, so the accessor derives it: hidden_size 4096 / 32 attention heads =
  // 128.
  EXPECT_EQ(c.head_dim(), 128);
  c.to_json_file(path);
  LlamaConfig back = LlamaConfig::from_json_file(path);
  EXPECT_EQ(back.json(), nlohmann::json::parse(kRealConfig));
  std::remove(path.c_str());
}

// Separates three outcomes for an absent field: a default from the accessor, an AttributeError
// naming the field, and a value supplied later through set.
TEST(LlamaConfig, DefaultsMissingFieldsAndWrites) {
  LlamaConfig c(nlohmann::json{{"num_attention_heads", 4}, {"hidden_size", 64}});
  // Hugging Face defaults for standard fields; they are not added to the record.
  EXPECT_EQ(c.num_key_value_heads(), 4);
  EXPECT_FALSE(c.attention_bias());
  // The default of 4 came from num_attention_heads. Reading it must leave the JSON untouched,
  // otherwise a later save would contain keys that the source config lacked.
  EXPECT_FALSE(c.has("num_key_value_heads"));
  // split_dlayer defaults to true; other training fields name themselves when missing.
  EXPECT_TRUE(c.split_dlayer());
  // These are the training fields without a default; split_dlayer, checked just above, is the
  // remaining one.
  for (const char* field : {"device", "checkpoint_interval", "checkpoint_grad_step", "seq_len", "one_layerspec",
                            "lora_alpha", "partition_method"}) {
    SCOPED_TRACE(field);
    try {
      if (std::string(field) == "partition_method")
        c.partition_method();
      else
        c.get<nlohmann::json>(field);
      // ADD_FAILURE records the problem without leaving the test, so the remaining fields are
      // still tried.
      ADD_FAILURE() << "no error";
    } catch (const vorlen::AttributeError& e) {
      EXPECT_NE(std::string(e.what()).find(field), std::string::npos) << e.what();
    }
  }
  c.set("_name_or_path", "/tmp/x");
  c.set("transformers_version", "4.43.0");
  // An explicit false has to win over the default of true, so the accessor must distinguish absent
  // from false.
  c.set("split_dlayer", false);
  EXPECT_FALSE(c.split_dlayer());
  EXPECT_EQ(c.get<std::string>("_name_or_path"), "/tmp/x");
  // set accepts a string for a numeric field; the ValueError comes from the accessor that tries to
  // convert it.
  c.set("hidden_size", "wide");
  EXPECT_THROW(c.hidden_size(), vorlen::ValueError);
  EXPECT_THROW(LlamaConfig::from_json_file("/nonexistent/config.json"), vorlen::FormatError);
}

TEST(ParallelConfig, FieldsAndDtypes) {
  ParallelConfig p(nlohmann::json{{"batch_size", 2}, {"seq_length", 65}, {"low_mem", true}});
  EXPECT_EQ(p.batch_size(), 2);
  EXPECT_EQ(p.seq_length(), 65);
  EXPECT_TRUE(p.low_mem());
  // With params_dtype absent the accessor falls back to 32-bit float; once set, the stored string
  // is mapped to the matching torch dtype.
  EXPECT_EQ(p.params_dtype(), c10::kFloat);
  p.set("params_dtype", "bfloat16");
  EXPECT_EQ(p.params_dtype(), c10::kBFloat16);
  ParallelConfig empty;
  EXPECT_THROW(empty.batch_size(), vorlen::AttributeError);
}

// Checks each name against a formula written out from elementary operations, so the expected
// values do not depend on the library's own activation kernels.
TEST(ACT2FN, NamesAndFormulas) {
  // 33 points from -4 to 4 give a step of 0.25 and include 0 exactly, covering both signs and the
  // kink of relu. Double precision leaves room for the tight tolerance below.
  at::Tensor x = torch::linspace(-4, 4, 33, torch::kDouble);
  // The constant sqrt(2/pi) of the tanh approximation to gelu, shared by the three names that use
  // that form.
  const double k = std::sqrt(2.0 / M_PI);
  struct Case {
    const char* name;
    at::Tensor expected;
  };
  std::vector<Case> cases = {
      {"silu", x / (1 + torch::exp(-x))},
      {"swish", x / (1 + torch::exp(-x))},
      {"gelu", 0.5 * x * (1 + torch::erf(x / std::sqrt(2.0)))},
      {"gelu_new", 0.5 * x * (1 + torch::tanh(k * (x + 0.044715 * x * x * x)))},
      {"gelu_fast", 0.5 * x * (1 + torch::tanh(k * (x + 0.044715 * x * x * x)))},
      {"gelu_pytorch_tanh", 0.5 * x * (1 + torch::tanh(k * (x + 0.044715 * x * x * x)))},
      {"quick_gelu", x / (1 + torch::exp(-1.702 * x))},
      {"relu", torch::clamp_min(x, 0)},
      {"relu2", torch::clamp_min(x, 0) * torch::clamp_min(x, 0)},
      {"tanh", torch::tanh(x)},
      {"sigmoid", 1 / (1 + torch::exp(-x))},
      {"mish", x * torch::tanh(torch::log1p(torch::exp(x)))},
      {"linear", x},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tolerance is tight enough to tell exact gelu from its tanh form: at x = 1 they give
    // about 0.84134 and 0.84119, a gap of roughly 1.5e-4.
    EXPECT_TRUE(torch::allclose(ACT2FN[c.name](x), c.expected, 1e-6, 1e-8));
  }
  try {
    // The lookup itself has to throw; the result is not called with a tensor.
    ACT2FN["nonexistent_act"];
    ADD_FAILURE();
  } catch (const vorlen::KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("nonexistent_act"), std::string::npos);
  }
}

// What vorlen writes as config.json: the Hugging Face fields only (the record in memory keeps
// its training fields), and reading it back gives the same model.
TEST(LlamaConfig, WrittenConfigIsTheHuggingFaceConfig) {
  const std::string path = ::testing::TempDir() + "/vorlen_config_written.json";
  LlamaConfig c = LlamaConfig::from_json_string(kRealConfig);
  // 96 differs from the derived 4096 / 32 = 128, so reading 96 back shows that the explicit width
  // was written and takes precedence.
  c.set("head_dim", 96);
  c.set("tie_word_embeddings", true);
  const nlohmann::json training = {{"device", "cpu"},           {"seq_len", 257},       {"partition_method", {0, 3, 6}},
                                   {"one_layerspec", true},     {"split_dlayer", true}, {"checkpoint_interval", 2},
                                   {"checkpoint_grad_step", 1}, {"lora_alpha", 16.0}};
  for (const auto& [k, v] : training.items()) c.set(k, v);
  // Equal sizes plus the membership loop tie this table to training_fields(). A field added there
  // must be added here too, or the checks below would not cover it.
  ASSERT_EQ(LlamaConfig::training_fields().size(), training.size());
  for (const auto& k : LlamaConfig::training_fields()) EXPECT_TRUE(training.contains(k)) << k;

  c.to_json_file(path);
  std::ifstream f(path);
  const nlohmann::json written = nlohmann::json::parse(f);
  nlohmann::json expected = nlohmann::json::parse(kRealConfig);
  expected["head_dim"] = 96;
  expected["tie_word_embeddings"] = true;
  EXPECT_EQ(written, expected);
  // Writing filters the output, not the record: the training values must still be in c after the
  // save.
  for (const auto& [k, v] : training.items()) EXPECT_EQ(c.raw(k), v) << k << " left the record in memory";

  // Read back: the same model (tensor names and shapes, head width, tying, scaling).
  const LlamaConfig back = LlamaConfig::from_json_file(path);
  EXPECT_EQ(back.json(), c.hf_fields());
  EXPECT_EQ(back.head_dim(), 96);
  EXPECT_TRUE(back.tie_word_embeddings());
  EXPECT_EQ(back.raw("rope_scaling"), c.raw("rope_scaling"));
  back.to_json_file(path);
  // A second write and read must change nothing, so saving is stable once the training fields are
  // gone.
  EXPECT_EQ(LlamaConfig::from_json_file(path).json(), back.json());
  std::remove(path.c_str());
}

// stamp_written picks torch_dtype by element count among floating-point tensors: bfloat16 has 64
// elements against 8 for float. The integer tensor has 100, the most of all, and must not win.
TEST(LlamaConfig, StampWrittenKeepsTheSourceVersionAndNamesTheTensorsDtype) {
  vorlen::io::TensorDict tensors;
  tensors.insert("a", torch::zeros({64}, torch::kBFloat16));
  tensors.insert("b", torch::zeros({8}, torch::kFloat));  // fewer elements: not the model's dtype
  tensors.insert("ids", torch::zeros({100}, torch::kLong));

  LlamaConfig from_hub = LlamaConfig::from_json_string(kRealConfig);
  // Set to a value that disagrees with the tensors, so the bfloat16 expected below can only come
  // from the stamp.
  from_hub.set("torch_dtype", "float32");
  from_hub.stamp_written("/out", tensors);
  EXPECT_EQ(from_hub.get<std::string>("transformers_version"), "4.43.0.dev0");
  EXPECT_EQ(from_hub.get<std::string>("torch_dtype"), "bfloat16");
  EXPECT_EQ(from_hub.get<std::string>("_name_or_path"), "/out");

  LlamaConfig fresh(nlohmann::json{{"hidden_size", 64}, {"torch_dtype", "float32"}});
  fresh.stamp_written("/elsewhere", vorlen::io::TensorDict());
  // Without a transformers_version in the record, the stamp fills in the library's constant; an
  // existing version, as above, is kept.
  EXPECT_EQ(fresh.get<std::string>("transformers_version"), kTransformersVersion);
  EXPECT_EQ(fresh.get<std::string>("torch_dtype"), "float32");  // nothing written: left as it was
}

// Every field the model cannot represent is refused, named in the message, before anything is
// built; a supported Llama 3.1 config (llama3 scaling) and a minimal one pass.
TEST(CheckSupported, RefusesWhatTheModelCannotRepresent) {
  struct Case {
    nlohmann::json fields;
    // Fragments that must all occur in the message, in no particular order.
    std::vector<std::string> message;
  };
  // The nested braces matter: a JSON initializer list made of pairs that start with a string
  // becomes an object. Among the values, 3 key/value heads do not divide 4 attention heads, and 7
  // is an odd head width. The second case names its scaling under "type" instead of "rope_type"
  // and omits the factor.
  const std::vector<Case> refused = {
      {{{"rope_scaling", {{"rope_type", "yarn"}, {"factor", 4.0}}}},
       {"rope_scaling", "unknown type 'yarn'", "default, linear, dynamic, llama3"}},
      {{{"rope_scaling", {{"type", "linear"}}}}, {"rope_scaling", "factor"}},
      {{{"hidden_act", "swiglu_x"}}, {"hidden_act 'swiglu_x'", "silu"}},
      {{{"mlp_bias", true}}, {"mlp_bias"}},
      {{{"model_type", "mistral"}}, {"model_type \"mistral\"", "\"llama\""}},
      {{{"num_key_value_heads", 3}}, {"num_key_value_heads 3", "num_attention_heads 4"}},
      {{{"head_dim", 7}}, {"head_dim (7)", "even"}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.fields.dump());
    // A supported base with head width 32 / 4 = 8, so the field laid over it is the sole reason
    // for the refusal.
    nlohmann::json j = {{"hidden_size", 32}, {"num_attention_heads", 4}, {"model_type", "llama"}};
    for (const auto& [k, v] : c.fields.items()) j[k] = v;
    try {
      check_supported(LlamaConfig(j), "/m/config.json");
      ADD_FAILURE() << "accepted";
    } catch (const vorlen::ValueError& e) {
      const std::string msg = e.what();
      // rfind with position 0 can match only at the start, so this tests that the message begins
      // with the source given to check_supported.
      EXPECT_EQ(msg.rfind("/m/config.json: ", 0), 0u) << msg;
      for (const auto& part : c.message) EXPECT_NE(msg.find(part), std::string::npos) << "'" << part << "' in " << msg;
    }
  }
  EXPECT_NO_THROW(check_supported(LlamaConfig::from_json_string(kRealConfig), "real"));
  // No model_type here: an absent one is accepted, while a different one is refused above.
  EXPECT_NO_THROW(check_supported(LlamaConfig(nlohmann::json{{"hidden_size", 32}, {"num_attention_heads", 4}}), ""));
  // Head width 12 times 4 heads is 48, not the hidden size of 32. An explicit head_dim need only
  // be even; it does not have to multiply back to hidden_size.
  EXPECT_NO_THROW(
      check_supported(LlamaConfig(nlohmann::json{
                          {"hidden_size", 32}, {"num_attention_heads", 4}, {"head_dim", 12}, {"mlp_bias", false}}),
                      ""));
}

// Each size is refused just past its ceiling and accepted at it; the parameter count is
// computed without wrapping; values out of range are refused naming the field.
TEST(ConfigLimits, EverySizeHasACeiling) {
  // A valid small model; each case below replaces fields in a fresh copy, so cases do not affect
  // one another.
  const nlohmann::json small = {{"hidden_size", 32},        {"intermediate_size", 48}, {"num_attention_heads", 4},
                                {"num_key_value_heads", 2}, {"num_hidden_layers", 2},  {"vocab_size", 64}};
  for (const SizeLimit& limit : size_limits()) {
    SCOPED_TRACE(limit.field);
    nlohmann::json j = small;
    // The ceiling is inclusive: max passes and max + 1 is refused. The loop follows size_limits(),
    // so a newly listed field is covered without editing the test.
    j[limit.field] = limit.max;
    EXPECT_NO_THROW(check_limits(LlamaConfig(j)));
    j[limit.field] = limit.max + 1;
    try {
      check_limits(LlamaConfig(j));
      ADD_FAILURE() << "accepted";
    } catch (const vorlen::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(
                    vorlen::str_cat(limit.field, " ", limit.max + 1, " is above the ceiling of ", limit.max), 0),
                0u)
          << e.what();
    }
  }
  struct Case {
    nlohmann::json fields;
    std::string message;  // the start of the message
  };
  // 18446744073709551615 is 2^64 - 1 and would turn into -1 as int64, giving the "at least 1"
  // message instead of the ceiling one. Integers must be JSON integers, so 32.0 and true are
  // refused. An epsilon of 0 is within range, but a rope_theta of 0 is not. In the last two cases
  // the individual sizes pass and the total is refused: the first comes to 7·2^58 + 2^39 +
  // 129·2^18, the second exceeds 2^46 · 2^20 = 2^66.
  const std::vector<Case> refused = {
      {{{"num_hidden_layers", 0}}, "num_hidden_layers must be at least 1, got 0"},
      {{{"vocab_size", -64}}, "vocab_size must be at least 1, got -64"},
      {{{"num_hidden_layers", nlohmann::json::parse("18446744073709551615")}},
       "num_hidden_layers 18446744073709551615 is above the ceiling"},
      {{{"hidden_size", 32.0}}, "hidden_size must be an integer, got 32.0"},
      {{{"head_dim", true}}, "head_dim must be an integer, got true"},
      {{{"rms_norm_eps", -1e-6}}, "rms_norm_eps must be a finite number of at least 0, got -1e-06"},
      {{{"rms_norm_eps", "small"}}, "rms_norm_eps must be a finite number of at least 0, got \"small\""},
      {{{"rope_theta", 0}}, "rope_theta must be a finite number above 0, got 0"},
      {{{"initializer_range", -1}}, "initializer_range must be a finite number of at least 0, got -1"},
      {{{"tie_word_embeddings", 1}}, "tie_word_embeddings must be true or false, got 1"},
      // 2^20 layers of hidden 2^18, 2^11 heads of 128, intermediate 2^21: V·H + L·(4·Q·H + 3·I·H + 2·H) + H +
      // V·H with Q = H, within int64.
      {{{"num_hidden_layers", 1 << 20},
        {"hidden_size", 1 << 18},
        {"num_attention_heads", 1 << 11},
        {"num_key_value_heads", 1 << 11},
        {"intermediate_size", 1 << 21}},
       "the model would have 2017613182851612672 parameters"},
      // Heads of width 2^14 make a query projection of 2^46 elements per layer: past int64.
      {{{"num_hidden_layers", 1 << 20},
        {"hidden_size", 1 << 18},
        {"num_attention_heads", 1 << 14},
        {"num_key_value_heads", 1 << 14},
        {"head_dim", 1 << 14}},
       "the model would have more than 2^63 parameters"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.fields.dump());
    nlohmann::json j = small;
    for (const auto& [k, v] : c.fields.items()) j[k] = v;
    try {
      check_limits(LlamaConfig(j));
      ADD_FAILURE() << "accepted";
    } catch (const vorlen::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  // Real models, the largest Llama among them, and Hugging Face's defaults pass.
  EXPECT_NO_THROW(check_limits(LlamaConfig::from_json_string(kRealConfig)));
  // By the same formula, with key and value projections of width 8 · 128 = 1024, this model has
  // 405853388800 parameters, so the limit on the total must stay above that.
  EXPECT_NO_THROW(check_limits(LlamaConfig(nlohmann::json{{"hidden_size", 16384},
                                                          {"intermediate_size", 53248},
                                                          {"num_hidden_layers", 126},
                                                          {"num_attention_heads", 128},
                                                          {"num_key_value_heads", 8},
                                                          {"vocab_size", 128256},
                                                          {"max_position_embeddings", 131072}})));
  // An empty record passes because check_limits does not demand presence; read_checked_config is
  // what reports a missing required field.
  EXPECT_NO_THROW(check_limits(LlamaConfig()));
}

// A config read from a file carries its path: read_checked_config's refusals, a field of the
// wrong type read later and ModelLayout's checks all name it.
TEST(ConfigLimits, RefusalsNameTheFile) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array, and path can
  // be built only after the call.
  char tmpl[] = "/tmp/vorlen_config_limits_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/config.json";
  // The temporary stream is destroyed at the end of the statement, so the file is complete before
  // anything reads it. Each call replaces the previous content.
  auto write = [&](const nlohmann::json& j) { std::ofstream(path) << j.dump(); };
  const nlohmann::json small = {{"hidden_size", 32},        {"intermediate_size", 48}, {"num_attention_heads", 4},
                                {"num_key_value_heads", 2}, {"num_hidden_layers", 2},  {"vocab_size", 64}};
  // Returns the refusal text, or "accepted" if the file loads, so a config that wrongly passes
  // shows up as a plain string mismatch.
  auto error_of = [&](const nlohmann::json& j) {
    write(j);
    try {
      read_checked_config(path);
    } catch (const vorlen::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  nlohmann::json j = small;
  // 2147483648 is 2^31, one past the int32 range; the message must show it unchanged, not wrapped
  // to a negative number.
  j["num_hidden_layers"] = 2147483648LL;
  EXPECT_EQ(error_of(j).rfind(path + ": num_hidden_layers 2147483648 is above the ceiling of 1048576", 0), 0u);
  j = small;
  j.erase("vocab_size");
  EXPECT_EQ(error_of(j), path + ": missing required field \"vocab_size\"");
  j = small;
  j["max_position_embeddings"] = -1;
  EXPECT_EQ(error_of(j), path + ": max_position_embeddings must be at least 1, got -1");

  j = small;
  // An explicit null for rope_scaling must pass the checks.
  j["rope_scaling"] = nullptr;
  j["pretraining_tp"] = "one";  // never checked, but read as a number it names the file
  write(j);
  const LlamaConfig c = read_checked_config(path);
  // The record remembers the path it was read from, which lets the conversion error below name the
  // file long after loading.
  EXPECT_EQ(c.source(), path);
  try {
    c.get<int64_t>("pretraining_tp");
    ADD_FAILURE() << "read";
  } catch (const vorlen::ValueError& e) {
    // Here the path follows the message in parentheses, unlike the refusals above, which start
    // with it.
    EXPECT_NE(std::string(e.what()).find("'pretraining_tp' has an unexpected value \"one\" (in " + path + ")"),
              std::string::npos)
        << e.what();
  }
  std::filesystem::remove_all(tmpl);
}
