// AdamW with decoupled weight decay and bias correction, updating each parameter in one
// pass over (param, grad, exp_avg, exp_avg_sq); and the learning-rate schedules.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorlen::pipe {

struct AdamWOptions {
  double beta1 = 0.9;
  double beta2 = 0.999;
  double eps = 1e-8;
  double weight_decay = 0.01;
};

/// The update of torch.optim.AdamW (amsgrad off), for step t = 1, 2, ...:
///   p  *= 1 - lr * wd
///   m   = b1 m + (1 - b1) g            v = b2 v + (1 - b2) g^2
///   p  -= lr / (1 - b1^t) * m / (sqrt(v) / sqrt(1 - b2^t) + eps)
/// Parameters whose grad is undefined are skipped in that step (their moments stay).
class AdamW {
 public:
  AdamW(std::vector<at::Tensor> params, AdamWOptions options);
  void step(double lr);
  /// Resets every grad to undefined.
  void zero_grad();
  int64_t step_count() const { return step_; }
  const std::vector<at::Tensor>& params() const { return params_; }
  /// Moments, one per parameter (same dtype and shape), for saving and restoring.
  std::vector<at::Tensor>& exp_avg() { return exp_avg_; }
  std::vector<at::Tensor>& exp_avg_sq() { return exp_avg_sq_; }
  void set_step_count(int64_t step) { step_ = step; }

 private:
  std::vector<at::Tensor> params_, exp_avg_, exp_avg_sq_;
  AdamWOptions options_;
  int64_t step_ = 0;
};

struct LrSchedule {
  double lr = 1e-3;
  double min_lr = 0.0;
  int64_t warmup_steps = 0;
  int64_t total_steps = 0;
  std::string kind = "constant";  // "constant" or "cosine"
};

/// Throws ValueError naming the field when the schedule cannot be used.
void validate(const LrSchedule& s);

/// Learning rate of optimiser step `step` (1-based): lr * step / warmup_steps during the
/// warm-up (both kinds), then lr ("constant") or min_lr + (lr - min_lr) (1 + cos(pi q)) / 2
/// with q = (step - warmup) / (total - warmup) clamped to [0, 1] ("cosine").
double scheduled_lr(const LrSchedule& s, int64_t step);

}  // namespace vorlen::pipe
