// What passes between pipeline stages, and the process-wide stage globals.
//
// Every stage takes and returns a two-element tuple (hidden states or token ids or logits;
// labels), or for packed sequences a three-element one (…; labels; positions, int64 [B, L]
// like the ids, passed on unchanged and dropped by the last stage). In the fused layout labels[0][0] carries the real
// sequence length seq_len and every inter-stage tensor has the fixed width SLEN; in the per-layer layout widths are the
// data's own. Pads: hidden states and logits zeros, token ids 0, labels -100.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>

#include "vorlen/model/llama/activation_tuple.h"
#include "vorlen/model/llama/stages/stage_context.h"

namespace vorlen::model::llama {

// Stage globals, written by the pipeline model's construction (the latest construction's
// values) for callers that read them. No stage reads them: each reads its own model's
// StageContext (stage_context.h), which holds the same values.
inline int64_t RANK = -1;    // this process's global rank
inline int64_t SRC = -1;     // global rank of the tensor-parallel source rank
inline bool LOW = false;     // low-memory input: only SRC holds the micro-batch
inline int64_t BS = 1;       // micro-batch rows (receive buffers)
inline int64_t SLEN = 2047;  // fixed token width of one sample

/// The sequence-length marker labels[0][0] as a host integer.
int64_t read_seq_len(const at::Tensor& labels);

/// Per-layer layout, low-memory mode: the source rank broadcasts cat(ids, labels)
/// [2 BS, SLEN] (with positions defined, cat(ids, labels, positions) [3 BS, SLEN]) over the
/// tensor group; other ranks replace theirs by the parts received. The source keeps its own.
/// BS, SLEN and the ranks are those of `stage`; every rank's tuple has the same elements.
void packed_input_broadcast(const StageContext& stage, at::Tensor& ids, at::Tensor& labels, at::Tensor& positions);

/// Fused layout, low-memory mode: the source rank pads ids to SLEN (0), labels to SLEN + 1
/// (-100) and defined positions to SLEN (0); other ranks receive ids [BS, SLEN], labels
/// [BS, SLEN + 1] and positions [BS, SLEN]. One broadcast each, ids first.
void padded_input_broadcast(const StageContext& stage, at::Tensor& ids, at::Tensor& labels, at::Tensor& positions);

}  // namespace vorlen::model::llama
