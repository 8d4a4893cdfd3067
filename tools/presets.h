// Model presets of `vorlen init` and `vorlen bench train`.
#pragma once

#include <string>

#include "vorlen/model/llama/config/llama_config.h"

namespace vorlen::tools {

/// A complete Hugging Face Llama config.json record for "tiny" (hidden 256, 8 heads, 4 kv
/// heads, intermediate 688, 4 layers, byte-level vocabulary of 256) or "small" (hidden 512,
/// 8 heads, 4 kv heads, intermediate 1376, 8 layers, vocabulary 8192). UsageError otherwise.
model::llama::LlamaConfig preset_config(const std::string& name, const std::string& dtype = "float32");

}  // namespace vorlen::tools
