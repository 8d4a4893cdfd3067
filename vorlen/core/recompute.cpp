#include "vorlen/core/recompute.h"

#include <ATen/CPUGeneratorImpl.h>
#include <torch/torch.h>

#include <mutex>

namespace vorlen::core {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

// What a chunk keeps between its forward and its backward besides the saved inputs.
struct ChunkState : torch::CustomClassHolder {
  RecomputeChunk fn;
  std::vector<bool> input_requires_grad;
  at::Tensor rng_state;  // CPU generator state at forward time
};

at::Tensor get_cpu_rng_state() {
  auto gen = at::detail::getDefaultCPUGenerator();
  std::lock_guard<std::mutex> lock(gen.mutex());
  return gen.get_state();
}

void set_cpu_rng_state(const at::Tensor& state) {
  auto gen = at::detail::getDefaultCPUGenerator();
  std::lock_guard<std::mutex> lock(gen.mutex());
  gen.set_state(state);
}

// Restores the CPU random state it found when it goes out of scope.
class ForkCpuRng {
 public:
  explicit ForkCpuRng(const at::Tensor& replay) : saved_(get_cpu_rng_state()) { set_cpu_rng_state(replay); }
  ~ForkCpuRng() { set_cpu_rng_state(saved_); }
  ForkCpuRng(const ForkCpuRng&) = delete;
  ForkCpuRng& operator=(const ForkCpuRng&) = delete;

 private:
  at::Tensor saved_;
};

bool is_differentiable(const at::Tensor& t) { return t.defined() && at::isFloatingType(t.scalar_type()); }

// Inputs are (state, chunk inputs..., anchor). The anchor is an empty tensor that requires
// grad: it makes the outputs part of the graph even when no input requires grad, so the
// backward pass reaches the parameters the chunk uses.
struct CheckpointFunction : torch::autograd::Function<CheckpointFunction> {
  static variable_list forward(AutogradContext* ctx, c10::intrusive_ptr<ChunkState> state, at::TensorList inputs,
                               const at::Tensor& anchor) {
    std::vector<at::Tensor> in(inputs.begin(), inputs.end());
    state->rng_state = get_cpu_rng_state();
    variable_list outputs = state->fn(in);
    // An output that is a non-differentiable input handed through, or an integer tensor,
    // stays out of the graph.
    variable_list non_diff;
    for (const auto& out : outputs) {
      if (!out.defined()) continue;
      bool passthrough = false;
      for (size_t i = 0; i < in.size(); ++i)
        if (in[i].defined() && !state->input_requires_grad[i] && out.is_same(in[i])) passthrough = true;
      if (passthrough || !is_differentiable(out)) non_diff.push_back(out);
    }
    if (!non_diff.empty()) ctx->mark_non_differentiable(non_diff);
    ctx->set_materialize_grads(false);
    ctx->save_for_backward(in);
    ctx->saved_data["state"] = c10::IValue::make_capsule(state);
    return outputs;
  }

  static variable_list backward(AutogradContext* ctx, variable_list grad_outputs) {
    auto state = c10::static_intrusive_pointer_cast<ChunkState>(ctx->saved_data["state"].toCapsule());
    variable_list saved = ctx->get_saved_variables();
    std::vector<at::Tensor> detached(saved.size());
    for (size_t i = 0; i < saved.size(); ++i) {
      if (!saved[i].defined()) continue;
      detached[i] = saved[i].detach();
      if (state->input_requires_grad[i]) detached[i].requires_grad_(true);
    }

    variable_list outputs;
    {
      ForkCpuRng rng(state->rng_state);
      torch::AutoGradMode grad_mode(true);
      outputs = state->fn(detached);
    }
    TORCH_CHECK(outputs.size() == grad_outputs.size(), "checkpointed chunk returned ", outputs.size(),
                " tensors on recomputation but ", grad_outputs.size(), " in its forward pass");

    // Back-propagate through the outputs that received a gradient and are in the graph.
    // With none of them, the chunk contributes no gradient (a plain backward would fail).
    variable_list roots, root_grads;
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (outputs[i].defined() && outputs[i].requires_grad() && grad_outputs[i].defined()) {
        roots.push_back(outputs[i]);
        root_grads.push_back(grad_outputs[i]);
      }
    }
    if (!roots.empty()) torch::autograd::backward(roots, root_grads);

    variable_list grads;
    grads.reserve(detached.size() + 2);
    grads.emplace_back();  // state
    for (size_t i = 0; i < detached.size(); ++i)
      grads.push_back(state->input_requires_grad[i] ? detached[i].grad() : at::Tensor());
    grads.emplace_back();  // anchor
    return grads;
  }
};

}  // namespace

std::vector<at::Tensor> recompute(RecomputeChunk fn, const std::vector<at::Tensor>& inputs) {
  if (!torch::GradMode::is_enabled()) return fn(inputs);
  auto state = c10::make_intrusive<ChunkState>();
  state->fn = std::move(fn);
  state->input_requires_grad.reserve(inputs.size());
  for (const auto& t : inputs) state->input_requires_grad.push_back(is_differentiable(t) && t.requires_grad());
  at::Tensor anchor = at::empty({0}, at::kFloat).requires_grad_(true);
  return CheckpointFunction::apply(state, at::TensorList(inputs), anchor);
}

}  // namespace vorlen::core
