// Tensors taken as model weights must hold real floating-point values: an integer, bool or
// complex tensor under a weight's name (a corrupt or mislabelled file) would otherwise be
// converted silently into garbage parameters. The readers still read such tensors; this is
// the check the loading code applies to what it takes as weights.
#pragma once

#include <c10/core/ScalarType.h>

#include <string>

#include "vorlen/io/tensor_dict.h"

namespace vorlen::io {

/// Throws vorlen::FormatError naming the file, the tensor and its dtype unless `dtype` is
/// a real floating-point type.
///
///   check_weight_dtype("model.safetensors", "lm_head.weight", t.scalar_type());
void check_weight_dtype(const std::string& file, const std::string& name, c10::ScalarType dtype);

/// check_weight_dtype for every tensor of `tensors`.
void check_weight_dtypes(const std::string& file, const TensorDict& tensors);

}  // namespace vorlen::io
