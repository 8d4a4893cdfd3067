/*
 * Builds configuration records from JSON and derives typed values from them. Text or a file is
 * parsed, checked to be an object and moved into a Record, whose accessors then supply the head
 * width and the parameter dtype. The two dtype functions translate between configuration names and
 * c10 scalar types.
 */
#include "vorlen/io/atomic_file.h"
#include "vorlen/io/json_file.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/config/parallel_config.h"

namespace vorlen::model::llama {

Record::Record(std::string type_name, nlohmann::json fields)
    : type_name_(std::move(type_name)), fields_(std::move(fields)) {
  // Tests the member, not the parameter, which has already been moved from.
  if (!fields_.is_object())
    throw ValueError(str_cat(type_name_, " must be built from a JSON object, got ", fields_.dump()));
}

const nlohmann::json& Record::raw(const std::string& key) const {
  // The check has to come first: operator[] on a const JSON object has undefined behaviour for a
  // missing key.
  if (!fields_.contains(key)) throw AttributeError(str_cat("'", type_name_, "' object has no attribute '", key, "'"));
  return fields_[key];
}

std::string Record::to_json_string() const { return fields_.dump(2) + "\n"; }

LlamaConfig::LlamaConfig(nlohmann::json fields) : Record("LlamaConfig", std::move(fields)) {}

LlamaConfig LlamaConfig::from_json_string(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error yields a discarded value. Valid text that is no object,
  // such as [1], passes here and is refused by the Record constructor.
  if (j.is_discarded()) throw ValueError("config is not valid JSON");
  return LlamaConfig(std::move(j));
}

LlamaConfig LlamaConfig::from_json_file(const std::string& path) {
  nlohmann::json j = io::read_json_file(path, io::kConfigJson);  // bounded in size and depth
  // Tested before construction so that the error names the path.
  if (!j.is_object()) throw FormatError(str_cat(path, ": not a JSON object"));
  return LlamaConfig(std::move(j));
}

void LlamaConfig::to_json_file(const std::string& path) const {
  const std::string text = to_json_string();
  io::write_file_atomic(path, text);
}

// An explicit head_dim wins; a null one counts as absent. Otherwise 4096 / 32 gives 128, and the
// integer division drops any remainder.
int64_t LlamaConfig::head_dim() const {
  if (has("head_dim")) return get<int64_t>("head_dim");
  const int64_t heads = num_attention_heads();
  if (heads <= 0)
    throw ValueError(str_cat("'LlamaConfig' field 'num_attention_heads' must be positive, got ", heads,
                             " (head_dim is hidden_size / num_attention_heads)"));
  return hidden_size() / heads;
}

ParallelConfig::ParallelConfig(nlohmann::json fields) : Record("ParallelConfig", std::move(fields)) {}

c10::ScalarType ParallelConfig::params_dtype() const {
  return dtype_from_name(get_or<std::string>("params_dtype", "float32"));
}

// Aliases collapse: "half" becomes kHalf, which dtype_name turns back into "float16". Matching is
// exact and case-sensitive.
c10::ScalarType dtype_from_name(const std::string& name) {
  if (name == "float32" || name == "float") return c10::kFloat;
  if (name == "bfloat16") return c10::kBFloat16;
  if (name == "float16" || name == "half") return c10::kHalf;
  if (name == "float64" || name == "double") return c10::kDouble;
  throw ValueError(str_cat("unknown dtype '", name, "' (expected float32, bfloat16 or float16)"));
}

std::string dtype_name(c10::ScalarType dtype) {
  switch (dtype) {
    case c10::kFloat:
      return "float32";
    case c10::kBFloat16:
      return "bfloat16";
    case c10::kHalf:
      return "float16";
    case c10::kDouble:
      return "float64";
    default:
      throw ValueError(str_cat("unsupported parameter dtype ", c10::toString(dtype)));
  }
}

}  // namespace vorlen::model::llama
