#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cstdio>
#include <fstream>

#include "vorlen/model/llama/config/activations.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/config/parallel_config.h"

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

TEST(LlamaConfig, RealConfigRoundTripsWithoutLoss) {
  const std::string path = ::testing::TempDir() + "/vorlen_config_rt.json";
  {
    std::ofstream f(path);
    f << kRealConfig;
  }
  LlamaConfig c = LlamaConfig::from_json_file(path);
  EXPECT_EQ(c.hidden_size(), 4096);
  EXPECT_EQ(c.num_key_value_heads(), 8);
  EXPECT_DOUBLE_EQ(c.rope_theta(), 500000.0);
  EXPECT_DOUBLE_EQ(c.rms_norm_eps(), 1e-5);
  EXPECT_EQ(c.head_dim(), 128);
  c.to_json_file(path);
  LlamaConfig back = LlamaConfig::from_json_file(path);
  EXPECT_EQ(back.json(), nlohmann::json::parse(kRealConfig));
  std::remove(path.c_str());
}

TEST(LlamaConfig, DefaultsMissingFieldsAndWrites) {
  LlamaConfig c(nlohmann::json{{"num_attention_heads", 4}, {"hidden_size", 64}});
  // Hugging Face defaults for standard fields; they are not added to the record.
  EXPECT_EQ(c.num_key_value_heads(), 4);
  EXPECT_FALSE(c.attention_bias());
  EXPECT_FALSE(c.has("num_key_value_heads"));
  // split_dlayer defaults to true; other training fields name themselves when missing.
  EXPECT_TRUE(c.split_dlayer());
  for (const char* field : {"device", "checkpoint_interval", "checkpoint_grad_step", "seq_len", "one_layerspec",
                            "lora_alpha", "partition_method"}) {
    SCOPED_TRACE(field);
    try {
      if (std::string(field) == "partition_method")
        c.partition_method();
      else
        c.get<nlohmann::json>(field);
      ADD_FAILURE() << "no error";
    } catch (const vorlen::AttributeError& e) {
      EXPECT_NE(std::string(e.what()).find(field), std::string::npos) << e.what();
    }
  }
  c.set("_name_or_path", "/tmp/x");
  c.set("transformers_version", "4.43.0");
  c.set("split_dlayer", false);
  EXPECT_FALSE(c.split_dlayer());
  EXPECT_EQ(c.get<std::string>("_name_or_path"), "/tmp/x");
  c.set("hidden_size", "wide");
  EXPECT_THROW(c.hidden_size(), vorlen::ValueError);
  EXPECT_THROW(LlamaConfig::from_json_file("/nonexistent/config.json"), vorlen::FormatError);
}

TEST(ParallelConfig, FieldsAndDtypes) {
  ParallelConfig p(nlohmann::json{{"batch_size", 2}, {"seq_length", 65}, {"low_mem", true}});
  EXPECT_EQ(p.batch_size(), 2);
  EXPECT_EQ(p.seq_length(), 65);
  EXPECT_TRUE(p.low_mem());
  EXPECT_EQ(p.params_dtype(), c10::kFloat);
  p.set("params_dtype", "bfloat16");
  EXPECT_EQ(p.params_dtype(), c10::kBFloat16);
  ParallelConfig empty;
  EXPECT_THROW(empty.batch_size(), vorlen::AttributeError);
}

TEST(ACT2FN, NamesAndFormulas) {
  at::Tensor x = torch::linspace(-4, 4, 33, torch::kDouble);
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
    EXPECT_TRUE(torch::allclose(ACT2FN[c.name](x), c.expected, 1e-6, 1e-8));
  }
  try {
    ACT2FN["nonexistent_act"];
    ADD_FAILURE();
  } catch (const vorlen::KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("nonexistent_act"), std::string::npos);
  }
}
