#include "vorlen/pipe/engine.h"

#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/precision.h"
#include "vorlen/core/tensor_parallel/utils.h"

namespace vorlen::pipe {
namespace {

namespace ps = core::parallel_state;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Adds the wall time of its scope to a counter.
class Timer {
 public:
  // The counter is held by reference and added to on destruction, so repeated scopes accumulate
  // and a scope left by an exception is still counted.
  explicit Timer(double& sink) : sink_(sink), t0_(Clock::now()) {}
  ~Timer() { sink_ += seconds_since(t0_); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  double& sink_;
  Clock::time_point t0_;
};

void wait_all(std::vector<core::PendingWork>& works) {
  for (auto& w : works) w.wait();
  works.clear();
}

// Runs `op` on consecutive runs of same-dtype tensors of about bucket_bytes, each flattened
// into one contiguous buffer; `op` may change the buffer, which is copied back.
void for_each_bucket(std::vector<at::Tensor>& tensors, size_t bucket_bytes,
                     const std::function<void(at::Tensor&)>& op) {
  size_t i = 0;
  while (i < tensors.size()) {
    size_t j = i, bytes = 0;
    // The j == i test admits the first tensor whatever its size, so an oversized tensor gets a
    // bucket of its own and the loop always advances. With a limit of 8 MB, tensors of 5, 2 and 3
    // MB form the buckets 5 + 2 and 3.
    while (j < tensors.size() && tensors[j].scalar_type() == tensors[i].scalar_type() &&
           (j == i || bytes + tensors[j].nbytes() <= bucket_bytes)) {
      bytes += tensors[j].nbytes();
      ++j;
    }
    // A lone contiguous tensor is handed over directly, which saves the copy out and back; op must
    // therefore work in place.
    if (j == i + 1 && tensors[i].is_contiguous()) {
      op(tensors[i]);
    } else {
      std::vector<at::Tensor> flat_views;
      for (size_t k = i; k < j; ++k) flat_views.push_back(tensors[k].reshape({-1}));
      at::Tensor flat = at::cat(flat_views);
      op(flat);
      int64_t offset = 0;
      for (size_t k = i; k < j; ++k) {
        const int64_t n = tensors[k].numel();
        // Slices are taken in the order they were concatenated, so the running offset finds each
        // tensor's own elements. copy_ also handles tensors that are not contiguous.
        tensors[k].copy_(flat.narrow(0, offset, n).view_as(tensors[k]));
        offset += n;
      }
    }
    i = j;
  }
}

}  // namespace

// A micro-batch between its forward and its backward.
struct PipelineEngine::InFlight {
  Step step;                             // its forward
  Activations inputs;                    // received from the previous stage (grad leaves)
  Activations outputs;                   // sent to the next stage
  at::Tensor loss;                       // last stage: this micro-batch's loss
  std::vector<core::PendingWork> sends;  // transfer of `outputs`
  GradRecv grad_recv;                    // their gradients, posted when they were sent
};

PipelineEngine::PipelineEngine(std::shared_ptr<PipelineModule> module, EngineOptions options)
    : module_(std::move(module)), options_(std::move(options)) {
  if (!module_) throw ValueError("PipelineEngine needs a module");
  if (options_.micro_batches() < 1)
    throw ValueError(str_cat("micro_batches must be at least 1, got ", options_.micro_batches()));
  if (options_.clip_grad() < 0)
    throw ValueError(str_cat("clip_grad must be >= 0 (0 disables), got ", options_.clip_grad()));
  if (options_.zero() != 0 && options_.zero() != 1)
    throw ValueError(str_cat("zero must be 0 or 1, got ", options_.zero()));
  if (options_.grad_reduce_dtype() != at::kFloat && options_.grad_reduce_dtype() != at::kBFloat16)
    throw ValueError(str_cat("grad_reduce_dtype must be float32 or bfloat16, got ", options_.grad_reduce_dtype()));
  if (!(options_.allreduce_bucket_mb() > 0))
    throw ValueError(str_cat("allreduce_bucket_mb must be > 0, got ", options_.allreduce_bucket_mb()));
  schedule_.lr = options_.lr();
  schedule_.min_lr = options_.min_lr();
  schedule_.warmup_steps = options_.warmup_steps();
  schedule_.total_steps = options_.total_steps();
  schedule_.kind = options_.lr_schedule();
  validate(schedule_);

  if (module_->topology() != ProcessTopology::from_parallel_state()) {
    auto d = module_->topology().dims();
    throw ValueError(str_cat("the module's topology (pipe ", d[0], ", data ", d[1], ", model ", d[2],
                             ") differs from the process groups (pipe ", ps::get_pipeline_model_parallel_world_size(),
                             ", data ", ps::get_data_parallel_world_size(), ", model ",
                             ps::get_tensor_model_parallel_world_size(), ")"));
  }
  pipe_group_ = ps::get_pipeline_model_parallel_group();
  data_group_ = ps::get_data_parallel_group();
  tensor_group_ = ps::get_tensor_model_parallel_group();
  stage_ = module_->stage_id();
  stages_ = module_->num_stages();
  chunks_ = module_->num_chunks();
  if (pipe_group_->size() != stages_ || pipe_group_->rank() != stage_)
    throw AssertionError(str_cat("pipeline group (rank ", pipe_group_->rank(), " of ", pipe_group_->size(),
                                 ") does not match stage ", stage_, " of ", stages_));
  if (module_->num_model_stages() > kMaxBoundaries)
    throw ValueError(str_cat("pipeline of ", stages_, " ranks x ", chunks_, " model chunks = ",
                             module_->num_model_stages(), " model stages; at most ", kMaxBoundaries, " are supported"));
  if (stages_ > 1) {
    prev_rank_ = pipe_group_->ranks()[(stage_ + stages_ - 1) % stages_];
    next_rank_ = pipe_group_->ranks()[(stage_ + 1) % stages_];
  }
  tensor_rank_zero_ = tensor_group_->rank() == 0;
  train_schedule_ = interleaved_one_f_one_b(stages_, chunks_, options_.micro_batches());
  eval_schedule_ = interleaved_forward_only(stages_, chunks_, options_.micro_batches());
  train_plan_ = rank_schedule(train_schedule_);
  eval_plan_ = rank_schedule(eval_schedule_);

  for (const auto& p : module_->parameters())
    if (p.requires_grad()) params_.push_back(p);
  if (options_.broadcast_parameters()) broadcast_parameters();
  AdamWOptions o;
  o.beta1 = options_.beta1();
  o.beta2 = options_.beta2();
  o.eps = options_.eps();
  o.weight_decay = options_.weight_decay();
  if (options_.zero() == 1 && data_group_->size() > 1) {
    zero_ = std::make_unique<ZeroShards>(params_, data_group_,
                                         static_cast<size_t>(options_.allreduce_bucket_mb() * (1 << 20)));
    optimizer_ = std::make_unique<AdamW>(zero_->views(), o);
  } else {
    optimizer_ = std::make_unique<AdamW>(params_, o);
  }
}

void PipelineEngine::zero_grad() {
  optimizer_->zero_grad();
  if (zero_)
    for (auto& p : params_) p.mutable_grad() = at::Tensor();
}

PipelineEngine::Moments PipelineEngine::full_moments(bool keep) const {
  Moments out;
  if (zero_) {
    zero_->gather_moments(*optimizer_, keep, out.exp_avg, out.exp_avg_sq);
  } else {
    out.exp_avg = optimizer_->exp_avg();
    out.exp_avg_sq = optimizer_->exp_avg_sq();
  }
  return out;
}

void PipelineEngine::load_moments(size_t i, const at::Tensor& m, const at::Tensor& v) {
  if (zero_) return zero_->load_moments(*optimizer_, i, m, v);
  const at::Tensor& p = params_.at(i);
  for (const at::Tensor* t : {&m, &v})
    if (!t->sizes().equals(p.sizes()))
      throw ValueError(
          str_cat("optimiser moment of shape ", t->sizes(), " for parameter ", i, " of shape ", p.sizes()));
  torch::NoGradGuard no_grad;
  optimizer_->exp_avg()[i].copy_(m);
  optimizer_->exp_avg_sq()[i].copy_(v);
}

// Defined here because destroying in_flight_ needs the complete InFlight type, which the header
// only declares.
PipelineEngine::~PipelineEngine() = default;

void PipelineEngine::broadcast_parameters() {
  if (data_group_->size() == 1) return;
  torch::NoGradGuard no_grad;
  std::vector<at::Tensor> data;
  // Frozen parameters are included, unlike in params_, since replicas must agree on them as well.
  // detach shares storage, so the received values land in the module.
  for (const auto& p : module_->parameters()) data.push_back(p.detach());
  const int src = data_group_->ranks()[0];
  const size_t bucket = static_cast<size_t>(options_.allreduce_bucket_mb() * (1 << 20));
  for_each_bucket(data, bucket, [&](at::Tensor& t) { data_group_->broadcast(t, src); });
}

PipelineEngine::RankSchedule PipelineEngine::rank_schedule(const Schedule& schedule) const {
  check_schedule(schedule);
  if (schedule.ranks != stages_ || schedule.chunks != chunks_)
    throw ValueError(str_cat("pipeline schedule '", schedule.name, "' is for ", schedule.ranks, " ranks with ",
                             schedule.chunks, " model chunks each; the engine runs ", stages_, " ranks with ", chunks_,
                             " model chunks each"));
  return {schedule.steps[stage_], plan_transfers(schedule, stage_)};
}

void PipelineEngine::reset_schedule_state() {
  in_flight_.clear();
  grad_sends_.clear();
  grads_known_taken_ = 0;
  eval_sends_.clear();
  next_recv_.assign(static_cast<size_t>(chunks_), TupleRecv());
  loss_sum_ = 0;
}

void PipelineEngine::begin_schedule(const RankSchedule& plan) {
  reset_schedule_state();
  // At most one input receive per chunk is posted ahead at any time; a chunk's input enters
  // its model stage, which tells its messages apart from other chunks' on the same link.
  for (const Step& first : plan.transfers.initial_receives)
    next_recv_[first.chunk] =
        post_tuple_recv(*pipe_group_, prev_rank_, first.micro_batch, module_->model_stage(first.chunk));
}

void PipelineEngine::run_steps(const RankSchedule& plan, const InputFn& next_inputs, bool training) {
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    if (plan.steps[i].is_forward())
      forward_step(plan, i, next_inputs, training);
    else
      backward_step(plan.steps[i]);
  }
}

void PipelineEngine::forward_step(const RankSchedule& plan, size_t index, const InputFn& next_inputs, bool training) {
  const Step& step = plan.steps[index];
  const int micro_batch = step.micro_batch;
  const int model_stage = module_->model_stage(step.chunk);
  const bool first = model_stage == 0, last = model_stage == module_->num_model_stages() - 1;
  auto mb = std::make_unique<InFlight>();
  mb->step = step;
  if (first) {
    mb->inputs = next_inputs(micro_batch);
  } else {
    Timer t(timings_.p2p_wait);
    TupleRecv& recv = next_recv_[step.chunk];
    if (recv.micro_batch != micro_batch)
      throw AssertionError(str_cat("receive posted for micro-batch ", recv.micro_batch, ", forward of ", step));
    mb->inputs = complete_tuple_recv(*pipe_group_, recv);
    if (const auto& next = plan.transfers.receive_next[index])
      recv = post_tuple_recv(*pipe_group_, prev_rank_, next->micro_batch, model_stage);
    // The previous stage took in these gradients of ours before it sent this input, so their
    // transfers are complete.
    wait_grad_sends(plan, plan.transfers.gradients_taken[index]);
  }
  {
    Timer t(timings_.forward);
    mb->outputs = chunks_ == 1 ? module_->forward(mb->inputs) : module_->forward_chunk(step.chunk, mb->inputs);
    if (last) {
      const auto& loss_fn = module_->loss_fn();
      if (!loss_fn) throw ValueError("the last pipeline stage needs a loss_fn");
      mb->loss = loss_fn(mb->outputs, at::Tensor());
      if (!mb->loss.defined() || mb->loss.numel() != 1)
        throw ValueError(str_cat("loss_fn must return a scalar, got shape ",
                                 mb->loss.defined() ? mb->loss.sizes() : at::IntArrayRef{}));
      const double l = mb->loss.detach().to(at::kDouble).item<double>();
      loss_sum_ += weights_.empty() ? l : l * weights_[static_cast<size_t>(micro_batch)];
      mb->outputs.clear();  // the loss holds the graph
    }
  }
  if (!last) {
    if (!training && !eval_sends_.empty()) {
      // Forward-only: every rank runs the (chunk, micro-batch) pairs in one order, so the next
      // rank takes in our tuples in the order we send them, and its receive of our previous
      // one waits only on tuples already sent and on its own such waits. Those end at the
      // last stage or, round the ring of chunks, a full pipeline round behind us: the
      // transfer completes without waiting for us.
      Timer t(timings_.p2p_wait);
      wait_all(eval_sends_);
    }
    auto works = send_tuple(*pipe_group_, mb->outputs, next_rank_, micro_batch, model_stage + 1);
    if (training) {
      mb->sends = std::move(works);
      mb->grad_recv = post_grads_recv(*pipe_group_, mb->outputs, next_rank_, micro_batch, model_stage + 1);
    } else {
      eval_sends_ = std::move(works);
    }
  }
  if (training) {
    in_flight_.push_back(std::move(mb));
    timings_.max_live_activations = std::max(timings_.max_live_activations, static_cast<int>(in_flight_.size()));
  }
}

void PipelineEngine::backward_step(const Step& step) {
  auto it = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const std::unique_ptr<InFlight>& f) {
    return f->step.micro_batch == step.micro_batch && f->step.chunk == step.chunk;
  });
  if (it == in_flight_.end()) throw AssertionError(str_cat("backward ", step, " without its forward in flight"));
  std::unique_ptr<InFlight> mb = std::move(*it);
  in_flight_.erase(it);
  const int model_stage = module_->model_stage(step.chunk);
  std::vector<at::Tensor> roots, grads;
  if (model_stage == module_->num_model_stages() - 1) {
    roots.push_back(weights_.empty() ? mb->loss / static_cast<double>(options_.micro_batches())
                                     : mb->loss * weights_[static_cast<size_t>(step.micro_batch)]);
    grads.emplace_back();
    if (!roots[0].requires_grad()) roots.clear();
  } else {
    std::vector<at::Tensor> out_grads;
    {
      Timer t(timings_.p2p_wait);
      out_grads = mb->grad_recv.wait();
      wait_all(mb->sends);  // received before its gradient came back
    }
    for (size_t i = 0; i < mb->outputs.size(); ++i)
      if (carries_grad(mb->outputs[i])) {
        roots.push_back(mb->outputs[i]);
        grads.push_back(out_grads[i]);
      }
  }
  {
    Timer t(timings_.backward);
    if (!roots.empty()) torch::autograd::backward(roots, grads);
  }
  if (model_stage > 0) {
    std::vector<at::Tensor> in_grads;
    for (const auto& x : mb->inputs) in_grads.push_back(carries_grad(x) ? x.grad() : at::Tensor());
    grad_sends_.push_back(
        {step, send_grads(*pipe_group_, mb->inputs, in_grads, prev_rank_, step.micro_batch, model_stage)});
  }
}

