/*
 * Gates a config before anything is built from it: the file is parsed, the required sizes are
 * confirmed present, and then the values are tested for limits, model type, head layout,
 * activation, biases and rope scaling. The first failure ends the run, so a message reports a
 * single problem. Presence comes before values so that an absent size is reported as missing.
 */
#include "vorlen/model/llama/config/supported.h"

#include "vorlen/common/errors.h"
#include "vorlen/model/llama/config/activations.h"
#include "vorlen/model/llama/config/limits.h"
#include "vorlen/model/llama/config/rope_scaling.h"

namespace vorlen::model::llama {

void check_supported(const LlamaConfig& c, const std::string& source) {
  const std::string at = source.empty() ? "" : source + ": ";
  // The checks inside throw without knowing the source; the catch at the end puts it in front once
  // for all of them.
  try {
    check_limits(c);
    if (c.has("model_type")) {
      const nlohmann::json& type = c.raw("model_type");
      if (!type.is_string() || type.get<std::string>() != "llama")
        throw ValueError(str_cat("model_type ", type.dump(), " is not supported (accepted: \"llama\")"));
    }
    const int64_t heads = c.num_attention_heads(), kv_heads = c.num_key_value_heads();
    if (heads <= 0) throw ValueError(str_cat("num_attention_heads must be positive, got ", heads));
    // Testing kv_heads for a positive value first keeps the modulo from dividing by zero. 32 heads
    // with 8 kv_heads pass as groups of 4; 32 with 6 leave a remainder of 2 and are refused.
    if (kv_heads <= 0 || heads % kv_heads != 0)
      throw ValueError(str_cat("num_attention_heads ", heads, " is not a multiple of num_key_value_heads ", kv_heads,
                               " (each key/value head serves a whole group of query heads)"));
    // Needs the positive head count established above: without an explicit field the width is
    // hidden_size / num_attention_heads, for example 4096 / 32 = 128.
    const int64_t head_dim = c.head_dim();
    if (head_dim <= 0 || head_dim % 2 != 0)
      throw ValueError(str_cat(c.has("head_dim") ? "head_dim" : "hidden_size / num_attention_heads", " (", head_dim,
                               ") must be a positive even number (the rotary embedding rotates halves of a head)"));
    const std::string act = c.hidden_act();
    if (!ACT2FN.contains(act)) {
      std::string known;
      for (const auto& n : ACT2FN.names()) known += (known.empty() ? "" : ", ") + n;
      throw ValueError(str_cat("hidden_act '", act, "' is not supported (known: ", known, ")"));
    }
    if (c.get_or<bool>("mlp_bias", false))
      throw ValueError("mlp_bias true is not supported: the MLP projections have no biases");
    // Called for its exceptions; the parsed result is dropped.
    rope_scaling_of(c);
  } catch (const ValueError& e) {
    throw ValueError(at + e.what());
  }
}

const std::vector<std::string>& required_sizes() {
  static const std::vector<std::string> sizes = {"hidden_size", "intermediate_size", "num_hidden_layers",
                                                 "num_attention_heads", "vocab_size"};
  return sizes;
}

LlamaConfig read_checked_config(const std::string& path) {
  LlamaConfig c = LlamaConfig::from_json_file(path);
  for (const auto& key : required_sizes())
    if (!c.has(key)) throw ValueError(str_cat(path, ": missing required field \"", key, "\""));
  check_supported(c, path);
  return c;
}

}  // namespace vorlen::model::llama
