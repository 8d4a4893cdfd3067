// The ceilings of a config.json's sizes: far above every released Llama, far below what the
// products of them can overflow. They are checked before anything is sized from the config, so
// a mistaken or hostile file (a layer count of 2^31, a width of a billion) is refused naming
// the field instead of ending in an allocation of terabytes or a count that wraps round.
#pragma once

#include <cstdint>
#include <vector>

#include "vorlen/model/llama/config/llama_config.h"

namespace vorlen::model::llama {

/// An integer field of config.json and the largest value it may take (it must be at least 1).
struct SizeLimit {
  const char* field;
  int64_t max;
};

/// num_hidden_layers 2^20, hidden_size 2^18, intermediate_size 2^21, num_attention_heads and
/// num_key_value_heads 2^14, head_dim 2^14, vocab_size 2^24, max_position_embeddings 2^24
/// (Llama 3.1 405B: 126 layers, hidden 16384, intermediate 53248, 128 heads, 8 key/value
/// heads, head width 128, a vocabulary of 128256, 131072 positions).
const std::vector<SizeLimit>& size_limits();

/// The most parameters a model may have, 2^48 (about 700 times Llama 3.1 405B): every count
/// and byte size computed from them stays far inside int64.
inline constexpr int64_t kMaxParameters = int64_t(1) << 48;

/// Throws ValueError naming the field and its value (the caller adds the file) when
///   a field of size_limits() is given but is not an integer in [1, its ceiling];
///   the parameter count (computed with overflow checks) exceeds kMaxParameters;
///   rms_norm_eps is not a finite number >= 0, rope_theta not a finite number > 0,
///   initializer_range not a finite number >= 0;
///   attention_bias or tie_word_embeddings is given but not a boolean.
/// Absent fields take Hugging Face's defaults, which are within the ceilings.
///
///   check_limits(config);  // "num_hidden_layers 2147483648 is above the ceiling of 1048576 ..."
void check_limits(const LlamaConfig& config);

}  // namespace vorlen::model::llama
