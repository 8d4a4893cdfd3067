// ACT2FN: activation functions by the names Hugging Face configs use for hidden_act.
#pragma once

#include <ATen/core/Tensor.h>

#include <functional>
#include <string>
#include <vector>

namespace vorlen::model::llama {

using Activation = std::function<at::Tensor(const at::Tensor&)>;

class ActivationTable {
 public:
  /// The activation named `name`; throws KeyError naming it when the table has none.
  const Activation& operator[](const std::string& name) const;
  bool contains(const std::string& name) const;
  std::vector<std::string> names() const;
};

extern const ActivationTable ACT2FN;

}  // namespace vorlen::model::llama
