/*
 * Cuts the layer list into model stages, builds the layers this rank holds and runs them,
 * optionally through the recompute function. init() settles the topology and stage counts first,
 * then the boundaries in parts_, then fills local_ and chunk_begin_, which forward_chunk indexes.
 * Tied weights are registered separately, and the gradient sum, the copy from the owner and the
 * norm rule all read that one list. The group calls walk it in registration order, so ranks
 * sharing several groups must register them in a matching order.
 */
#include "vorlen/pipe/module.h"

#include <ATen/CPUGeneratorImpl.h>
#include <torch/torch.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <regex>

#include "vorlen/common/errors.h"
#include "vorlen/common/xxh64.h"
#include "vorlen/core/parallel_state.h"

namespace vorlen::pipe {

namespace {

// parameters() recurses into child modules, so nested weights are counted too.
int64_t count_parameters(const torch::nn::Module& module) {
  int64_t n = 0;
  for (const auto& p : module.parameters()) n += p.numel();
  return n;
}

// Parameter count of each LayerSpec: its hint, or the count of a throw-away CPU build. The CPU
// random state is restored afterwards so the real build initialises as if nothing had run.
std::vector<int64_t> parameter_weights(const std::vector<LayerSpec>& specs) {
  std::vector<int64_t> weights(specs.size(), -1);
  bool any_built = false;
  auto gen = at::detail::getDefaultCPUGenerator();
  at::Tensor rng;
  for (size_t i = 0; i < specs.size(); ++i) {
    // A hint of 0 counts as given; a negative one, such as the default -1, leads to a build.
    if (specs[i].num_parameters_hint() >= 0) {
      weights[i] = specs[i].num_parameters_hint();
      continue;
    }
    // The state is saved before the first counting build only; a later save would already contain
    // the random draws of the earlier builds.
    if (!any_built) {
      std::lock_guard<std::mutex> lock(gen.mutex());
      rng = gen.get_state();
      any_built = true;
    }
    torch::NoGradGuard no_grad;
    // The temporary BuiltLayer keeps the module alive during the count and is dropped at the end
    // of the statement, before the next spec is built.
    weights[i] = count_parameters(*specs[i].build().module);
  }
  if (any_built) {
    std::lock_guard<std::mutex> lock(gen.mutex());
    gen.set_state(rng);
  }
  return weights;
}

std::vector<int64_t> type_weights(const std::vector<LayerSpec>& specs, const std::string& pattern) {
  std::regex re;
  try {
    re = std::regex(pattern, std::regex::icase);
  } catch (const std::regex_error& e) {
    throw ValueError(str_cat("partition_method 'type:", pattern, "': invalid regex (", e.what(), ")"));
  }
  std::vector<int64_t> weights;
  // A match anywhere in the name counts, ignoring case: with the pattern "block", the names Embed,
  // BlockA, BlockB, Head weigh 0, 1, 1, 0.
  for (const auto& s : specs) weights.push_back(std::regex_search(s.type_name(), re) ? 1 : 0);
  return weights;
}

// The fingerprint of a contiguous tensor's bytes: equal copies give equal digests, and copies
// that differ almost surely do not.
int64_t bytes_digest(const at::Tensor& t) { return static_cast<int64_t>(xxh64(t.data_ptr(), t.nbytes())); }

}  // namespace

PipelineModule::PipelineModule(PipelineModuleOptions options) { init(std::move(options)); }

void PipelineModule::init(PipelineModuleOptions options) {
  if (initialized_) throw AssertionError("PipelineModule::init called twice");
  options_ = std::move(options);
  const auto& specs = options_.layers();
  const int n = static_cast<int>(specs.size());

  topology_ = options_.topology().has_value() ? *options_.topology() : ProcessTopology::from_parallel_state();
  const int topo_stages = topology_->get_dim("pipe");
  num_stages_ = options_.num_stages() > 0 ? options_.num_stages() : topo_stages;
  if (num_stages_ != topo_stages)
    throw ValueError(str_cat("num_stages (", num_stages_, ") differs from the pipe dimension of ",
                             "the process topology (", topo_stages, ")"));
  const int world = core::parallel_state::get_world_size();
  if (topology_->world_size() != world)
    throw ValueError(str_cat("process topology of ", topology_->dims()[0], " x ", topology_->dims()[1], " x ",
                             topology_->dims()[2], " = ", topology_->world_size(),
                             " ranks does not match the world size (", world, ")"));
  // The world size is compared with the topology first, so that the rank looked up here belongs to
  // a grid of the right size.
  stage_id_ = topology_->get_coord(core::parallel_state::get_rank()).pipe;
  num_chunks_ = options_.virtual_stages();
  if (num_chunks_ < 1) throw ValueError(str_cat("virtual_stages must be at least 1, got ", num_chunks_));
  if (num_chunks_ > 1 && num_stages_ < 2)
    throw ValueError(str_cat("virtual_stages ", num_chunks_,
                             " needs a pipeline of at least 2 ranks (got 1): model chunks interleave across ranks"));
  // num_model_stages() multiplies num_stages_ and num_chunks_, so both must be set by now: 4 ranks
  // with 2 chunks each give 8 model stages.
  const int model_stages = num_model_stages();
  if (options_.activation_checkpoint_interval() < 0)
    throw ValueError(
        str_cat("activation_checkpoint_interval must be >= 0, got ", options_.activation_checkpoint_interval()));
  if (!options_.activation_checkpoint_func()) options_.activation_checkpoint_func(core::recompute);

  // A non-empty explicit partition wins, and partition_method is then not even checked for a known
  // name.
  if (!options_.partition().empty()) {
    validate_partition(options_.partition(), n, model_stages);
    parts_ = options_.partition();
  } else {
    const std::string& method = options_.partition_method();
    if (method == "uniform") {
      parts_ = partition_uniform(n, model_stages);
    } else if (method == "parameters") {
      // One layer per stage needs no counting.
      parts_ = n == model_stages ? partition_uniform(n, model_stages)
                                 : partition_balanced(parameter_weights(specs), model_stages);
    } else if (method.rfind("type:", 0) == 0) {
      // substr(5) drops the five characters of "type:" and leaves the regex.
      parts_ = partition_balanced(type_weights(specs, method.substr(5)), model_stages);
    } else {
      throw ValueError(str_cat("unknown partition_method '", method,
                               "' (use \"parameters\", \"uniform\", \"type:<regex>\" or an "
                               "explicit partition)"));
    }
  }

  // With 2 ranks, 2 chunks and parts_ = {0, 2, 4, 6, 8}, rank 1 holds model stages 1 and 3: it
  // builds layers 2, 3, 6 and 7 into local_, and chunk_begin_ becomes {0, 2, 4}.
  for (int c = 0; c < num_chunks_; ++c) {
    chunk_begin_.push_back(local_.size());
    const int t = model_stage(c);
    for (int i = parts_[t]; i < parts_[t + 1]; ++i) {
      BuiltLayer built = specs[i].build();
      // Registration comes before the move below, which leaves built.module null.
      register_module(std::to_string(i), built.module);
      local_.push_back(std::move(built));
    }
  }
  // The closing entry gives the last chunk an end, so that chunk c can be read as
  // [chunk_begin_[c], chunk_begin_[c + 1]).
  chunk_begin_.push_back(local_.size());
  // Set last, so that forward_chunk refuses to run after an init() that threw halfway.
  initialized_ = true;
}

std::pair<int, int> PipelineModule::local_layer_range() const {
  if (num_chunks_ != 1)
    throw AssertionError(str_cat("local_layer_range: this rank holds ", num_chunks_,
                                 " model chunks of separate layer ranges (use chunk_layer_range)"));
  return chunk_layer_range(0);
}

std::pair<int, int> PipelineModule::chunk_layer_range(int chunk) const {
  if (chunk < 0 || chunk >= num_chunks_)
    throw ValueError(str_cat("model chunk ", chunk, " outside [0, ", num_chunks_, ")"));
  const int t = model_stage(chunk);
  return {parts_[t], parts_[t + 1]};
}

void PipelineModule::add_tied_weight(at::Tensor parameter, core::GroupPtr group, int owner) {
  if (!parameter.defined() || !group) throw ValueError("add_tied_weight needs a parameter and its group");
  const auto& ranks = group->ranks();
  if (std::find(ranks.begin(), ranks.end(), owner) == ranks.end())
    throw ValueError(str_cat("tied weight owner ", owner, " is not a member of its group"));
  tied_.push_back({std::move(parameter), std::move(group), owner});
}

void PipelineModule::allreduce_tied_weight_gradients() {
  torch::NoGradGuard no_grad;
  for (auto& t : tied_) {
    // The copies of a weight must agree on requires_grad, because a rank that skips here does not
    // join the group's all_reduce.
    if (!t.parameter.requires_grad()) continue;  // frozen (adapter training): no gradient to share
    // Every member has to enter the all_reduce, even one whose backward pass never reached its
    // copy.
    if (!t.parameter.grad().defined()) t.parameter.mutable_grad() = at::zeros_like(t.parameter);
    // This handle shares the parameter's gradient storage, so reducing it in place updates the
    // gradient itself. A non-contiguous gradient is reduced in a flat copy instead, which must be
    // written back.
    at::Tensor grad = t.parameter.grad();
    if (grad.is_contiguous()) {
      t.group->all_reduce(grad);
    } else {
      at::Tensor flat = grad.contiguous();
      t.group->all_reduce(flat);
      grad.copy_(flat);
    }
  }
}

void PipelineModule::synchronize_tied_weights(bool when_different) {
  torch::NoGradGuard no_grad;
  for (auto& t : tied_) {
    at::Tensor target = t.parameter.detach();
    at::Tensor values = target.contiguous();  // the parameter's own storage when contiguous
    if (when_different) {
      at::Tensor digest = at::full({1}, bytes_digest(values), at::kLong);
      const auto all = t.group->all_gather(digest);
      bool equal = true;
      // The members compare the same gathered digests and so reach the same decision: either all
      // skip the broadcast or all join it.
      for (const auto& d : all) equal = equal && d.item<int64_t>() == all.front().item<int64_t>();
      if (equal) continue;
    }
    t.group->broadcast(values, t.owner);
    // The pointers differ when contiguous() had to make a copy; the received values then still
    // have to reach the parameter.
    if (values.data_ptr() != target.data_ptr()) target.copy_(values);
  }
}

// Matching is by tensor identity, not by value or storage: a detached alias of a tied weight is
// not recognised and counts like an ordinary parameter.
bool PipelineModule::counts_in_grad_norm(const at::Tensor& parameter) const {
  for (const auto& t : tied_)
    if (t.parameter.is_same(parameter)) return t.owner == core::parallel_state::get_rank();
  return true;
}

// An empty range returns x unchanged.
Activations PipelineModule::run_layers(size_t first, size_t last, Activations x) const {
  for (size_t i = first; i < last; ++i) x = local_[i].forward(x);
  return x;
}

Activations PipelineModule::forward(Activations inputs) {
  if (num_chunks_ != 1)
    throw AssertionError(
        str_cat("PipelineModule::forward: this rank holds ", num_chunks_, " model chunks; run one with forward_chunk"));
  return forward_chunk(0, std::move(inputs));
}

Activations PipelineModule::forward_chunk(int chunk, Activations inputs) {
  if (!initialized_) throw AssertionError("PipelineModule used before init()");
  if (chunk < 0 || chunk >= num_chunks_)
    throw ValueError(str_cat("model chunk ", chunk, " outside [0, ", num_chunks_, ")"));
  const size_t begin = chunk_begin_[chunk], end = chunk_begin_[chunk + 1];
  const size_t interval = static_cast<size_t>(options_.activation_checkpoint_interval());
  // Recomputation serves a later backward pass, so the layers run directly when none can follow.
  // An interval of 0 must also leave here, since the loop below would never advance with it.
  if (interval == 0 || !is_training() || !torch::GradMode::is_enabled())
    return run_layers(begin, end, std::move(inputs));
  // The last run may be shorter: 7 layers with an interval of 3 give runs of 3, 3 and 1. Runs
  // start at the chunk's own first layer and do not cross into another chunk.
  for (size_t first = begin; first < end; first += interval) {
    const size_t last = std::min(first + interval, end);
    // The chunk owns copies of its layers' forwards (which hold their modules).
    std::vector<LayerForward> chunk;
    for (size_t i = first; i < last; ++i) chunk.push_back(local_[i].forward);
    inputs = options_.activation_checkpoint_func()(
        [chunk = std::move(chunk)](const std::vector<at::Tensor>& in) {
          Activations x = in;
          for (const auto& f : chunk) x = f(x);
          return x;
        },
        inputs);
  }
  return inputs;
}

}  // namespace vorlen::pipe
