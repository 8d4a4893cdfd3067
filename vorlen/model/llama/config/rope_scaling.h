// The rope_scaling field of a Llama config: the kinds of rotary-embedding scaling the model
// supports and their parameters, read and checked in one place (the rotary embedding builds
// its tables from the result; the model check refuses an unsupported kind before any work).
//
//   "rope_scaling": null                                   -> type "default"
//   {"type": "linear", "factor": 2.0}                      -> positions divided by factor
//   {"rope_type": "dynamic", "factor": 2.0}                -> NTK base growth beyond the context
//   {"rope_type": "llama3", "factor": 8.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
//    "original_max_position_embeddings": 8192}             -> Llama 3 frequency adjustment
#pragma once

#include <string>
#include <vector>

#include "vorlen/model/llama/config/llama_config.h"

namespace vorlen::model::llama {

struct RopeScaling {
  std::string type = "default";
  double factor = 1.0;                          // linear, dynamic, llama3
  double low_freq_factor = 0;                   // llama3
  double high_freq_factor = 0;                  // llama3
  double original_max_position_embeddings = 0;  // llama3
};

/// The supported kinds, in the order messages list them: default, linear, dynamic, llama3.
const std::vector<std::string>& rope_scaling_types();

/// The config's rope_scaling (absent or null: the default kind). The kind is read from
/// "rope_type", or "type" when that is absent. Throws ValueError naming rope_scaling: not an
/// object, no kind, an unknown kind (listing the supported ones), a missing or non-numeric
/// parameter of the kind, or a parameter out of range.
RopeScaling rope_scaling_of(const LlamaConfig& config);

}  // namespace vorlen::model::llama
