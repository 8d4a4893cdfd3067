/*
 * Applies AdamW updates to a fixed parameter list and computes the learning rate of a given step.
 * The moments sit in lists parallel to params_, so one index ties a parameter to its two averages.
 * step() derives the bias corrections once per call, then updates each parameter either in a fused
 * float32 loop or with tensor operations.
 */
#include "vorlen/pipe/optimizer.h"

#include <ATen/Parallel.h>
#include <torch/torch.h>

#include <cmath>

#include "vorlen/common/errors.h"

namespace vorlen::pipe {

AdamW::AdamW(std::vector<at::Tensor> params, AdamWOptions options) : params_(std::move(params)), options_(options) {
  for (const auto& p : params_) {
    // Contiguous moments let adamw_float walk them by a plain linear index.
    exp_avg_.push_back(at::zeros_like(p, at::MemoryFormat::Contiguous));
    exp_avg_sq_.push_back(at::zeros_like(p, at::MemoryFormat::Contiguous));
  }
}

namespace {

// One fused pass over contiguous float32 data.
void adamw_float(float* p, const float* g, float* m, float* v, int64_t n, float decay, float b1, float b2,
                 float step_size, float sqrt_bc2, float eps) {
  // Elements do not depend on each other, so threads can split the range; up to 1 << 14 = 16384
  // elements stay on one thread.
  at::parallel_for(0, n, 1 << 14, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const float gi = g[i];
      const float mi = b1 * m[i] + (1.0f - b1) * gi;
      const float vi = b2 * v[i] + (1.0f - b2) * gi * gi;
      m[i] = mi;
      v[i] = vi;
      const float denom = std::sqrt(vi) / sqrt_bc2 + eps;
      p[i] = p[i] * decay - step_size * (mi / denom);
    }
  });
}

}  // namespace

void AdamW::step(double lr) {
  // Counted before use, so the first call has t = 1; t = 0 would make bc1 zero and the division
  // below invalid. With beta1 = 0.9, the first step has bc1 = 0.1 and step_size = 10 lr.
  ++step_;
  const double b1 = options_.beta1, b2 = options_.beta2;
  const double bc1 = 1.0 - std::pow(b1, static_cast<double>(step_));
  const double bc2 = 1.0 - std::pow(b2, static_cast<double>(step_));
  const double step_size = lr / bc1;
  const double decay = 1.0 - lr * options_.weight_decay;
  torch::NoGradGuard no_grad;
  for (size_t i = 0; i < params_.size(); ++i) {
    at::Tensor& p = params_[i];
    const at::Tensor& grad = p.grad();
    if (!grad.defined()) continue;
    at::Tensor& m = exp_avg_[i];
    at::Tensor& v = exp_avg_sq_[i];
    // The parameter must itself be contiguous because the loop writes it in place; the gradient is
    // only read, so a contiguous copy of it will do.
    if (p.scalar_type() == at::kFloat && grad.scalar_type() == at::kFloat && p.is_contiguous() && p.device().is_cpu()) {
      at::Tensor g = grad.contiguous();
      adamw_float(p.data_ptr<float>(), g.data_ptr<float>(), m.data_ptr<float>(), v.data_ptr<float>(), p.numel(),
                  static_cast<float>(decay), static_cast<float>(b1), static_cast<float>(b2),
                  static_cast<float>(step_size), static_cast<float>(std::sqrt(bc2)), static_cast<float>(options_.eps));
    } else {
      p.mul_(decay);
      m.mul_(b1).add_(grad, 1.0 - b1);
      v.mul_(b2).addcmul_(grad, grad, 1.0 - b2);
      at::Tensor denom = (v.sqrt() / std::sqrt(bc2)).add_(options_.eps);
      p.addcdiv_(m, denom, -step_size);
    }
  }
}

void AdamW::zero_grad() {
  // An undefined gradient makes step() skip the parameter, whereas a zero one would still decay it
  // and move it by its old momentum.
  for (auto& p : params_) p.mutable_grad() = at::Tensor();
}

void validate(const LrSchedule& s) {
  if (s.kind != "constant" && s.kind != "cosine")
    throw ValueError(str_cat("lr_schedule must be \"constant\" or \"cosine\", got \"", s.kind, "\""));
  // Written as a negated comparison so that NaN is rejected too.
  if (!(s.lr >= 0.0)) throw ValueError(str_cat("lr must be >= 0, got ", s.lr));
  if (s.warmup_steps < 0) throw ValueError(str_cat("warmup_steps must be >= 0, got ", s.warmup_steps));
  if (s.kind == "cosine") {
    if (s.total_steps <= s.warmup_steps)
      throw ValueError(
          str_cat("the cosine schedule needs total_steps (", s.total_steps, ") > warmup_steps (", s.warmup_steps, ")"));
    if (!(s.min_lr >= 0.0 && s.min_lr <= s.lr))
      throw ValueError(str_cat("min_lr (", s.min_lr, ") must lie in [0, lr = ", s.lr, "]"));
  }
}

double scheduled_lr(const LrSchedule& s, int64_t step) {
  // With 100 warm-up steps, step 1 gets lr / 100 and step 100 the full lr.
  if (s.warmup_steps > 0 && step <= s.warmup_steps)
    return s.lr * static_cast<double>(step) / static_cast<double>(s.warmup_steps);
  if (s.kind != "cosine") return s.lr;
  // validate() ensures total_steps > warmup_steps, which keeps the divisor positive. With a
  // warm-up of 10 and a total of 110, step 60 gives q = 0.5, halfway between lr and min_lr; past
  // step 110 the clamp holds the rate at min_lr.
  double q = static_cast<double>(step - s.warmup_steps) / static_cast<double>(s.total_steps - s.warmup_steps);
  q = std::min(1.0, std::max(0.0, q));
  return s.min_lr + (s.lr - s.min_lr) * 0.5 * (1.0 + std::cos(M_PI * q));
}

}  // namespace vorlen::pipe
