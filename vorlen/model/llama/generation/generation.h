// Autoregressive generation with the pipeline model: a key/value cache per attention layer,
// batched prompts, sampling, and the step protocol between pipeline stages.
//
// B = rows (prompts), P = longest prompt, N = new tokens, T = P + N cache slots, H = hidden,
// D = head width, NKV/tp = this rank's key/value heads, V = vocabulary, /tp a sharded dimension.
//
// Prompts are left-padded to P: row b with L_b tokens sits in slots [P - L_b, P). Slot j of
// row b has position j - (P - L_b), so every real token keeps the position it has alone, and
// a query in slot i sees the keys of slots [P - L_b, i] only. (A pad slot sees itself, so
// its softmax is defined; no real query ever reads it.) All rows advance one slot per step.
//
// One step on every rank: the first stage embeds the step's tokens [B, n], each stage runs its
// layers on [B, n, H] reading and extending its own caches and sends the result to the next
// stage; the last stage takes the logits of the final slot (gathered over the tensor group),
// samples, and the tokens go to every rank (tensor group from its first rank, then each
// pipeline group from its last stage), so all ranks agree which rows have finished.
//
//   CachedDecoder decoder(*model);                    // collects this stage's layers
//   GenerationOptions o; o.max_new_tokens = 32; o.sampling.temperature = 0;
//   GenerationResult r = decoder.generate({{1, 72, 105}, {1, 66}}, o);   // r.tokens[b]
#pragma once

#include <ATen/core/Generator.h>
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "vorlen/model/llama/config/llama_config.h"

namespace vorlen::model::llama {
class LlamaForCausalLMPipe;
struct ModelLayout;
}  // namespace vorlen::model::llama
namespace vorlen::pipe {
class PipelineEngine;
}

namespace vorlen::model::llama::generation {

using TokenRows = std::vector<std::vector<int64_t>>;

/// How the next token is drawn from the logits of a row.
struct SamplingOptions {
  /// 0: greedy (the arg max); otherwise logits are divided by it before the softmax.
  double temperature = 1.0;
  /// Keep only the k most likely tokens; 0 keeps all.
  int64_t top_k = 0;
  /// Keep the smallest set of most likely tokens whose probability reaches p (always at least
  /// one); 1 keeps all.
  double top_p = 1.0;
};

/// Throws ValueError naming the field for a negative temperature or top_k, or top_p outside (0, 1].
void check_sampling(const SamplingOptions& o);

/// The next token of each row of logits [B, V] (any floating dtype): ids [B] int64. One
/// uniform draw per row from `generator` (none when greedy), so a seed gives the same tokens
/// whatever the thread count.
at::Tensor sample_tokens(const at::Tensor& logits, const SamplingOptions& o, at::Generator& generator);

struct GenerationOptions {
  /// New tokens per row at most (a row stops earlier at an eos token).
  int64_t max_new_tokens = 64;
  SamplingOptions sampling;
  uint64_t seed = 0;
  /// A row stops after producing one of these (kept as its last token). Empty: never.
  std::vector<int64_t> eos_token_ids;
  /// Keep the logits [B, V] (float32) from which the first new tokens were drawn.
  bool keep_first_logits = false;
};

struct GenerationResult {
  /// The new tokens of each row (ending in the eos token when one was produced); on every rank.
  TokenRows tokens;
  /// The first step's logits [B, V] float32, on the last stage's ranks only (keep_first_logits).
  at::Tensor first_logits;
  int64_t prompt_tokens = 0;         // real (unpadded) prompt tokens of all rows
  int64_t decode_tokens = 0;         // tokens produced after the first step, by unfinished rows
  double prefill_seconds = 0;        // first step: prompts through the model to the first tokens
  double decode_seconds = 0;         // the remaining steps
  std::vector<double> step_seconds;  // each of the remaining steps
};

/// Checks prompts against the model: at least one, none empty, every id in [0, vocab_size),
/// max_new_tokens >= 1 and each prompt plus max_new_tokens within max_position_embeddings.
/// Throws ValueError naming the row, the id or the lengths.
void check_prompts(const LlamaConfig& config, const TokenRows& prompts, int64_t max_new_tokens);

/// The tokens [B] int64 of the last pipeline stage's tensor-parallel source rank, on every
/// rank of the model (collective over the tensor and pipeline groups).
at::Tensor share_tokens(at::Tensor tokens);

/// Greedy decoding of one prompt without a cache: for each new token, `engine`'s forward-only
/// schedule over the sequence so far, right-padded to `length` >= prompt + max_new_tokens
/// (causal attention keeps the padding out of every earlier position), and the arg max of the
/// logits at its last position. Every micro-batch of the schedule carries the sequence; the
/// first one's logits are read. Runs at every stage layout (several model chunks per rank
/// included, which the cache does not) and is the reference the cache is checked against.
/// `layout` is the one the model was built with. Collective over the model's ranks; the new
/// tokens on every rank, and in `first_logits` (when given) the logits [1, V] float32 of the
/// first of them on the last stage's ranks. The model's on_last_stage_outputs is put back.
std::vector<int64_t> recompute_greedy(LlamaForCausalLMPipe& model, pipe::PipelineEngine& engine,
                                      const ModelLayout& layout, const std::vector<int64_t>& prompt,
                                      int64_t max_new_tokens, int64_t length, const std::vector<int64_t>& eos,
                                      at::Tensor* first_logits = nullptr);

/// A stage's layers of the pipeline model with their key/value caches; runs the step protocol
/// above. Built on every rank of the model (fused or per-layer layout, one chunk per rank).
class CachedDecoder {
 public:
  explicit CachedDecoder(LlamaForCausalLMPipe& model);
  ~CachedDecoder();

  /// Generates for all prompts at once (collective over the model's ranks; the same prompts
  /// and options on every rank). Throws ValueError as check_prompts and check_sampling do.
  GenerationResult generate(const TokenRows& prompts, const GenerationOptions& options);

  /// Attention layers on this stage (one cache each).
  int64_t num_caches() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlen::model::llama::generation
