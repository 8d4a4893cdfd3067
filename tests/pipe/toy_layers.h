// Small deterministic layers for pipeline tests: every layer maps an activation tuple
// (hidden [B, in], labels [B] int64, ...) to (tanh(hidden W^T + b), labels, ...).
#pragma once

#include <torch/torch.h>

#include "vorlen/core/parallel_state.h"
#include "vorlen/core/tensor_parallel/utils.h"
#include "vorlen/pipe/layer_spec.h"

namespace vorlen::pipe::testing {

struct Dense : torch::nn::Module {
  Dense(int64_t in, int64_t out, int seed, bool activation = true) : activation(activation) {
    ++constructed();
    linear = register_module("linear", torch::nn::Linear(in, out));
    // Initialised from its own seed: the same on every rank and in the reference model.
    auto gen = at::detail::createCPUGenerator(static_cast<uint64_t>(seed));
    torch::NoGradGuard no_grad;
    linear->weight.copy_(at::randn(linear->weight.sizes(), gen) / std::sqrt(double(in)));
    linear->bias.copy_(at::randn(linear->bias.sizes(), gen) * 0.1);
  }
  Activations forward(const Activations& in) {
    Activations out = in;
    at::Tensor h = linear->forward(in.at(0));
    out[0] = activation ? torch::tanh(h) : h;
    return out;
  }
  static int& constructed() {
    static int n = 0;
    return n;
  }
  torch::nn::Linear linear{nullptr};
  bool activation;
};

// Identity forward; the backward sums the partial input gradients of the shards.
struct CopyToShards : torch::autograd::Function<CopyToShards> {
  static at::Tensor forward(torch::autograd::AutogradContext*, const at::Tensor& x) { return x; }
  static torch::autograd::variable_list backward(torch::autograd::AutogradContext*, torch::autograd::variable_list g) {
    at::Tensor sum = g[0].contiguous().clone();
    core::parallel_state::get_tensor_model_parallel_group()->all_reduce(sum);
    return {sum};
  }
};

// Gathers the tensor-parallel shards of the last dimension; the backward keeps this rank's
// slice (the consumers are replicated, so every rank sees the same full gradient).
struct GatherLastDim : torch::autograd::Function<GatherLastDim> {
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& x) {
    ctx->saved_data["width"] = x.size(-1);
    return torch::cat(core::parallel_state::get_tensor_model_parallel_group()->all_gather(x.contiguous()), -1);
  }
  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list g) {
    const int64_t w = ctx->saved_data["width"].toInt();
    return {g[0].narrow(-1, core::parallel_state::get_tensor_model_parallel_rank() * w, w)};
  }
};

// Dense with its output rows split over the tensor-parallel group: the same full weights
// as Dense(in, out, seed), this rank holding rows [r out/tp, (r+1) out/tp).
struct ShardedDense : torch::nn::Module {
  ShardedDense(int64_t in, int64_t out, int seed, bool activation = true) : activation(activation) {
    namespace ps = core::parallel_state;
    const int64_t tp = ps::get_tensor_model_parallel_world_size(), r = ps::get_tensor_model_parallel_rank();
    Dense full(in, out, seed, activation);
    --Dense::constructed();
    linear = register_module("linear", torch::nn::Linear(in, out / tp));
    torch::NoGradGuard no_grad;
    linear->weight.copy_(full.linear->weight.narrow(0, r * (out / tp), out / tp));
    linear->bias.copy_(full.linear->bias.narrow(0, r * (out / tp), out / tp));
    core::tensor_parallel::set_tensor_model_parallel_attributes(linear->weight, true, 0);
    core::tensor_parallel::set_tensor_model_parallel_attributes(linear->bias, true, 0);
  }
  Activations forward(const Activations& in) {
    Activations out = in;
    at::Tensor h = GatherLastDim::apply(linear->forward(CopyToShards::apply(in.at(0))));
    out[0] = activation ? torch::tanh(h) : h;
    return out;
  }
  torch::nn::Linear linear{nullptr};
  bool activation;
};

}  // namespace vorlen::pipe::testing
