// The parallel/training configuration handed to every sharded layer.
//
//   auto pc = std::make_shared<ParallelConfig>();
//   pc->set("batch_size", 4); pc->set("seq_length", 513); pc->set("low_mem", false);
#pragma once

#include <c10/core/ScalarType.h>

#include <memory>

#include "vorlen/core/tensor_parallel/config.h"
#include "vorlen/model/llama/config/record.h"

namespace vorlen::model::llama {

class ParallelConfig : public Record, public core::tensor_parallel::ModelParallelConfig {
 public:
  explicit ParallelConfig(nlohmann::json fields = nlohmann::json::object());

  int64_t batch_size() const { return get<int64_t>("batch_size"); }
  int64_t seq_length() const { return get<int64_t>("seq_length"); }
  bool low_mem() const { return get<bool>("low_mem"); }

  /// Parameter dtype of the sharded layers: "float32" (default), "bfloat16" or "float16".
  c10::ScalarType params_dtype() const override;
  /// Seed of the parameter initialisation; the same seed gives the same full model at every
  /// tensor-parallel size.
  uint64_t init_seed() const override { return get_or<uint64_t>("init_seed", 1234); }
  /// Standard deviation of the normal initialisation of projection and embedding weights.
  double init_method_std() const override { return get_or<double>("init_method_std", 0.02); }
};

using ParallelConfigPtr = std::shared_ptr<ParallelConfig>;

c10::ScalarType dtype_from_name(const std::string& name);
std::string dtype_name(c10::ScalarType dtype);

}  // namespace vorlen::model::llama
