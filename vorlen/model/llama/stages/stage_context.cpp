/*
 * Gathers a model's stage settings from its parallel configuration and this process's ranks, and
 * copies them into the process-wide globals when asked.
 */
#include "vorlen/model/llama/stages/stage_context.h"

#include "vorlen/core/parallel_state.h"
#include "vorlen/model/llama/stages/protocol.h"

namespace vorlen::model::llama {

StageContext StageContext::of(const ParallelConfig& pc) {
  namespace ps = core::parallel_state;
  StageContext c;
  c.rank = ps::get_rank();
  c.src = ps::get_tensor_model_parallel_src_rank();
  c.batch_size = pc.batch_size();
  // seq_length 2048 gives 2047, the default width.
  c.slen = pc.seq_length() - 1;
  c.low_mem = pc.low_mem();
  return c;
}

void StageContext::publish() const {
  RANK = rank;
  SRC = src;
  BS = batch_size;
  SLEN = slen;
  LOW = low_mem;
}

}  // namespace vorlen::model::llama
