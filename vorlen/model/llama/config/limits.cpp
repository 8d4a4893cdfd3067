/*
 * Refuses a config whose values are out of range. Each integer field is first held to its own
 * ceiling, then flags and real numbers are checked by type and range, and last the parameter count
 * of the whole model is bounded. The order matters, because the count is computed from sizes that
 * have already passed.
 */
#include "vorlen/model/llama/config/limits.h"

#include <cmath>

#include "vorlen/common/errors.h"
#include "vorlen/model/llama/tensors.h"

namespace vorlen::model::llama {

const std::vector<SizeLimit>& size_limits() {
  static const std::vector<SizeLimit> limits = {
      {"num_hidden_layers", int64_t(1) << 20},   {"hidden_size", int64_t(1) << 18},
      {"intermediate_size", int64_t(1) << 21},   {"num_attention_heads", int64_t(1) << 14},
      {"num_key_value_heads", int64_t(1) << 14}, {"head_dim", int64_t(1) << 14},
      {"vocab_size", int64_t(1) << 24},          {"max_position_embeddings", int64_t(1) << 24},
  };
  return limits;
}

namespace {

// A number field, when given, must be finite and at least (`strict`: above) `low`.
void check_number(const LlamaConfig& c, const char* field, double low, bool strict) {
  // An absent or null field passes, leaving the accessor's default to apply.
  if (!c.has(field)) return;
  const nlohmann::json& v = c.raw(field);
  // Anything that is not a number becomes NAN, so the finite test below rejects strings and
  // booleans too. With low 0, a value of 0 passes for rms_norm_eps but fails for rope_theta, which
  // is strict.
  const double x = v.is_number() ? v.get<double>() : NAN;
  if (!std::isfinite(x) || x < low || (strict && x == low))
    throw ValueError(
        str_cat(field, " must be a finite number ", strict ? "above " : "of at least ", low, ", got ", v.dump()));
}

}  // namespace

void check_limits(const LlamaConfig& c) {
  for (const SizeLimit& limit : size_limits()) {
    if (!c.has(limit.field)) continue;
    const nlohmann::json& v = c.raw(limit.field);
    // A number written as 4096.0 is stored as floating point and is refused here.
    if (!v.is_number_integer()) throw ValueError(str_cat(limit.field, " must be an integer, got ", v.dump()));
    // An integer above int64 parses as unsigned: above every ceiling either way.
    if (v.is_number_unsigned() ? v.get<uint64_t>() > static_cast<uint64_t>(limit.max) : v.get<int64_t>() > limit.max)
      throw ValueError(str_cat(limit.field, " ", v.dump(), " is above the ceiling of ", limit.max,
                               " (far above any released Llama; see the user guide)"));
    // Runs after the ceiling test so the conversion cannot wrap: 2^64 - 1 would read as -1 and
    // draw this message instead of the one about the ceiling.
    if (v.get<int64_t>() < 1) throw ValueError(str_cat(limit.field, " must be at least 1, got ", v.dump()));
  }
  for (const char* flag : {"attention_bias", "tie_word_embeddings"})
    if (c.has(flag) && !c.raw(flag).is_boolean())
      throw ValueError(str_cat(flag, " must be true or false, got ", c.raw(flag).dump()));
  check_number(c, "rms_norm_eps", 0, false);
  check_number(c, "rope_theta", 0, true);
  check_number(c, "initializer_range", 0, false);

  // Every factor is within its ceiling now, but their products need not be.
  int64_t parameters = 0;
  // A hidden_size by intermediate_size matrix at both ceilings has 2^39 elements; over 2^20 layers
  // that is 2^59, far past the total allowed.
  try {
    parameters = model_parameters(c);
  } catch (const ValueError&) {
    parameters = -1;  // overflowed
  }
  // Exactly 2^48 is accepted. The negative marker selects the "more than 2^63" wording, as no real
  // count is available then.
  if (parameters < 0 || parameters > kMaxParameters)
    throw ValueError(
        str_cat("the model would have ", parameters < 0 ? std::string("more than 2^63") : std::to_string(parameters),
                " parameters (num_hidden_layers ", c.num_hidden_layers(), ", hidden_size ", c.hidden_size(),
                ", intermediate_size ", c.intermediate_size(), ", num_attention_heads ", c.num_attention_heads(),
                " x head_dim ", c.head_dim(), ", vocab_size ", c.vocab_size(), "), more than the ceiling of 2^48"));
}

}  // namespace vorlen::model::llama
