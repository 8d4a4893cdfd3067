/*
 * Builds layers whose weights are split over the tensor-parallel group and runs their forward
 * passes. A constructor checks sizes, draws the full weight from a shared random stream, keeps
 * this rank's piece, and registers and marks it as sharded. Forward then wraps the local product
 * or lookup in the mappings that move data between ranks, and these also give the matching
 * communication in backward. Since the stream is shared by the whole process, the order in which
 * layers are built decides their values and must be the same on every rank.
 */
#include "vorlen/core/tensor_parallel/layers.h"

#include <ATen/CPUGeneratorImpl.h>
#include <torch/torch.h>

#include <mutex>
#include <optional>

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/precision.h"
#include "vorlen/core/tensor_parallel/mappings.h"
#include "vorlen/core/tensor_parallel/utils.h"

namespace vorlen::core::tensor_parallel {
namespace {

// The generator stays empty until manual_seed or the first draw fills it; `mu` guards both its
// creation and its advancing state.
struct InitStream {
  std::mutex mu;
  std::optional<at::Generator> gen;
};
InitStream& init_stream() {
  static InitStream s;
  return s;
}

GroupPtr or_default(GroupPtr g) { return g ? std::move(g) : parallel_state::get_tensor_model_parallel_group(); }

const ModelParallelConfig& require(const ModelParallelConfigPtr& c, const char* layer) {
  if (!c) throw ValueError(str_cat(layer, ": a parallel configuration is required"));
  return *c;
}

}  // namespace

// Replaces the generator, so the next layer built draws from the start of the seed's sequence;
// layers built earlier keep their values.
void manual_seed(uint64_t seed) {
  auto& s = init_stream();
  std::lock_guard<std::mutex> lock(s.mu);
  s.gen = at::make_generator<at::CPUGeneratorImpl>(seed);
}

// Each rank draws the full matrix although it keeps one piece, so the stream advances equally on
// all ranks. The price is a temporary full-size float32 tensor.
at::Tensor init_sharded_weight(int64_t rows, int64_t cols, int64_t partition_dim, int rank, int world_size,
                               const ModelParallelConfig& config, const std::vector<int64_t>& blocks) {
  auto& s = init_stream();
  // Drawn as float32 whatever params_dtype is, so the parameter dtype does not alter the random
  // sequence.
  at::Tensor full = at::empty({rows, cols}, at::kFloat);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.gen) s.gen = at::make_generator<at::CPUGeneratorImpl>(config.init_seed());
    full.normal_(0.0, config.init_method_std(), *s.gen);
  }
  if (partition_dim < 0) return full.to(config.params_dtype());
  std::vector<at::Tensor> pieces;
  if (blocks.empty()) {
    // chunk yields equal pieces only if the dimension divides by world_size, which the layer
    // constructors check before they call this.
    pieces.push_back(full.chunk(world_size, partition_dim)[rank]);
  } else {
    int64_t total = 0;
    for (int64_t b : blocks) total += b;
    if (total != full.size(partition_dim))
      throw ValueError(str_cat("fused block sizes add up to ", total, ", not ", full.size(partition_dim)));
    // Blocks {4, 2, 2} on rank 1 of 2 keep rows 2-3, 5 and 7. A block of odd size would throw here
    // even if the total were even.
    for (const at::Tensor& block : full.split_with_sizes(blocks, partition_dim)) {
      divide(block.size(partition_dim), world_size, "fused block size");
      pieces.push_back(block.chunk(world_size, partition_dim)[rank]);
    }
  }
  // cat copies into new storage, so the shard does not keep the full matrix alive.
  return at::cat(pieces, partition_dim).to(config.params_dtype()).contiguous();
}

ColumnParallelLinear::ColumnParallelLinear(ColumnParallelLinearOptions o, GroupPtr group)
    : options(std::move(o)), group_(or_default(std::move(group))) {
  const auto& cfg = require(options.config(), "ColumnParallelLinear");
  const int tp = group_->size();
  // Checked before the weight is drawn, so an indivisible size throws without advancing the
  // stream.
  const int64_t out_per = divide(options.out_features(), tp, "ColumnParallelLinear output size");
  if (!options.skip_weight_param_allocation()) {
    weight = register_parameter("weight", init_sharded_weight(options.out_features(), options.in_features(), 0,
                                                              group_->rank(), tp, cfg, options.fused_sizes()));
    set_tensor_model_parallel_attributes(weight, true, 0);
  }
  if (options.bias()) {
    bias = register_parameter("bias", at::zeros({out_per}, at::TensorOptions(cfg.params_dtype())));
    set_tensor_model_parallel_attributes(bias, true, 0);
  }
}

