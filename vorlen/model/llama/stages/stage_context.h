// The settings a model's first stages read at every forward: the values of the stage globals
// (protocol.h), held per model. A stage takes them from the parallel configuration it is built
// with, so two models in one process (a training and an evaluation model with another
// sequence length or micro-batch) each run with their own.
#pragma once

#include <cstdint>

#include "vorlen/model/llama/config/parallel_config.h"

namespace vorlen::model::llama {

struct StageContext {
  int64_t rank = -1;       // RANK: this process's global rank
  int64_t src = -1;        // SRC: global rank of the tensor-parallel source rank
  bool low_mem = false;    // LOW: only the source rank holds the micro-batch
  int64_t batch_size = 1;  // BS: micro-batch rows (receive buffers)
  int64_t slen = 2047;     // SLEN: fixed token width of one sample

  /// The context of a model built with `parallel_config` on this process: batch_size,
  /// seq_length - 1 and low_mem from the record (AttributeError naming a missing field), rank
  /// and source rank from parallel_state.
  static StageContext of(const ParallelConfig& parallel_config);
  /// Writes the process-wide stage globals, for callers that read them.
  void publish() const;
  /// This rank feeds its tensor-parallel group in low-memory mode.
  bool is_source() const { return rank == src; }
};

}  // namespace vorlen::model::llama
