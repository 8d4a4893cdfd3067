// The per-micro-batch context a stage hands to each of its layers: the rotary tables and the
// causal masking argument.
#pragma once

#include <ATen/core/Tensor.h>

#include <variant>

namespace vorlen::model::llama {

/// (cos, sin) for positions 0 .. S-1, in the layout of the attention back end in use.
struct RotaryPair {
  at::Tensor cos;
  at::Tensor sin;
};

/// The causal masking argument: the boolean flag (CUDA back end; stages pass true) or a
/// boolean matrix, true where a query row must not see a key column (other back ends).
using Mask = std::variant<bool, at::Tensor>;

}  // namespace vorlen::model::llama
