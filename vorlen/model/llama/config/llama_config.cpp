#include "vorlen/model/llama/config/llama_config.h"

#include "vorlen/io/atomic_file.h"
#include "vorlen/io/json_file.h"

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
  return LlamaConfig(std::move(j));
}

void LlamaConfig::to_json_file(const std::string& path) const {
  const std::string text = to_json_string();
  io::write_file_atomic(path, text);
}

int64_t LlamaConfig::head_dim() const {
  if (has("head_dim")) return get<int64_t>("head_dim");
  const int64_t heads = num_attention_heads();
  if (heads <= 0)
    throw ValueError(str_cat("'LlamaConfig' field 'num_attention_heads' must be positive, got ", heads,
                             " (head_dim is hidden_size / num_attention_heads)"));
  return hidden_size() / heads;
}

}  // namespace vorlen::model::llama
