// vorlen eval: the mean cross entropy of a checkpoint over the first N micro-batches of the
// data, optionally with the first micro-batch's full-vocabulary logits as .npy.
#include <torch/torch.h>

#include <cstdio>
#include <iostream>

#include "tools/commands.h"
#include "tools/data.h"
#include "tools/job.h"
#include "tools/launcher.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/io/npy.h"
#include "vorlen/pipe/engine.h"

namespace vorlen::tools {

namespace ps = core::parallel_state;

namespace {

struct EvalOptions {
  std::string model;
  std::string data;
  std::string cache_dir;  // empty: "<model>-parallel"
  JobSpec job;
  /// Micro-batches scored, a multiple of the data-parallel size.
  int64_t batches = 1;
  /// Where to write the first micro-batch's logits [B, S, V] (float32 .npy); empty: nowhere.
  std::string logits;
};

void check_eval_options(const EvalOptions& o, int world) {
  const auto base = load_model_config(o.model);
  validate_job(o.job, base, world);
  const int64_t D = world / (o.job.tp * o.job.pp);
  if (o.batches < 1) throw UsageError(str_cat("--batches (", o.batches, ") must be positive"));
  if (o.batches % D != 0)
    throw UsageError(
        str_cat("--batches (", o.batches, ") must be a positive multiple of the data-parallel size (", D, ")"));
  if (!o.logits.empty()) check_output_path("logits", o.logits, false);
}

int evaluate(const EvalOptions& o) {
  const JobSpec& spec = o.job;
  const auto base = load_model_config(o.model);
  validate_job(spec, base, ps::get_world_size());
  TokenData data(o.data, spec.seq_len, base.vocab_size());
  auto model = build_model(spec, base);
  model->from_pretrained(o.model, o.cache_dir);
  const int64_t N = o.batches;
  const int64_t D = ps::get_data_parallel_world_size(), d = ps::get_data_parallel_rank(), B = spec.micro_batch;

  // The first micro-batch's logits, gathered over the tensor group on the last stage.
  at::Tensor first_logits;
  const bool want_logits = !o.logits.empty();
  if (want_logits) {
    model->on_last_stage_outputs = [&](const pipe::Activations& out) {
      if (first_logits.defined()) return;
      auto parts = ps::get_tensor_model_parallel_group()->all_gather(out[0].detach().to(at::kFloat).contiguous());
      first_logits = at::cat(parts, -1).narrow(1, 0, spec.seq_len).contiguous();
    };
  }
  pipe::PipelineEngine engine(model, pipe::EngineOptions().micro_batches(1).broadcast_parameters(false));
  double sum = 0;
  for (int64_t call = 0; call < N / D; ++call) {
    sum += engine.eval_batch([&](int) {
      auto [ids, targets] = data.batch((call * D + d) * B, B);
      return stage_inputs(spec, ids, targets);
    });
  }
  // Every batch holds B x S scored positions, so the mean of batch means is the mean over
  // all positions.
  const double loss = sum / static_cast<double>(N / D);
  if (want_logits && first_logits.defined() && d == 0 && ps::get_tensor_model_parallel_rank() == 0)
    io::save_npy(o.logits, first_logits);
  ps::barrier();
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.17g", loss);
  say0(std::string("loss ") + buf);
  return 0;
}

struct EvalCommand {
  LaunchOptions launch;
  EvalOptions eval;
};

const OptionTable<EvalCommand>& eval_command() {
  static const OptionTable<EvalCommand> table = [] {
    using O = EvalOptions;
    OptionTable<O> t;
    t.section("input");
    t.value("model", &O::model, "DIR", "Hugging Face checkpoint directory").required();
    t.value("data", &O::data, "FILE", "token ids: a .npy 1-D integer array, or any other file read as bytes")
        .required();
    t.value("cache-dir", &O::cache_dir, "DIR", "per-stage cache of the converted weights")
        .default_text("DIR-parallel beside --model");
    t.include(&O::job, job_options());
    t.section("evaluation");
    t.value("batches", &O::batches, "N",
            "micro-batches to score, from the start of the data; a multiple of the "
            "data-parallel size");
    t.value("logits", &O::logits, "OUT.npy", "write the first micro-batch's logits [B, S, vocab] as float32")
        .default_text("none");
    OptionTable<EvalCommand> c("vorlen eval --model DIR --data FILE [options]",
                               "The mean cross entropy of a checkpoint over the first N micro-batches of the data.\n"
                               "Prints 'loss <value>' last: the mean over all evaluated positions.");
    c.include(&EvalCommand::launch, launch_options());
    c.include(&EvalCommand::eval, t);
    return c;
  }();
  return table;
}

}  // namespace

int cmd_eval(const Args& args) {
  const auto& table = eval_command();
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  const EvalCommand c = table.parse(args);
  return run_distributed({"eval", table.without(args, {"nproc"}), c.launch.nproc,
                          [&](int world) { check_eval_options(c.eval, world); }, [&] { return evaluate(c.eval); }});
}

}  // namespace vorlen::tools
