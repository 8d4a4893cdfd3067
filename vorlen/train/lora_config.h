// The settings of LoRA adapters (rank, alpha, dropout, the projections they target) and their
// record in a PEFT adapter directory, adapter_config.json.
//
//   LoraConfig c = LoraConfig().rank(16).alpha(32).targets(parse_lora_targets("q,v"));
//   c.validate();
//   nlohmann::json j = adapter_config_json(c, "/models/llama");   // what PEFT writes
//   LoraConfig back = lora_config_from_json(j, "adapter_config.json");
//
// Targets are Hugging Face module names of a decoder layer's projections: q_proj, k_proj,
// v_proj, o_proj, gate_proj, up_proj, down_proj.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "vorlen/common/setting.h"

namespace vorlen::train {

inline constexpr const char* kAdapterConfigName = "adapter_config.json";
inline constexpr const char* kAdapterModelName = "adapter_model.safetensors";

/// The projections an adapter can target, in layer order: q_proj, k_proj, v_proj, o_proj,
/// gate_proj, up_proj, down_proj.
const std::vector<std::string>& lora_projections();

/// A comma-separated list of targets, each a short name (q, k, v, o, gate, up, down) or a
/// module name (q_proj, …); "all" or "all-linear" is every projection. Returns module names
/// in layer order, each once. ValueError naming an unknown entry.
///
///   parse_lora_targets("v,q");  // {"q_proj", "v_proj"}
std::vector<std::string> parse_lora_targets(const std::string& list);

struct LoraConfig {
  /// r: the rank of every adapter (rows of A, columns of B).
  VORLEN_SETTING(int64_t, rank) = 8;
  /// The adapter's output is scaled by alpha / r.
  VORLEN_SETTING(double, alpha) = 16.0;
  /// Dropout probability on each adapter's input (training only).
  VORLEN_SETTING(double, dropout) = 0.0;
  /// Module names of the targeted projections, in layer order (parse_lora_targets).
  VORLEN_SETTING(std::vector<std::string>, targets) = lora_projections();

 public:
  double scaling() const { return alpha_ / static_cast<double>(rank_); }
  bool targets(const std::string& projection) const;
  /// ValueError naming the setting (`lora_rank`, `lora_alpha`, `lora_dropout`,
  /// `lora_targets`) and its value.
  void validate() const;
  /// "r 16, alpha 32, dropout 0.05 on q_proj, v_proj".
  std::string describe() const;
};

/// adapter_config.json as PEFT writes it for a causal-LM LoRA: peft_type "LORA", task_type
/// "CAUSAL_LM", r, lora_alpha, lora_dropout, target_modules, base_model_name_or_path, and
/// every other key PEFT writes at its default (bias "none", fan_in_fan_out false,
/// init_lora_weights true, inference_mode true, use_rslora false, use_dora false, …).
nlohmann::json adapter_config_json(const LoraConfig& config, const std::string& base_model);

/// The settings of an adapter_config.json (`path` names it in messages). Throws FormatError
/// naming the file and the key for anything this LoRA cannot reproduce: another peft_type, a
/// target outside the projections (or a pattern given as one string), bias other than
/// "none", fan_in_fan_out, rsLoRA or DoRA, per-module rank or alpha patterns, a subset of
/// layers, modules_to_save; and for a missing or mistyped r, lora_alpha or target_modules.
LoraConfig lora_config_from_json(const nlohmann::json& adapter_config, const std::string& path);

}  // namespace vorlen::train
