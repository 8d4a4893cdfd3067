// What a job needs in memory, estimated before any work, against what the machine has: a job
// that cannot fit is refused with the estimate instead of ending in an out-of-memory kill.
#pragma once

#include <cstdint>
#include <string>

#include "vorlen/model/llama/build.h"
#include "vorlen/model/llama/config/llama_config.h"

namespace vorlen::model::llama {

/// One rank's memory, in bytes, by what holds it.
struct RankMemory {
  double weights = 0;      // its parameters x the parameter type's size
  double gradients = 0;    // training: one per parameter
  double optimizer = 0;    // training: AdamW's two moments per parameter
  double activations = 0;  // held for backward (training) or the working set (evaluation)
  double tables = 0;       // the stage's rotary tables and causal masks, and its modules' own state
  double total() const { return weights + gradients + optimizer + activations + tables; }
};

/// The job's need on this machine: every local rank's estimate added up.
struct MemoryNeed {
  double bytes = 0;
  int local_processes = 1;
  RankMemory largest;  // the rank that needs the most
};

/// The estimate for `local_processes` of `world_size` ranks on this machine (all of them
/// when equal; otherwise the same number of the lightest ranks, so the need is never
/// overstated). `grad_accum`: micro-batches per step; `training`: gradients, optimizer state
/// and the activations of the micro-batches in flight at each pipeline stage (1F1B: up to
/// pp - stage of them), else one micro-batch's working set. The activation figures are lower
/// bounds: the tensors every layer keeps and the logits. Each rotary embedding (one per fused
/// stage, one per attention layer of the per-layer layout) keeps cos and sin tables of
/// max(seq_len, max_position_embeddings) rows, each mask seq_len x seq_len booleans (none for
/// the "cuda" form), and every pipeline unit's modules some bookkeeping of their own.
/// `adapters_only`: training LoRA adapters on a frozen base, whose gradients and moments are
/// the adapters' (counted as none: a lower bound).
MemoryNeed estimate_memory(const ModelLayout& layout, const LlamaConfig& config, int world_size, int local_processes,
                           int64_t grad_accum, bool training, bool adapters_only = false);

/// This machine's memory for the job: the physical memory, or the control group's limit
/// when that is lower. 0 when it cannot be read.
double available_memory();

/// Throws ValueError when the estimate for `local_processes` of the job's ranks on this
/// machine (core::local_processes) exceeds the available memory, giving both, the rank's
/// breakdown and the settings that would shrink it.
void check_memory(const ModelLayout& layout, const LlamaConfig& config, int world_size, int local_processes,
                  int64_t grad_accum, bool training, bool adapters_only = false);

/// The memory that holding a whole checkpoint of `config` takes (init draws one, merge joins
/// one): every tensor at `element_bytes`, plus twice its largest tensor in float32 (one being
/// drawn or joined while its source is still held).
double checkpoint_memory(const LlamaConfig& config, double element_bytes);

/// Throws ValueError when checkpoint_memory exceeds the available memory, naming `operation`
/// ("init from /m/config.json"), the parameters and both figures.
void check_checkpoint_memory(const LlamaConfig& config, double element_bytes, const std::string& operation);

/// "1.5 GiB", "812.0 MiB".
std::string format_bytes(double bytes);

}  // namespace vorlen::model::llama
