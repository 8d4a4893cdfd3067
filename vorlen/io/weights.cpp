/*
 * Refuses tensors that are not floating point before they serve as model weights; the check of a
 * whole dictionary applies the single-tensor check in order and stops at the first failure.
 */
#include "vorlen/io/weights.h"

#include "vorlen/common/errors.h"

namespace vorlen::io {

void check_weight_dtype(const std::string& file, const std::string& name, c10::ScalarType dtype) {
  if (c10::isFloatingType(dtype)) return;
  throw FormatError(str_cat(file, ": tensor '", name, "' has dtype ", c10::toString(dtype),
                            "; model weights must be floating point (float32, bfloat16, float16 or float64)"));
}

void check_weight_dtypes(const std::string& file, const TensorDict& tensors) {
  for (const auto& item : tensors) check_weight_dtype(file, item.key(), item.value().scalar_type());
}

}  // namespace vorlen::io
