// Activation recomputation (PyTorch's activation checkpointing): run a chunk of the model
// without keeping its inner activations, and recompute them when the backward pass reaches
// the chunk.
//
// Works like the non-reentrant checkpoint of PyTorch as far as callers can see: the
// gradients of the chunk's inputs AND of every parameter the chunk uses accumulate exactly as
// in a plain run, also when no input requires grad (for example the first chunk after an
// embedding that is frozen). Only the inputs, the callable (by value) and the CPU random
// number state are kept between forward and backward.
//
// Not part of the graph bookkeeping: tensors the callable captures itself (the rotary pair,
// a mask). They must not require grad; pass tensors that need gradients as inputs.
#pragma once

#include <ATen/core/Tensor.h>

#include <functional>
#include <vector>

namespace vorlen::core {

using RecomputeChunk = std::function<std::vector<at::Tensor>(const std::vector<at::Tensor>&)>;

/// Runs fn(inputs) and returns its outputs. With grad mode enabled, fn's intermediate
/// activations are freed after the forward pass; the backward pass recomputes fn (with the
/// CPU random state of the forward pass restored) and back-propagates through the
/// recomputation into the inputs and the parameters fn used. With grad mode disabled it is
/// fn(inputs).
///
/// Integer inputs and inputs that do not require grad get no gradient. Integer outputs carry
/// no gradient. Collectives inside fn are reissued during recomputation, so every rank of a
/// group must run the same recomputed chunks in the same order (which the forward pass
/// already requires).
///
///   auto out = vorlen::core::recompute(
///       [layer, rotary](const std::vector<at::Tensor>& in) { return layer(in[0], rotary); },
///       {hidden});
std::vector<at::Tensor> recompute(RecomputeChunk fn, const std::vector<at::Tensor>& inputs);

}  // namespace vorlen::core
