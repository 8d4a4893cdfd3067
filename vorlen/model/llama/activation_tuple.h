// The tuple every pipeline stage takes and returns, and the loss receives from the last one:
// (token ids, hidden states or logits; labels), and for packed sequences a third tensor, the
// positions: int64 [B, L], each token's position within its example (0 where an example
// starts), which every stage passes on and the last stage drops. The loss receives exactly two.
// Labels are int64 target ids; kIgnoreIndex marks a position the loss does not count.
//
// Stages and the loss share these helpers; what the tuple holds at each stage boundary is the
// stage protocol (stages/protocol.h); the settings a stage reads, its StageContext.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace vorlen::model::llama {

using Activations = std::vector<at::Tensor>;

/// The label value the loss ignores.
inline constexpr int64_t kIgnoreIndex = -100;

/// Splits a stage input into its two elements; any other count is a ValueError naming `stage`.
std::pair<at::Tensor, at::Tensor> unpack_pair(const Activations& inputs, const char* stage);

/// A stage's input or output: x and labels, and positions (undefined unless packed).
struct StageTuple {
  at::Tensor x, labels, positions;
  /// (x, labels) or (x, labels, positions).
  Activations pack() const;
};

/// Splits a stage input of two or three elements; any other count is a ValueError naming `stage`.
StageTuple unpack_stage(const Activations& inputs, const char* stage);

/// Appends `pad` positions along dimension 1 filled with `value` (same dtype and device);
/// pad <= 0 returns t itself.
at::Tensor pad_dim1(const at::Tensor& t, int64_t pad, double value);

}  // namespace vorlen::model::llama
