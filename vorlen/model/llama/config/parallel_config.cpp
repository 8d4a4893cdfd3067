/*
 * Resolves the parameter dtype of the sharded layers from its configured name, falling back to
 * float32 when the field is absent or null. The name lookup and its inverse are free functions, so
 * LlamaConfig uses the inverse when stamping torch_dtype.
 */
#include "vorlen/model/llama/config/parallel_config.h"

namespace vorlen::model::llama {

ParallelConfig::ParallelConfig(nlohmann::json fields) : Record("ParallelConfig", std::move(fields)) {}

c10::ScalarType ParallelConfig::params_dtype() const {
  return dtype_from_name(get_or<std::string>("params_dtype", "float32"));
}

c10::ScalarType dtype_from_name(const std::string& name) {
  if (name == "float32" || name == "float") return c10::kFloat;
  if (name == "bfloat16") return c10::kBFloat16;
  if (name == "float16" || name == "half") return c10::kHalf;
  if (name == "float64" || name == "double") return c10::kDouble;
  throw ValueError(str_cat("unknown dtype '", name, "' (expected float32, bfloat16 or float16)"));
}

// Yields one canonical name per dtype, each accepted by dtype_from_name; any other dtype throws.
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
