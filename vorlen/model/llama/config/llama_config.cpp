/*
 * Loads a Llama config from JSON, derives its head width and writes it back as a Hugging Face
 * config.json. Training fields live in the same record but are stripped from a copy on the way
 * out. A writer calls stamp_written before to_json_file, since the stamp changes the record that
 * is then serialised.
 */
#include "vorlen/model/llama/config/llama_config.h"

#include <ATen/core/Tensor.h>

#include <algorithm>
#include <map>

#include "vorlen/common/json_text.h"
#include "vorlen/io/atomic_file.h"
#include "vorlen/io/json_file.h"
#include "vorlen/model/llama/config/parallel_config.h"

namespace vorlen::model::llama {

LlamaConfig::LlamaConfig(nlohmann::json fields) : Record("LlamaConfig", std::move(fields)) {}

LlamaConfig LlamaConfig::from_json_string(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) throw ValueError("config is not valid JSON");
  return LlamaConfig(std::move(j));
}

LlamaConfig LlamaConfig::from_json_file(const std::string& path) {
  nlohmann::json j = io::read_json_file(path, io::kConfigJson);  // bounded in size and depth
  if (!j.is_object()) throw FormatError(str_cat(path, ": not a JSON object"));
  LlamaConfig config(std::move(j));
  // Lets later type errors on a field name this file; a record parsed from a string keeps an empty
  // source.
  config.set_source(path);
  return config;
}

void LlamaConfig::to_json_file(const std::string& path) const {
  io::write_file_atomic(path, json_dump(hf_fields(), 2) + "\n");
}

const std::vector<std::string>& LlamaConfig::training_fields() {
  static const std::vector<std::string> fields = {"device",
                                                  "seq_len",
                                                  "partition_method",
                                                  "one_layerspec",
                                                  "split_dlayer",
                                                  "checkpoint_interval",
                                                  "checkpoint_grad_step",
                                                  "lora_alpha"};
  return fields;
}

nlohmann::json LlamaConfig::hf_fields() const {
  // A copy, so the record keeps its training fields. Erasing a key that is absent does nothing.
  nlohmann::json out = json();
  for (const auto& key : training_fields()) out.erase(key);
  return out;
}

void LlamaConfig::stamp_written(const std::string& dir, const io::TensorDict& tensors) {
  set("_name_or_path", dir);
  // Counts elements, not tensors: one bfloat16 tensor of 1000 elements outweighs three float32
  // tensors of 10. Undefined and non-floating tensors are skipped.
  std::map<c10::ScalarType, int64_t> elements;
  for (const auto& item : tensors)
    if (item.value().defined() && at::isFloatingType(item.value().scalar_type()))
      elements[item.value().scalar_type()] += item.value().numel();
  // Without this guard, max_element would return end() and be dereferenced. On a tie the dtype
  // with the lower ScalarType value wins, so float16 beats float32. A floating dtype unknown to
  // dtype_name throws, after _name_or_path has already been set.
  if (!elements.empty()) {
    auto most = std::max_element(elements.begin(), elements.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    set("torch_dtype", dtype_name(most->first));
  }
  if (!has("transformers_version")) set("transformers_version", std::string(kTransformersVersion));
}

int64_t LlamaConfig::head_dim() const {
  if (has("head_dim")) return get<int64_t>("head_dim");
  const int64_t heads = num_attention_heads();
  // Rules out division by zero when the width has to be derived.
  if (heads <= 0)
    throw ValueError(str_cat("'LlamaConfig' field 'num_attention_heads' must be positive, got ", heads,
                             " (head_dim is hidden_size / num_attention_heads)"));
  return hidden_size() / heads;
}

}  // namespace vorlen::model::llama