std::pair<at::Tensor, at::Tensor> ColumnParallelLinear::forward(const at::Tensor& input) {
  if (!weight.defined())
    throw ValueError("ColumnParallelLinear: skip_weight_param_allocation is set and no weight was assigned");
  // Identity in forward; in backward it sums the input gradients over the group, since each rank's
  // outputs account for only part of them.
  at::Tensor x = copy_to_tensor_model_parallel_region(input, group_);
  at::Tensor y = adapter ? adapter(x, weight, bias) : precision::linear(x, weight, bias);
  if (options.gather_output()) y = gather_from_tensor_model_parallel_region(y, group_);
  return {y, at::Tensor()};
}

RowParallelLinear::RowParallelLinear(RowParallelLinearOptions o, GroupPtr group)
    : options(std::move(o)), group_(or_default(std::move(group))) {
  const auto& cfg = require(options.config(), "RowParallelLinear");
  const int tp = group_->size();
  // Called for its check alone: the split along the input dimension relies on exact division.
  divide(options.in_features(), tp, "RowParallelLinear input size");
  weight = register_parameter(
      "weight", init_sharded_weight(options.out_features(), options.in_features(), 1, group_->rank(), tp, cfg));
  set_tensor_model_parallel_attributes(weight, true, 1);
  // Not marked as sharded, because every rank holds the whole bias.
  if (options.bias())
    bias = register_parameter("bias", at::zeros({options.out_features()}, at::TensorOptions(cfg.params_dtype())));
}

std::pair<at::Tensor, at::Tensor> RowParallelLinear::forward(const at::Tensor& input) {
  at::Tensor x = options.input_is_parallel() ? input : scatter_to_tensor_model_parallel_region(input, group_);
  at::Tensor y = reduce_from_tensor_model_parallel_region(
      adapter ? adapter(x, weight, at::Tensor()) : precision::linear(x, weight), group_);
  // Adding the bias before the reduction would count it tp times.
  if (bias.defined()) y = y + precision::compute_weight(bias);
  return {y, at::Tensor()};
}

VocabParallelEmbedding::VocabParallelEmbedding(VocabParallelEmbeddingOptions o, GroupPtr group)
    : options(std::move(o)), group_(or_default(std::move(group))) {
  const auto& cfg = require(options.config(), "VocabParallelEmbedding");
  const int tp = group_->size();
  // Also throws if the vocabulary does not divide by tp, before anything is drawn.
  std::tie(vocab_start_index, vocab_end_index) =
      vocab_range_from_global_vocab_size(options.num_embeddings(), group_->rank(), tp);
  weight = register_parameter(
      "weight", init_sharded_weight(options.num_embeddings(), options.embedding_dim(), 0, group_->rank(), tp, cfg));
  set_tensor_model_parallel_attributes(weight, true, 0);
}

at::Tensor VocabParallelEmbedding::forward(const at::Tensor& input_ids) {
  // The lookup reads the parameter itself; its rows enter the compute dtype here, so the
  // whole vocabulary is never cast.
  if (group_->size() == 1) return precision::to_compute(at::embedding(weight, input_ids));
  // Ids of other ranks' rows look up row 0 and are zeroed, so the sum over the group
  // holds each id's row exactly once.
  at::Tensor outside = (input_ids < vocab_start_index).logical_or_(input_ids >= vocab_end_index);
  // For rows [4, 8), id 5 reads local row 1, while id 2 reads row 0 and is zeroed below.
  at::Tensor local = (input_ids - vocab_start_index).masked_fill_(outside, 0);
  at::Tensor out = at::embedding(weight, local);
  out = out.masked_fill(outside.unsqueeze(-1), 0);
  return reduce_from_tensor_model_parallel_region(precision::to_compute(out), group_);
}

}  // namespace vorlen::core::tensor_parallel
