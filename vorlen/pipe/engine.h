// PipelineEngine: trains a PipelineModule over the pipeline, data and tensor groups of
// parallel_state with the 1F1B schedule (schedule.h; interleaved over the module's chunks
// when it holds several per rank), data-parallel gradient averaging, global-norm clipping
// and AdamW.
#pragma once

#include <ATen/core/Tensor.h>
#include <torch/arg.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorlen/core/group.h"
#include "vorlen/pipe/module.h"
#include "vorlen/pipe/optimizer.h"
#include "vorlen/pipe/p2p.h"
#include "vorlen/pipe/schedule.h"
#include "vorlen/pipe/zero.h"

namespace vorlen::pipe {

struct EngineOptions {
  /// Micro-batches per optimiser step (M); a multiple of the pipeline size when the module
  /// holds several model chunks per rank.
  TORCH_ARG(int, micro_batches) = 1;
  TORCH_ARG(double, lr) = 1e-3;
  TORCH_ARG(double, min_lr) = 0.0;
  TORCH_ARG(int64_t, warmup_steps) = 0;
  /// Length of the cosine decay (including the warm-up); needed by "cosine".
  TORCH_ARG(int64_t, total_steps) = 0;
  /// "constant" or "cosine"; both warm up linearly over warmup_steps.
  TORCH_ARG(std::string, lr_schedule) = "constant";
  TORCH_ARG(double, weight_decay) = 0.01;
  TORCH_ARG(double, beta1) = 0.9;
  TORCH_ARG(double, beta2) = 0.999;
  TORCH_ARG(double, eps) = 1e-8;
  /// Clip gradients to this global L2 norm; 0 disables clipping.
  TORCH_ARG(double, clip_grad) = 0.0;
  /// Dtype the data-parallel gradient all-reduce sends: float32, or bfloat16 (half the bytes;
  /// each replica's gradient rounded to bfloat16, summed in float32 and written back into
  /// the float32 gradients). Gradients of another dtype are reduced as they are.
  TORCH_ARG(c10::ScalarType, grad_reduce_dtype) = c10::ScalarType::Float;
  /// Size of the flattened buffers of the data-parallel gradient all-reduce.
  TORCH_ARG(double, allreduce_bucket_mb) = 8.0;
  /// Broadcast the parameters from data-parallel rank 0 at construction, so replicas start
  /// identical however they were initialised.
  TORCH_ARG(bool, broadcast_parameters) = true;
  /// 1: shard the optimiser state over the data-parallel group (ZeRO stage 1, zero.h): each
  /// replica keeps the AdamW moments of, and updates, 1/dp of the flattened parameters, then
  /// the replicas all-gather them. Same updates as 0; no effect at dp 1.
  TORCH_ARG(int, zero) = 0;
};

/// Where one step's wall time went on this rank, in seconds.
struct StepTimings {
  double total = 0;          // the whole train_batch / eval_batch call
  double schedule = 0;       // the pipeline schedule (forwards, backwards, transfers)
  double forward = 0;        // stage forward, loss included
  double backward = 0;       // autograd backward of the stage
  double p2p_wait = 0;       // blocked on receives from / sends to neighbouring stages
  double data_parallel = 0;  // gradient all-reduce over the data group
  double reductions = 0;     // loss broadcast / average and the gradient-norm reduction
  double optimizer = 0;      // clipping and the AdamW update
  int micro_batches = 0;
  /// Most (chunk, micro-batch) pairs whose forward had run and whose backward had not, at any
  /// moment.
  int max_live_activations = 0;

  /// Share of the schedule this stage spent neither computing nor communicating usefully.
  double bubble_fraction() const { return schedule > 0 ? (schedule - forward - backward) / schedule : 0; }
};

/// Drives one PipelineModule per process.
///
///   auto model = std::make_shared<PipelineModule>(options);
///   PipelineEngine engine(model, EngineOptions().micro_batches(8).lr(3e-4).clip_grad(1.0));
///   double loss = engine.train_batch([&](int i) { return Activations{tokens[i], labels[i]}; });
///
/// Every rank of the job calls train_batch / eval_batch the same number of times. Only the
/// first stage calls next_inputs (once per micro-batch, in order), for its chunk 0; the last
/// stage calls the module's loss_fn(outputs, undefined labels) on its last chunk - labels
/// travel inside the tuple. A failed
/// transfer or collective (dead or absent peer, bounded by the group timeout) throws; the
/// engine cannot continue after that.
class PipelineEngine {
 public:
  using InputFn = std::function<Activations(int micro_batch)>;

  PipelineEngine(std::shared_ptr<PipelineModule> module, EngineOptions options);
  ~PipelineEngine();
  PipelineEngine(const PipelineEngine&) = delete;
  PipelineEngine& operator=(const PipelineEngine&) = delete;

