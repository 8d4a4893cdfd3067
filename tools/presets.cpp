/*
 * Builds the configuration of one of two built-in model sizes as a JSON record with the keys of a
 * Hugging Face config.json. The keys both sizes share come first, the chosen size's are merged
 * over them, and LlamaConfig is constructed from the result.
 */
#include "tools/presets.h"

#include "tools/flags.h"

namespace vorlen::tools {

model::llama::LlamaConfig preset_config(const std::string& name, const std::string& dtype) {
  nlohmann::json j = {
      {"architectures", {"LlamaForCausalLM"}},
      {"model_type", "llama"},
      {"hidden_act", "silu"},
      {"rms_norm_eps", 1e-5},
      {"rope_theta", 10000.0},
      {"rope_scaling", nullptr},
      {"initializer_range", 0.02},
      {"attention_bias", false},
      {"attention_dropout", 0.0},
      {"mlp_bias", false},
      {"tie_word_embeddings", false},
      {"use_cache", true},
      {"pretraining_tp", 1},
      {"torch_dtype", dtype},
      {"bos_token_id", 1},
      {"eos_token_id", 2},
  };
  if (name == "tiny") {
    // update() adds these keys to the shared ones and would replace any of the same name. Heads
    // divide the hidden size evenly: 256 / 8 gives 32 per head here, 512 / 8 gives 64 for "small".
    j.update({{"hidden_size", 256},
              {"intermediate_size", 688},
              {"num_attention_heads", 8},
              {"num_key_value_heads", 4},
              {"num_hidden_layers", 4},
              {"vocab_size", 256},
              {"max_position_embeddings", 1024}});
  } else if (name == "small") {
    j.update({{"hidden_size", 512},
              {"intermediate_size", 1376},
              {"num_attention_heads", 8},
              {"num_key_value_heads", 4},
              {"num_hidden_layers", 8},
              {"vocab_size", 8192},
              {"max_position_embeddings", 2048}});
  } else {
    throw UsageError("unknown preset '" + name + "' (expected tiny or small)");
  }
  return model::llama::LlamaConfig(j);
}

}  // namespace vorlen::tools
