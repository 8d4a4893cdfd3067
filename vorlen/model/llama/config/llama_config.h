// The model configuration: a Hugging Face Llama config.json plus the training fields the
// driver adds (device, layout and checkpointing settings).
//
//   auto config = std::make_shared<LlamaConfig>(LlamaConfig::from_json_file("ckpt/config.json"));
//   config->set("device", "cpu");
//   config->hidden_size();  // 4096
//
// Standard Hugging Face fields that a file omits read as Hugging Face's own defaults (as its
// LlamaConfig object would hold them) without being added to the file; the training fields
// have no defaults (except split_dlayer) and throw AttributeError naming them when missing.
//
// The record keeps its training fields in memory; a config.json written from it holds only the
// Hugging Face fields (hf_fields), so what vorlen writes is a clean Hugging Face config that
// reads back as the same model.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vorlen/io/tensor_dict.h"
#include "vorlen/model/llama/config/record.h"

namespace vorlen::model::llama {

/// Version string written as transformers_version into a config.json that has none: the
/// Hugging Face library release whose config.json and safetensors layout this writer follows.
inline constexpr const char* kTransformersVersion = "4.40.0";

class LlamaConfig : public Record {
 public:
  explicit LlamaConfig(nlohmann::json fields = nlohmann::json::object());
  /// The record of a JSON file (bounded in size and depth), its source() the path. Reads only:
  /// read_checked_config (config/supported.h) also checks what the file describes.
  static LlamaConfig from_json_file(const std::string& path);
  static LlamaConfig from_json_string(const std::string& text);
  /// Writes hf_fields() as config.json (atomically: a failed write leaves no partial file).
  void to_json_file(const std::string& path) const;

  /// The fields the training driver adds to a Hugging Face config, which no config.json
  /// carries: device, seq_len, partition_method, one_layerspec, split_dlayer,
  /// checkpoint_interval, checkpoint_grad_step, lora_alpha.
  static const std::vector<std::string>& training_fields();
  /// The record without its training fields: the Hugging Face config.json.
  nlohmann::json hf_fields() const;
  /// Sets what a writer of config.json records about the directory it writes beside
  /// `tensors`: _name_or_path = `dir`; torch_dtype = the dtype of the tensors (the one most
  /// elements have; unchanged when there are none); transformers_version = kTransformersVersion
  /// when the record has none (a version read from the source checkpoint is kept).
  void stamp_written(const std::string& dir, const io::TensorDict& tensors);

  // Hugging Face fields.
  int64_t hidden_size() const { return get_or<int64_t>("hidden_size", 4096); }
  int64_t intermediate_size() const { return get_or<int64_t>("intermediate_size", 11008); }
  int64_t num_hidden_layers() const { return get_or<int64_t>("num_hidden_layers", 32); }
  int64_t num_attention_heads() const { return get_or<int64_t>("num_attention_heads", 32); }
  int64_t num_key_value_heads() const { return get_or<int64_t>("num_key_value_heads", num_attention_heads()); }
  int64_t vocab_size() const { return get_or<int64_t>("vocab_size", 32000); }
  std::string hidden_act() const { return get_or<std::string>("hidden_act", "silu"); }
  double rms_norm_eps() const { return get_or<double>("rms_norm_eps", 1e-6); }
  double rope_theta() const { return get_or<double>("rope_theta", 10000.0); }
  int64_t max_position_embeddings() const { return get_or<int64_t>("max_position_embeddings", 2048); }
  bool attention_bias() const { return get_or<bool>("attention_bias", false); }
  bool tie_word_embeddings() const { return get_or<bool>("tie_word_embeddings", false); }
  double initializer_range() const { return get_or<double>("initializer_range", 0.02); }
  /// Width of one attention head: head_dim when given, else hidden_size / num_attention_heads.
  /// The one source of the head width: projections, rotary tables and attention scaling read
  /// it. Throws ValueError when num_attention_heads is not positive.
  int64_t head_dim() const;

  // Training fields.
  std::string device() const { return get<std::string>("device"); }
  bool split_dlayer() const { return get_or<bool>("split_dlayer", true); }
  const nlohmann::json& partition_method() const { return raw("partition_method"); }
  bool one_layerspec() const { return get<bool>("one_layerspec"); }
  int64_t checkpoint_interval() const { return get<int64_t>("checkpoint_interval"); }
  int64_t checkpoint_grad_step() const { return get<int64_t>("checkpoint_grad_step"); }
  int64_t seq_len() const { return get<int64_t>("seq_len"); }
  double lora_alpha() const { return get<double>("lora_alpha"); }
};

using LlamaConfigPtr = std::shared_ptr<LlamaConfig>;

}  // namespace vorlen::model::llama
