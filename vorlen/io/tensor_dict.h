// The mapping from tensor name to tensor that checkpoint files hold (insertion order kept).
#pragma once

#include <ATen/core/Tensor.h>
#include <torch/ordered_dict.h>

#include <string>

namespace vorlen::io {

using TensorDict = torch::OrderedDict<std::string, at::Tensor>;

}  // namespace vorlen::io
