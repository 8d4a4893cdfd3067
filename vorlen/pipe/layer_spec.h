// Deferred layer construction: a LayerSpec names a layer type and holds its constructor
// arguments; the pipeline builds only the layers of its own stage from their specs.
#pragma once

#include <ATen/core/Tensor.h>
#include <torch/nn/module.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vorlen::pipe {

/// The tuple of tensors one stage hands to the next.
using Activations = std::vector<at::Tensor>;
using LayerForward = std::function<Activations(const Activations&)>;

/// A constructed layer: the module (registered as a child of the pipeline) and how to run it.
struct BuiltLayer {
  std::shared_ptr<torch::nn::Module> module;
  LayerForward forward;
  std::string type_name;
};

/// Readable name of a C++ type (demangled typeid).
std::string demangled_type_name(const std::type_info& type);

/// A named deferred factory.
///
///   // stores (config, parallel_config, 0, n) by value; builds make_shared<ParallelStartPipe>(...)
///   auto start = LayerSpec::make<ParallelStartPipe>(config, parallel_config, 0, n);
///   BuiltLayer layer = start.build();
///
/// T derives from torch::nn::Module and has `Activations forward(const Activations&)`.
class LayerSpec {
 public:
  using Factory = std::function<BuiltLayer()>;

  /// From a raw factory; its result's type_name is replaced by `type_name` when empty.
  LayerSpec(std::string type_name, Factory factory);

  template <class T, class... Args>
  static LayerSpec make(Args&&... args) {
    return make_named<T>(demangled_type_name(typeid(T)), std::forward<Args>(args)...);
  }

  template <class T, class... Args>
  static LayerSpec make_named(std::string type_name, Args&&... args) {
    auto stored = std::make_tuple(std::decay_t<Args>(std::forward<Args>(args))...);
    return LayerSpec(type_name, [stored = std::move(stored), type_name]() {
      std::shared_ptr<T> layer = std::apply([](const auto&... a) { return std::make_shared<T>(a...); }, stored);
      BuiltLayer built;
      built.forward = [layer](const Activations& in) -> Activations { return layer->forward(in); };
      built.module = std::move(layer);
      built.type_name = type_name;
      return built;
    });
  }

  /// Constructs the layer. Throws ValueError when the factory yields no module or forward.
  BuiltLayer build() const;
  const std::string& type_name() const { return type_name_; }

  /// Parameter count used by the "parameters" partitioning; when not given, the layer is
  /// built once on the CPU and counted.
  LayerSpec& num_parameters_hint(int64_t n) {
    num_parameters_hint_ = n;
    return *this;
  }
  int64_t num_parameters_hint() const { return num_parameters_hint_; }

 private:
  std::string type_name_;
  Factory factory_;
  int64_t num_parameters_hint_ = -1;
};

}  // namespace vorlen::pipe
