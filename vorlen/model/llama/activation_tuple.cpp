/*
 * Converts between the flat tensor vector that pipeline stages exchange and its named fields,
 * checking the element count, and pads tensors along dimension 1.
 */
#include "vorlen/model/llama/activation_tuple.h"

#include <ATen/ATen.h>

#include "vorlen/common/errors.h"

namespace vorlen::model::llama {

std::pair<at::Tensor, at::Tensor> unpack_pair(const Activations& inputs, const char* stage) {
  if (inputs.size() != 2)
    throw ValueError(str_cat(stage, ": ", inputs.size() > 2 ? "too many" : "not enough",
                             " values to unpack (expected 2, got ", inputs.size(), ")"));
  return {inputs[0], inputs[1]};
}

Activations StageTuple::pack() const {
  // Undefined positions are left out instead of packed, so unpack_stage sees two elements and
  // hands back an undefined tensor again.
  if (positions.defined()) return {x, labels, positions};
  return {x, labels};
}

StageTuple unpack_stage(const Activations& inputs, const char* stage) {
  if (inputs.size() != 2 && inputs.size() != 3)
    throw ValueError(str_cat(stage, ": ", inputs.size() > 3 ? "too many" : "not enough",
                             " values to unpack (expected 2, or 3 with positions; got ", inputs.size(), ")"));
  return {inputs[0], inputs[1], inputs.size() == 3 ? inputs[2] : at::Tensor()};
}

at::Tensor pad_dim1(const at::Tensor& t, int64_t pad, double value) {
  if (pad <= 0) return t;
  // Only dimension 1 changes, so the filler matches t everywhere else, as cat requires; t needs at
  // least two dimensions.
  auto sizes = t.sizes().vec();
  sizes[1] = pad;
  return at::cat({t, at::full(sizes, value, t.options())}, 1);
}

}  // namespace vorlen::model::llama
