/*
 * Turns the config's raw rope_scaling JSON into a RopeScaling in one forward pass: pick the kind,
 * then read and range-check the parameters that kind uses. An early return leaves the later
 * members at their struct defaults, so callers must look at type before using the llama3 members.
 * Bad input ends in a ValueError, not in a fallback to the default kind.
 */
#include "vorlen/model/llama/config/rope_scaling.h"

#include "vorlen/common/errors.h"

namespace vorlen::model::llama {

namespace {

// An explicit null counts as missing, and a quoted number such as "8.0" is refused, not converted;
// integers are widened to double.
double number(const nlohmann::json& rs, const std::string& kind, const char* field) {
  if (!rs.contains(field) || rs[field].is_null())
    throw ValueError(str_cat("rope_scaling of type '", kind, "' is missing the field '", field, "'"));
  if (!rs[field].is_number())
    throw ValueError(str_cat("rope_scaling field '", field, "' must be a number, got ", rs[field].dump()));
  return rs[field].get<double>();
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

const std::vector<std::string>& rope_scaling_types() {
  static const std::vector<std::string> types = {"default", "linear", "dynamic", "llama3"};
  return types;
}

RopeScaling rope_scaling_of(const LlamaConfig& config) {
  RopeScaling out;
  if (!config.has("rope_scaling")) return out;
  const nlohmann::json& rs = config.raw("rope_scaling");
  if (!rs.is_object()) throw ValueError(str_cat("rope_scaling must be an object or null, got ", rs.dump()));
  // A non-null rope_type wins even when type is also present, so {"rope_type": 3, "type":
  // "linear"} fails the string check below instead of falling back to linear.
  const char* kind_key = rs.contains("rope_type") && !rs["rope_type"].is_null() ? "rope_type" : "type";
  if (!rs.contains(kind_key) || !rs[kind_key].is_string())
    throw ValueError(str_cat("rope_scaling needs a string field 'type' or 'rope_type', got ", rs.dump()));
  out.type = rs[kind_key].get<std::string>();
  if (out.type == "default") return out;
  // The accepted names are spelled out here and again in rope_scaling_types(), which supplies the
  // message; a new kind has to be added to both.
  if (out.type != "linear" && out.type != "dynamic" && out.type != "llama3")
    throw ValueError(
        str_cat("rope_scaling: unknown type '", out.type, "' (supported: ", joined(rope_scaling_types()), ")"));
  out.factor = number(rs, out.type, "factor");
  // The negated comparison also refuses NaN, which a test for factor <= 0 would let through.
  if (!(out.factor > 0)) throw ValueError(str_cat("rope_scaling factor must be positive, got ", out.factor));
  if (out.type != "llama3") return out;
  out.low_freq_factor = number(rs, out.type, "low_freq_factor");
  out.high_freq_factor = number(rs, out.type, "high_freq_factor");
  out.original_max_position_embeddings = number(rs, out.type, "original_max_position_embeddings");
  if (!(out.low_freq_factor > 0) || !(out.high_freq_factor > out.low_freq_factor))
    throw ValueError(str_cat("rope_scaling of type 'llama3' needs 0 < low_freq_factor < high_freq_factor, got ",
                             out.low_freq_factor, " and ", out.high_freq_factor));
  if (!(out.original_max_position_embeddings > 0))
    throw ValueError(str_cat("rope_scaling original_max_position_embeddings must be positive, got ",
                             out.original_max_position_embeddings));
  return out;
}

}  // namespace vorlen::model::llama