void PipelineEngine::wait_grad_sends(const RankSchedule& plan, int known_taken) {
  const auto& order = plan.transfers.gradient_order;
  for (; grads_known_taken_ < known_taken; ++grads_known_taken_) {
    const Step& taken = order[static_cast<size_t>(grads_known_taken_)];
    auto it = std::find_if(grad_sends_.begin(), grad_sends_.end(), [&](const GradSend& g) { return g.step == taken; });
    if (it == grad_sends_.end())
      throw AssertionError(str_cat("the previous stage took in the gradient of ", taken,
                                   " before this stage sent it: the ranks run different schedules"));
    wait_all(it->works);
    grad_sends_.erase(it);
  }
}

void PipelineEngine::wait_all_grad_sends() {
  for (auto& g : grad_sends_) wait_all(g.works);
  grad_sends_.clear();
}

double PipelineEngine::reduce_loss() {
  Timer t(timings_.reductions);
  at::Tensor loss = at::full({1}, weights_.empty() ? loss_sum_ / options_.micro_batches() : loss_sum_, at::kDouble);
  pipe_group_->broadcast(loss, pipe_group_->ranks().back());
  data_group_->all_reduce(loss);
  return loss.item<double>() / data_group_->size();
}

void PipelineEngine::allreduce_gradients() {
  if (data_group_->size() == 1) return;
  Timer t(timings_.data_parallel);
  torch::NoGradGuard no_grad;
  // A parameter without a gradient on this replica may have one on another: reduce zeros,
  // so every replica applies the same averaged update.
  std::vector<at::Tensor> grads;
  for (auto& p : params_) {
    if (!p.grad().defined()) p.mutable_grad() = at::zeros_like(p);
    grads.push_back(p.grad());
  }
  const double scale = 1.0 / data_group_->size();
  const size_t bucket = static_cast<size_t>(options_.allreduce_bucket_mb() * (1 << 20));
  const bool bf16_wire = options_.grad_reduce_dtype() == at::kBFloat16;
  for_each_bucket(grads, bucket, [&](at::Tensor& flat) {
    if (bf16_wire && flat.scalar_type() == at::kFloat) {
      at::Tensor wire = flat.to(at::kBFloat16);
      data_group_->all_reduce_bf16(wire);
      flat.copy_(wire);
    } else {
      data_group_->all_reduce(flat);
    }
    flat.mul_(scale);
  });
}