  /// One optimiser step over M micro-batches; returns the mean micro-batch loss, the same on
  /// every rank (averaged over the data-parallel replicas).
  ///
  /// `weights`: the factor each of this replica's M micro-batch losses enters the step with
  /// (its gradient and the reported loss); empty: 1/M each. Every rank of the replica's
  /// pipeline passes the same. With each micro-batch's share of the counted targets of the
  /// whole step, times the data-parallel size, the step's loss and gradient are the mean over
  /// every counted target of the step rather than the mean of the micro-batch means.
  double train_batch(const InputFn& next_inputs, const std::vector<double>& weights = {});
  /// Forward passes only, without grad, in evaluation mode; returns the loss like
  /// train_batch and leaves parameters and optimiser untouched.
  double eval_batch(const InputFn& next_inputs);

  /// The schedules every rank runs: train_batch's and eval_batch's.
  const Schedule& train_schedule() const { return train_schedule_; }
  const Schedule& eval_schedule() const { return eval_schedule_; }

  double last_grad_norm() const { return last_grad_norm_; }
  double last_lr() const { return last_lr_; }
  int64_t global_steps() const { return optimizer_->step_count(); }
  const StepTimings& last_timings() const { return timings_; }
  PipelineModule& module() { return *module_; }
  /// The AdamW that steps: over every trainable parameter, or (sharded) over the views of
  /// this replica's shard (ZeroShards::views).
  AdamW& optimizer() { return *optimizer_; }
  /// The trainable parameters, in named_parameters order.
  const std::vector<at::Tensor>& trainable_parameters() const { return params_; }

  /// Whether the optimiser state is sharded over the data-parallel group (zero 1 at dp > 1).
  bool sharded() const { return zero_ != nullptr; }
  /// Full-shape AdamW moments of every trainable parameter, in order. Sharded, a collective
  /// over the data-parallel group: every replica calls it and those with `keep` receive them
  /// (the others get empty vectors). Not sharded: the optimiser's own tensors.
  struct Moments {
    std::vector<at::Tensor> exp_avg, exp_avg_sq;
  };
  Moments full_moments(bool keep) const;
  /// Sets trainable parameter i's moments from full-shape tensors (sharded: the runs in this
  /// replica's shard). ValueError naming the shapes when they differ from the parameter's.
  void load_moments(size_t i, const at::Tensor& exp_avg, const at::Tensor& exp_avg_sq);
  const EngineOptions& options() const { return options_; }

 private:
  struct InFlight;
  // The steps of this rank in a schedule and the transfer plan derived from all ranks' lists.
  struct RankSchedule {
    std::vector<Step> steps;
    TransferPlan transfers;
  };
  RankSchedule rank_schedule(const Schedule& schedule) const;
  void begin_schedule(const RankSchedule& plan);
  void run_steps(const RankSchedule& plan, const InputFn& next_inputs, bool training);
  void forward_step(const RankSchedule& plan, size_t index, const InputFn& next_inputs, bool training);
  void backward_step(const Step& step);
  double reduce_loss();
  void allreduce_gradients();
  double clip_gradients();
  void broadcast_parameters();
  void wait_grad_sends(const RankSchedule& plan, int known_taken);
  void wait_all_grad_sends();
  void reset_schedule_state();
  void zero_grad();

  std::shared_ptr<PipelineModule> module_;
  EngineOptions options_;
  LrSchedule schedule_;
  std::unique_ptr<AdamW> optimizer_;
  std::unique_ptr<ZeroShards> zero_;  // set when the optimiser state is sharded
  std::vector<at::Tensor> params_;    // trainable parameters, in named_parameters order
  core::GroupPtr pipe_group_, data_group_, tensor_group_;
  // This rank's pipeline index, the pipeline size, model chunks per rank; the neighbours
  // (global ranks, wrapping round: with several chunks rank 0 is fed by the last rank).
  int stage_ = 0, stages_ = 1, chunks_ = 1, prev_rank_ = -1, next_rank_ = -1;
  bool tensor_rank_zero_ = true;

  Schedule train_schedule_, eval_schedule_;
  RankSchedule train_plan_, eval_plan_;

  // Per-step schedule state.
  std::deque<std::unique_ptr<InFlight>> in_flight_;
  struct GradSend {
    Step step;  // the backward that sent them
    std::vector<core::PendingWork> works;
  };
  std::deque<GradSend> grad_sends_;
  int grads_known_taken_ = 0;  // leading entries of the plan's gradient_order waited for
  std::vector<core::PendingWork> eval_sends_;
  // Per chunk: header of its next input from the previous rank, posted ahead.
  std::vector<TupleRecv> next_recv_;
  double loss_sum_ = 0;          // this step's micro-batch losses summed (weighted), last stage
  std::vector<double> weights_;  // of this step's micro-batches; empty: 1/M each

  StepTimings timings_;
  double last_grad_norm_ = 0, last_lr_ = 0;
};

}  // namespace vorlen::pipe
