/*
 * Moves tensors between the ranks of a group in a way autograd can follow. Each public mapping
 * resolves its group, returns the input at once for a group of one, and otherwise applies a custom
 * function whose forward and backward use the raw collectives further down. Mappings that
 * communicate in backward keep the group in the autograd context. As the collectives involve the
 * whole group, its ranks must run both forward and backward in matching order.
 */
#include "vorlen/core/tensor_parallel/mappings.h"

#include <torch/torch.h>

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"

namespace vorlen::core::tensor_parallel {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

// Carries the group from forward to backward inside the autograd context.
struct GroupHolder : torch::CustomClassHolder {
  explicit GroupHolder(GroupPtr g) : group(std::move(g)) {}
  GroupPtr group;
};

// The capsule owns a reference to the holder, so the group stays alive for as long as the context
// keeps its saved data.
void save_group(AutogradContext* ctx, const GroupPtr& g) {
  ctx->saved_data["group"] = c10::IValue::make_capsule(c10::make_intrusive<GroupHolder>(g));
}
// The returned reference outlives the local capsule, because saved_data still owns the holder.
const Group& saved_group(AutogradContext* ctx) {
  auto capsule = ctx->saved_data["group"].toCapsule();
  return *static_cast<GroupHolder*>(capsule.get())->group;
}

GroupPtr or_default(GroupPtr g) { return g ? std::move(g) : parallel_state::get_tensor_model_parallel_group(); }

struct CopyToRegion : torch::autograd::Function<CopyToRegion> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& x, GroupPtr g) {
    save_group(ctx, g);
    // A new tensor over the same storage, so nothing is copied.
    return x.view_as(x);
  }
  static variable_list backward(AutogradContext* ctx, variable_list grad) {
    // Every rank used the same input for its own part of the output, so the full gradient is the
    // sum of the ranks' gradients.
    return {all_reduce(grad[0], saved_group(ctx)), at::Tensor()};
  }
};

struct ReduceFromRegion : torch::autograd::Function<ReduceFromRegion> {
  static at::Tensor forward(AutogradContext*, const at::Tensor& x, GroupPtr g) { return all_reduce(x, *g); }
  // Each rank's input enters the sum with factor 1, so the gradient passes unchanged and forward
  // need not save the group.
  static variable_list backward(AutogradContext*, variable_list grad) { return {grad[0], at::Tensor()}; }
};

struct ScatterToRegion : torch::autograd::Function<ScatterToRegion> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& x, GroupPtr g) {
    save_group(ctx, g);
    return split_along_last_dim(x, *g);
  }
  static variable_list backward(AutogradContext* ctx, variable_list grad) {
    return {gather_along_last_dim(grad[0], saved_group(ctx)), at::Tensor()};
  }
};

struct GatherFromRegion : torch::autograd::Function<GatherFromRegion> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& x, GroupPtr g) {
    save_group(ctx, g);
    return gather_along_last_dim(x, *g);
  }
  static variable_list backward(AutogradContext* ctx, variable_list grad) {
    // Takes this rank's slice without summing, which relies on every rank computing the same
    // gradient for the gathered output.
    return {split_along_last_dim(grad[0], saved_group(ctx)), at::Tensor()};
  }
};

}  // namespace

at::Tensor all_reduce(const at::Tensor& input, const Group& group) {
  if (group.size() == 1) return input;
  // The collective writes into its argument, so it gets a clone and the caller's tensor keeps its
  // values. For a group of one the input itself is returned, sharing storage.
  at::Tensor out = input.contiguous().clone();
  group.all_reduce(out);
  return out;
}

at::Tensor split_along_last_dim(const at::Tensor& input, const Group& group) {
  if (group.size() == 1) return input;
  const int64_t last = input.size(-1);
  // Without this check chunk would return uneven pieces, such as 3 and 2 for a dimension of 5 over
  // two ranks.
  if (last % group.size() != 0)
    throw ValueError(str_cat("last dimension ", last, " is not divisible by the group size ", group.size()));
  return input.chunk(group.size(), -1)[group.rank()].contiguous();
}

at::Tensor gather_along_last_dim(const at::Tensor& input, const Group& group) {
  if (group.size() == 1) return input;
  auto parts = group.all_gather(input.contiguous());
  return at::cat(parts, -1);
}

at::Tensor copy_to_tensor_model_parallel_region(const at::Tensor& input, GroupPtr group) {
  group = or_default(std::move(group));
  // No autograd node is added here, so backward skips the collective too.
  if (group->size() == 1) return input;
  return CopyToRegion::apply(input, group);
}
at::Tensor reduce_from_tensor_model_parallel_region(const at::Tensor& input, GroupPtr group) {
  group = or_default(std::move(group));
  if (group->size() == 1) return input;
  return ReduceFromRegion::apply(input, group);
}
at::Tensor scatter_to_tensor_model_parallel_region(const at::Tensor& input, GroupPtr group) {
  group = or_default(std::move(group));
  if (group->size() == 1) return input;
  return ScatterToRegion::apply(input, group);
}
at::Tensor gather_from_tensor_model_parallel_region(const at::Tensor& input, GroupPtr group) {
  group = or_default(std::move(group));
  if (group->size() == 1) return input;
  return GatherFromRegion::apply(input, group);
}

}  // namespace vorlen::core::tensor_parallel
