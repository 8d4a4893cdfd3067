/*
 * Runs a range of decoder half-layers per pipeline stage, with the embedding in front, the norm
 * and head behind, or both. The sequence length travels in the first element of the labels; each
 * forward reads it, builds the rotary pair for that many positions and sends those through
 * ckpt_forward, which picks between checkpointed chunks and a plain loop. The output is then
 * padded back to the layout or input width, so that real lengths can vary between micro-batches.
 */
#include "vorlen/model/llama/stages/fused_stages.h"

#include <torch/torch.h>

#include "vorlen/core/recompute.h"
#include "vorlen/model/llama/layers/head.h"
#include "vorlen/model/llama/stages/layer_context.h"
#include "vorlen/model/llama/stages/wrappers.h"

namespace vorlen::model::llama {

namespace tp = core::tensor_parallel;

namespace {
std::shared_ptr<tp::VocabParallelEmbedding> make_embed_tokens(const LlamaConfig& c, ParallelConfigPtr pc) {
  return std::make_shared<tp::VocabParallelEmbedding>(
      tp::VocabParallelEmbeddingOptions(c.vocab_size(), c.hidden_size(), std::move(pc)));
}
// After a first stage's layers: hidden states (or logits) padded with zeros to SLEN positions,
// labels with -100 unless the low-memory broadcast already gave them that width.
void pad_to_slen(const StageContext& context, int64_t seq_len, at::Tensor& hidden, at::Tensor& labels) {
  const int64_t pad_len = context.slen - seq_len;
  if (pad_len <= 0) return;
  hidden = pad_dim1(hidden, pad_len, 0);
  if (!context.low_mem) labels = pad_dim1(labels, pad_len, kIgnoreIndex);
}
// The first stages' opening steps: the low-memory broadcast, the sequence-length marker and the
// embedding of the first seq_len token positions. Returns (hidden [B, seq_len, H], labels,
// positions (packed) narrowed to seq_len) and seq_len.
std::pair<StageTuple, int64_t> embed_real_positions(tp::VocabParallelEmbedding& embed, const StageContext& context,
                                                    const Activations& inputs, const char* stage) {
  StageTuple in = unpack_stage(inputs, stage);
  if (context.low_mem) padded_input_broadcast(context, in.x, in.labels, in.positions);
  // The length is read after the broadcast, which is what brings the labels to the other ranks.
  // Labels keep their full width; only ids and positions are cut to seq_len.
  const int64_t seq_len = read_seq_len(in.labels);
  in.x = embed.forward(in.x.narrow(1, 0, seq_len));
  if (in.positions.defined()) in.positions = in.positions.narrow(1, 0, seq_len);
  return {in, seq_len};
}
}  // namespace

at::Tensor ChunkRunner::operator()(at::Tensor x, const RotaryPair& r, const Mask& m) const {
  const int64_t n = static_cast<int64_t>(stage->layers->size());
  // The last chunk may be short: with 10 layers and interval 4, the runner whose first is 8 stops
  // at 10 and runs layers 8 and 9.
  const int64_t last = std::min(first + stage->checkpoint_interval, n);
  for (int64_t j = first; j < last; ++j) x = stage->layer(j).forward(x, &r, &m);
  return x;
}

ParallelMiddlePipe::ParallelMiddlePipe(LlamaConfigPtr cfg, ParallelConfigPtr pc, int64_t start, int64_t num_layers)
    : config(std::move(cfg)) {
  layers = register_module("layers", torch::nn::ModuleList());
  // i counts half-layers over the whole model while the list starts at 0: start 3 with num_layers
  // 2 puts an MLP half (3 % 2 = 1) at position 0 and an attention half at position 1.
  for (int64_t i = start; i < start + num_layers; ++i)
    layers->push_back(LAYER_MAP.at(static_cast<int>(i % 2))(config, pc));
  rotary_emb = register_module("rotary_emb", std::make_shared<LlamaRotaryEmbedding>(config));
  mask = build_mask(*config, config->seq_len() - 1);
  checkpoint_interval = config->checkpoint_interval();
  checkpoint_grad_step = config->checkpoint_grad_step();
  // Each runner keeps a raw pointer to this stage, so it is valid only while the stage stays at
  // its address. With interval 0 the list stays empty and ckpt_forward takes its plain loop.
  if (checkpoint_interval > 0)
    for (int64_t p = 0; p < num_layers; p += checkpoint_interval) ckpts.push_back(make_ckpt(p));
}

RotaryPair ParallelMiddlePipe::rotary(const at::Tensor& hidden, int64_t seq_len, const at::Tensor& positions) {
  return rotary_pair(*rotary_emb, hidden, seq_len, positions);
}

at::Tensor ParallelMiddlePipe::ckpt_forward(at::Tensor x, const RotaryPair& r, const Mask& m) {
  if (is_training() && checkpoint_interval > 0) {
    const int64_t G = checkpoint_grad_step;
    for (size_t i = 0; i < ckpts.size(); ++i) {
      const ChunkRunner runner = ckpts[i];
      // The last chunk of each group of G runs directly and keeps its activations. With G = 3 and
      // six chunks, 0, 1, 3 and 4 are recomputed, 2 and 5 are not; G = 1 checkpoints nothing, and
      // G must not be 0 because of the modulo.
      if (static_cast<int64_t>(i) % G != G - 1) {
        // The closure keeps the rotary pair and mask by value for the recomputation.
        auto out = core::recompute(
            [runner, r, m](const std::vector<at::Tensor>& in) { return std::vector<at::Tensor>{runner(in[0], r, m)}; },
            {x});
        x = out[0];
      } else {
        x = runner(x, r, m);
      }
    }
    return x;
  }
  for (size_t j = 0; j < layers->size(); ++j) x = layer(static_cast<int64_t>(j)).forward(x, &r, &m);
  return x;
}

Activations ParallelMiddlePipe::forward(const Activations& inputs) {
  StageTuple in = unpack_stage(inputs, "ParallelMiddlePipe");
  const int64_t seq_len = read_seq_len(in.labels);
  RotaryPair r = rotary(in.x, seq_len, in.positions);
  const int64_t W = in.x.size(1);
  // Padding skips the layers: with W = 8 and seq_len = 5, positions 0 to 4 are computed and 5 to 7
  // are joined back as received, which restores width W.
  if (seq_len < W) {
    at::Tensor real = ckpt_forward(in.x.narrow(1, 0, seq_len), r, mask);
    in.x = at::cat({real, in.x.narrow(1, seq_len, W - seq_len)}, 1);
  } else {
    in.x = ckpt_forward(in.x, r, mask);
  }
  return in.pack();
}

ParallelStartPipe::ParallelStartPipe(LlamaConfigPtr cfg, ParallelConfigPtr pc, int64_t start, int64_t num_layers)
    : ParallelMiddlePipe(cfg, pc, start, num_layers), stage_context(StageContext::of(*pc)) {
  embed_tokens = register_module("embed_tokens", make_embed_tokens(*config, pc));
}

Activations ParallelStartPipe::forward(const Activations& inputs) {
  auto [in, seq_len] = embed_real_positions(*embed_tokens, stage_context, inputs, "ParallelStartPipe");
  RotaryPair r = rotary(in.x, seq_len, in.positions);
  in.x = ckpt_forward(in.x, r, mask);
  pad_to_slen(stage_context, seq_len, in.x, in.labels);
  return in.pack();
}

ParallelEndPipe::ParallelEndPipe(LlamaConfigPtr cfg, ParallelConfigPtr pc, int64_t start, int64_t num_layers)
    : ParallelEndPipe(std::move(cfg), std::move(pc), start, num_layers, true) {}

ParallelEndPipe::ParallelEndPipe(LlamaConfigPtr cfg, ParallelConfigPtr pc, int64_t start, int64_t num_layers,
                                 bool build_lm_head)
    : ParallelMiddlePipe(cfg, pc, start, num_layers) {
  norm = register_module("norm", make_final_norm(*config));
  if (build_lm_head) lm_head = register_module("lm_head", make_lm_head(*config, pc));
}

Activations ParallelEndPipe::forward(const Activations& inputs) {
  auto [hidden, labels, positions] = unpack_stage(inputs, "ParallelEndPipe");  // positions end here
  const int64_t seq_len = read_seq_len(labels);
  RotaryPair r = rotary(hidden, seq_len, positions);
  const int64_t pad_len = hidden.size(1) - seq_len;
  at::Tensor logits = lm_head->forward(norm->forward(ckpt_forward(hidden.narrow(1, 0, seq_len), r, mask))).first;
  logits = pad_dim1(logits, pad_len, 0);
  // Column 0 of the labels is the length marker; dropping it takes [B, W + 1] to [B, W], so that
  // label j belongs to logits position j.
  return {logits, labels.narrow(1, 1, labels.size(1) - 1)};
}

ParallelLlamaPipe::ParallelLlamaPipe(LlamaConfigPtr cfg, ParallelConfigPtr pc, int64_t start, int64_t num_layers)
    : ParallelEndPipe(cfg, pc, start, num_layers, !cfg->tie_word_embeddings()), stage_context(StageContext::of(*pc)) {
  // embed_tokens has to exist before the head: for tied embeddings the base was told to leave
  // lm_head null, and the next line builds it on this weight.
  embed_tokens = register_module("embed_tokens", make_embed_tokens(*config, pc));
  if (!lm_head) lm_head = register_module("lm_head", make_lm_head(*config, pc, embed_tokens->weight));
}

Activations ParallelLlamaPipe::forward(const Activations& inputs) {
  auto [in, seq_len] = embed_real_positions(*embed_tokens, stage_context, inputs, "ParallelLlamaPipe");
  RotaryPair r = rotary(in.x, seq_len, in.positions);
  at::Tensor logits = lm_head->forward(norm->forward(ckpt_forward(in.x, r, mask))).first;
  at::Tensor labels = in.labels.narrow(1, 1, in.labels.size(1) - 1);
  // Without the broadcast, 5 real tokens and slen 8 give 6 label columns, 5 once the marker is
  // dropped and 8 after padding, like the logits. In low-memory mode 9 columns arrive and are
  // already down to 8.
  pad_to_slen(stage_context, seq_len, logits, labels);
  return {logits, labels};
}

}  // namespace vorlen::model::llama
