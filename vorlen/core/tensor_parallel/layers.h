// Tensor-parallel layers. Notation: tp ranks, r this rank, sizes divide by tp.
//
// ColumnParallelLinear: Y = XA + b with A parallelised along its second dimension,
//   A = [A_1, ..., A_tp]; rank r holds weight A_r^T of shape (out/tp, in) and computes
//   Y_r = X A_r + b_r. With gather_output the Y_r are gathered along the last dimension.
// RowParallelLinear: Y = XA + b with A parallelised along its first dimension,
//   A = [A_1; ...; A_tp]; rank r holds weight A_r^T of shape (out, in/tp), computes X_r A_r and
//   the partial results are summed over the group; the bias is held whole on every rank and
//   added once, after the sum.
// VocabParallelEmbedding: rank r holds vocabulary rows [r V/tp, (r+1) V/tp); ids outside
//   its range give zero rows, and the results are summed over the group.
//
// Initialisation draws the full (unsharded) weight from one process-wide stream and keeps
// this rank's piece, so a model built at tp = 2 is the tp = 1 model with the same seed,
// sharded. Every rank of a group builds the same layers in the same order, so they draw alike.
//
//   auto qkv = std::make_shared<ColumnParallelLinear>(
//       ColumnParallelLinearOptions(512, 1024, parallel_config).bias(false));
//   at::Tensor y = qkv->forward(x).first;   // (..., 1024 / tp)
//
// Adapters (LoRA, vorlen/train/lora.h): a layer's `adapter`, when set, computes the layer's
// product with its own contribution added, Y = XA + b + adapter's, in every forward (training,
// recomputation, eval, generation), so no caller can run the projection without it.
#pragma once

#include <ATen/core/Tensor.h>
#include <torch/arg.h>
#include <torch/nn/module.h>

#include <functional>
#include <utility>
#include <vector>

#include "vorlen/core/group.h"
#include "vorlen/core/tensor_parallel/config.h"

namespace vorlen::core::tensor_parallel {

/// A linear layer's product taken over by an adapter: given the input of the product (x after
/// copy-to-region for a column-parallel layer, this rank's (..., in/tp) features for a
/// row-parallel one) and the layer's weight and bias (undefined: none), it returns this rank's
/// x W^T + b with the adapter's part added: the local output, before the gather or the sum over
/// the group (the row-parallel bias is added after the sum and not passed).
using LinearAdapter = std::function<at::Tensor(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias)>;

/// Reseeds the initialisation stream. Until it is called, the stream is seeded from the
/// init_seed of the first configuration a layer is built with.
void manual_seed(uint64_t seed);

/// Draws a full (rows, cols) weight from the initialisation stream and returns this rank's
/// piece along partition_dim (0: rows, 1: columns). When `blocks` is given, that dimension is
/// a concatenation of blocks of those sizes (a fused projection such as [q | k | v]) and the
/// piece is this rank's piece of every block, concatenated in block order.
at::Tensor init_sharded_weight(int64_t rows, int64_t cols, int64_t partition_dim, int rank, int world_size,
                               const ModelParallelConfig& config, const std::vector<int64_t>& blocks = {});

struct ColumnParallelLinearOptions {
  ColumnParallelLinearOptions(int64_t in_features, int64_t out_features, ModelParallelConfigPtr config)
      : in_features_(in_features), out_features_(out_features), config_(std::move(config)) {}
  TORCH_ARG(int64_t, in_features);
  TORCH_ARG(int64_t, out_features);
  TORCH_ARG(ModelParallelConfigPtr, config);
  TORCH_ARG(bool, bias) = true;
  TORCH_ARG(bool, gather_output) = true;
  /// Sizes of the blocks the output features fuse (e.g. {H, KV, KV} for [q | k | v]): each
  /// block is sharded on its own, so rank r holds [q_r | k_r | v_r]. Empty: one block.
  TORCH_ARG(std::vector<int64_t>, fused_sizes) = {};
  /// Register no weight: the layer computes with a weight another module owns, which the
  /// caller assigns to `weight` (an output projection tied to the embedding reads its
  /// (V/tp, H) vocabulary shard). Drawing nothing, it leaves the initialisation stream as it is.
  TORCH_ARG(bool, skip_weight_param_allocation) = false;
};

class ColumnParallelLinear : public torch::nn::Module {
 public:
  explicit ColumnParallelLinear(ColumnParallelLinearOptions options, GroupPtr group = nullptr);
  /// (output, output bias); element 1 is always undefined (the bias is added to element 0).
  /// Throws ValueError when the weight was skipped and not assigned.
  std::pair<at::Tensor, at::Tensor> forward(const at::Tensor& input);

  ColumnParallelLinearOptions options;
  at::Tensor weight;      // (out / tp, in); with skip_weight_param_allocation another module's
  at::Tensor bias;        // (out / tp) or undefined
  LinearAdapter adapter;  // computes the product when set

 private:
  GroupPtr group_;
};

struct RowParallelLinearOptions {
  RowParallelLinearOptions(int64_t in_features, int64_t out_features, ModelParallelConfigPtr config)
      : in_features_(in_features), out_features_(out_features), config_(std::move(config)) {}
  TORCH_ARG(int64_t, in_features);
  TORCH_ARG(int64_t, out_features);
  TORCH_ARG(ModelParallelConfigPtr, config);
  TORCH_ARG(bool, bias) = true;
  TORCH_ARG(bool, input_is_parallel) = false;
};

class RowParallelLinear : public torch::nn::Module {
 public:
  explicit RowParallelLinear(RowParallelLinearOptions options, GroupPtr group = nullptr);
  /// (output summed over the group, output bias); element 1 is always undefined.
  std::pair<at::Tensor, at::Tensor> forward(const at::Tensor& input);

  RowParallelLinearOptions options;
  at::Tensor weight;      // (out, in / tp)
  at::Tensor bias;        // (out), whole on every rank, or undefined
  LinearAdapter adapter;  // computes the product when set

 private:
  GroupPtr group_;
};

struct VocabParallelEmbeddingOptions {
  VocabParallelEmbeddingOptions(int64_t num_embeddings, int64_t embedding_dim, ModelParallelConfigPtr config)
      : num_embeddings_(num_embeddings), embedding_dim_(embedding_dim), config_(std::move(config)) {}
  TORCH_ARG(int64_t, num_embeddings);
  TORCH_ARG(int64_t, embedding_dim);
  TORCH_ARG(ModelParallelConfigPtr, config);
};

class VocabParallelEmbedding : public torch::nn::Module {
 public:
  explicit VocabParallelEmbedding(VocabParallelEmbeddingOptions options, GroupPtr group = nullptr);
  /// int64 ids (...) -> embeddings (..., H), summed over the group.
  at::Tensor forward(const at::Tensor& input_ids);

  VocabParallelEmbeddingOptions options;
  int64_t vocab_start_index = 0, vocab_end_index = 0;
  at::Tensor weight;  // (V / tp, H)

 private:
  GroupPtr group_;
};

}  // namespace vorlen::core::tensor_parallel
