// Small deterministic layers for pipeline tests: every layer maps an activation tuple
// (hidden [B, in], labels [B] int64, ...) to (tanh(hidden W^T + b), labels, ...).
#pragma once

#include <torch/torch.h>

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

}  // namespace vorlen::pipe::testing