double PipelineEngine::clip_gradients() {
  torch::NoGradGuard no_grad;
  double sq = 0;
  {
    Timer t(timings_.optimizer);
    // Parameters replicated over the tensor group are counted on its rank 0 only; the data
    // replicas hold identical (averaged) gradients, so the pipeline and tensor groups
    // complete the global sum.
    for (const auto& p : params_) {
      if (!p.grad().defined()) continue;
      if (!tensor_rank_zero_ && !core::tensor_parallel::param_is_tensor_parallel(p)) continue;
      if (!module_->counts_in_grad_norm(p)) continue;  // a tied copy, counted on its owner's stage
      const double n = p.grad().norm().to(at::kDouble).item<double>();
      sq += n * n;
    }
  }
  {
    Timer t(timings_.reductions);
    at::Tensor total = at::full({1}, sq, at::kDouble);
    tensor_group_->all_reduce(total);
    pipe_group_->all_reduce(total);
    sq = total.item<double>();
  }
  const double norm = std::sqrt(sq);
  if (options_.clip_grad() > 0) {
    Timer t(timings_.optimizer);
    const double coef = options_.clip_grad() / (norm + 1e-6);
    if (coef < 1.0)
      for (auto& p : params_)
        if (p.grad().defined()) p.grad().mul_(coef);
  }
  return norm;
}

