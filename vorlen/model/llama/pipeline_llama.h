// The Llama building blocks that the layers and the stages share, in one include:
//
//   LlamaRMSNorm (RMSNorm), rms_norm, fused_rms_norm   layers/rms_norm.h
//       (the fused kernel itself: vorlen/kernels/rms_norm.h)
//   LlamaRotaryEmbedding (RotaryEmbedding)             layers/rotary_embedding.h
//   repeat_kv                                          layers/repeat_kv.h
//
// Code inside the library includes the header of the piece it uses; this umbrella is for
// callers that want the set.
#pragma once

#include "vorlen/model/llama/layers/repeat_kv.h"
#include "vorlen/model/llama/layers/rms_norm.h"
#include "vorlen/model/llama/layers/rotary_embedding.h"
