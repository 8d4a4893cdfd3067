// What the tensor-parallel layers read from the parallel configuration they are given.
#pragma once

#include <c10/core/ScalarType.h>

#include <cstdint>
#include <memory>

namespace vorlen::core::tensor_parallel {

class ModelParallelConfig {
 public:
  virtual ~ModelParallelConfig() = default;
  /// dtype of the parameters the layers create.
  virtual c10::ScalarType params_dtype() const = 0;
  /// Seed of the initialisation stream (used the first time a layer is built, see
  /// manual_seed in layers.h).
  virtual uint64_t init_seed() const = 0;
  /// Standard deviation of the normal initialisation of weights.
  virtual double init_method_std() const = 0;
};

using ModelParallelConfigPtr = std::shared_ptr<const ModelParallelConfig>;

}  // namespace vorlen::core::tensor_parallel
