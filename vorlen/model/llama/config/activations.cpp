/*
 * Maps activation names to tensor functions. The entries sit in one map built on first use and
 * never altered afterwards, and the lookup methods read it, so the ACT2FN object itself carries no
 * state. An unknown name ends in a KeyError that lists the known ones.
 */
#include "vorlen/model/llama/config/activations.h"

#include <ATen/ATen.h>

#include <cmath>
#include <map>

#include "vorlen/common/errors.h"

namespace vorlen::model::llama {
namespace {

const std::map<std::string, Activation>& table() {
  static const std::map<std::string, Activation> t = [] {
    std::map<std::string, Activation> m;
    const double k = std::sqrt(2.0 / M_PI);
    // Must precede the swish line, which copies this entry; operator[] on an absent key would
    // insert an empty function instead.
    m["silu"] = [](const at::Tensor& x) { return at::silu(x); };
    m["swish"] = m["silu"];
    m["gelu"] = [](const at::Tensor& x) { return at::gelu(x); };
    m["gelu_pytorch_tanh"] = [](const at::Tensor& x) { return at::gelu(x, "tanh"); };
    // Captures k by value because the lambda outlives this initialiser. For x = 1 the tanh
    // argument is about 0.834, giving 0.5 * (1 + 0.682), about 0.841.
    m["gelu_new"] = [k](const at::Tensor& x) {
      return 0.5 * x * (1.0 + at::tanh(k * (x + 0.044715 * at::pow(x, 3.0))));
    };
    m["gelu_fast"] = [](const at::Tensor& x) {
      return 0.5 * x * (1.0 + at::tanh(x * 0.7978845608 * (1.0 + 0.044715 * x * x)));
    };
    m["quick_gelu"] = [](const at::Tensor& x) { return x * at::sigmoid(1.702 * x); };
    m["gelu_10"] = [](const at::Tensor& x) { return at::clamp(at::gelu(x), -10, 10); };
    m["relu"] = [](const at::Tensor& x) { return at::relu(x); };
    m["relu2"] = [](const at::Tensor& x) { return at::square(at::relu(x)); };
    m["relu6"] = [](const at::Tensor& x) { return at::hardtanh(x, 0.0, 6.0); };
    m["leaky_relu"] = [](const at::Tensor& x) { return at::leaky_relu(x); };
    m["tanh"] = [](const at::Tensor& x) { return at::tanh(x); };
    m["sigmoid"] = [](const at::Tensor& x) { return at::sigmoid(x); };
    m["mish"] = [](const at::Tensor& x) { return at::mish(x); };
    // Returns the same tensor handle, so an in-place write to the result also changes the input.
    m["linear"] = [](const at::Tensor& x) { return x; };
    return m;
  }();
  return t;
}

}  // namespace

const ActivationTable ACT2FN;

// The reference stays valid until program exit, since the map is static and constant.
const Activation& ActivationTable::operator[](const std::string& name) const {
  auto it = table().find(name);
  if (it == table().end()) {
    std::string known;
    for (const auto& [n, f] : table()) known += (known.empty() ? "" : ", ") + n;
    throw KeyError(str_cat("activation function '", name, "' not found in ACT2FN (known: ", known, ")"));
  }
  return it->second;
}

bool ActivationTable::contains(const std::string& name) const { return table().count(name) > 0; }

std::vector<std::string> ActivationTable::names() const {
  std::vector<std::string> out;
  for (const auto& [n, f] : table()) out.push_back(n);
  return out;
}

}  // namespace vorlen::model::llama