double PipelineEngine::train_batch(const InputFn& next_inputs, const std::vector<double>& weights) {
  const auto t0 = Clock::now();
  timings_ = StepTimings();
  const int M = options_.micro_batches();
  if (!weights.empty() && weights.size() != static_cast<size_t>(M))
    throw ValueError(str_cat("train_batch: ", weights.size(), " micro-batch weights for ", M, " micro-batches"));
  for (double w : weights)
    if (!std::isfinite(w) || w < 0) throw ValueError(str_cat("train_batch: micro-batch weight ", w));
  weights_ = weights;
  timings_.micro_batches = M;
  module_->train();
  begin_schedule(train_plan_);
  // With a lower compute dtype, each weight is cast once for all micro-batches of the step
  // (forwards, recomputations and backwards); the casts go before the optimiser changes the
  // parameters.
  c10::optional<core::precision::WeightCastScope> casts;
  casts.emplace();
  try {
    const auto ts = Clock::now();
    torch::AutoGradMode grad_mode(true);
    // This rank's (interleaved) 1F1B list: with one chunk at most S - s micro-batches in
    // flight on stage s. Receives are posted ahead and sends waited for where the plan derived
    // from every rank's list shows they are complete (schedule.h: plan_transfers).
    run_steps(train_plan_, next_inputs, true);
    {
      Timer t(timings_.p2p_wait);
      wait_all_grad_sends();
    }
    timings_.schedule = seconds_since(ts);
  } catch (...) {
    reset_schedule_state();
    zero_grad();
    throw;
  }
  casts.reset();

  const double loss = reduce_loss();
  allreduce_gradients();
  {
    // Copies of a tied weight on other stages take the summed gradient. After the data-parallel
    // average, so the last operation on each copy's gradient is this two-way sum: the copies
    // get bit-identical gradients whatever order the data-parallel reduction summed in.
    Timer t(timings_.reductions);
    module_->allreduce_tied_weight_gradients();
  }
  last_grad_norm_ = clip_gradients();
  {
    Timer t(timings_.optimizer);
    last_lr_ = scheduled_lr(schedule_, optimizer_->step_count() + 1);
    if (zero_) zero_->attach_grads();  // the shard's runs of the full (clipped) gradients
    optimizer_->step(last_lr_);
    zero_grad();
  }
  if (zero_) {
    Timer t(timings_.data_parallel);
    zero_->all_gather_parameters();
  }
  timings_.total = seconds_since(t0);
  return loss;
}

double PipelineEngine::eval_batch(const InputFn& next_inputs) {
  weights_.clear();
  const auto t0 = Clock::now();
  timings_ = StepTimings();
  timings_.micro_batches = options_.micro_batches();
  const bool was_training = module_->is_training();
  module_->eval();
  begin_schedule(eval_plan_);
  double loss = 0;
  try {
    const auto ts = Clock::now();
    torch::NoGradGuard no_grad;
    core::precision::WeightCastScope casts;
    run_steps(eval_plan_, next_inputs, false);
    {
      Timer t(timings_.p2p_wait);
      wait_all(eval_sends_);
    }
    timings_.schedule = seconds_since(ts);
    loss = reduce_loss();
  } catch (...) {
    reset_schedule_state();
    module_->train(was_training);
    throw;
  }
  module_->train(was_training);
  timings_.total = seconds_since(t0);
  return loss;
}

}  // namespace vorlen::pipe
