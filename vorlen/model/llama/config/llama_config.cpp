#include "vorlen/model/llama/config/llama_config.h"

#include <fstream>
#include <sstream>

#include "vorlen/io/atomic_file.h"

namespace vorlen::model::llama {

LlamaConfig::LlamaConfig(nlohmann::json fields) : Record("LlamaConfig", std::move(fields)) {}

LlamaConfig LlamaConfig::from_json_string(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) throw ValueError("config is not valid JSON");
  return LlamaConfig(std::move(j));
}

LlamaConfig LlamaConfig::from_json_file(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw FormatError(str_cat("cannot open config file ", path));
  std::stringstream ss;
  ss << f.rdbuf();
  nlohmann::json j = nlohmann::json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) throw FormatError(str_cat(path, ": not a JSON object"));
  return LlamaConfig(std::move(j));
}

void LlamaConfig::to_json_file(const std::string& path) const {
  const std::string text = to_json_string();
  io::write_file_atomic(path, text);
}

int64_t LlamaConfig::head_dim() const {
  if (has("head_dim")) return get<int64_t>("head_dim");
  return hidden_size() / num_attention_heads();
}

}  // namespace vorlen::model::llama
