// The per-micro-batch context a stage hands to each of its layers: the rotary tables and the
// causal masking argument.
#pragma once

#include <ATen/core/Tensor.h>

#include <variant>

namespace vorlen::model::llama {

/// (cos, sin) for positions 0 .. S-1, in the layout of the attention back end in use; for packed
/// sequences, the positions (int64 [B, S], each token's position within its example) with the
/// tables of those positions ([B, 1, S, D]), and attention kept within each example.
struct RotaryPair {
  at::Tensor cos;
  at::Tensor sin;
  at::Tensor positions;  // undefined: one sequence per row
};

/// The causal masking argument: the boolean flag (CUDA back end; stages pass true) or a
/// boolean matrix, true where a query row must not see a key column (other back ends).
using Mask = std::variant<bool, at::Tensor>;

}  // namespace vorlen::model::llama
