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

const char* kEvalUsage =
    "usage: vorlen eval --model DIR --data FILE [--seq-len S] [--micro-batch B] [--batches N]\n"
    "                   [--logits OUT.npy] [--nproc N --tp N --pp N --layout ... --partition ...]\n"
    "Prints 'loss <value>' last: the mean cross entropy over all evaluated positions.\n";

// Shared by cmd_eval and eval_worker, so both accept exactly the same flags when they parse the
// arguments.
Flags eval_flags(const Args& args) {
  std::set<std::string> valued = kModelFlags;
  for (const char* v : {"model", "data", "batches", "logits", "cache-dir", "nproc"}) valued.insert(v);
  Flags f(args, valued, kModelSwitches);
  if (!f.positional().empty()) throw UsageError("unexpected argument '" + f.positional()[0] + "'");
  return f;
}

// Runs on each rank. It parses and validates again, this time against the real world size of the
// process group.
int eval_worker(const Args& args) {
  Flags f = eval_flags(args);
  const JobSpec spec = parse_job(f);
  const int64_t N = f.integer("batches", 1);
  const auto base = load_model_config(f.str("model"));
  validate_job(spec, base, ps::get_world_size());
  TokenData data(f.str("data"), spec.seq_len, base.vocab_size());
  auto model = build_model(spec, base);
  model->from_pretrained(f.str("model"), f.str("cache-dir", ""));
  const int64_t D = ps::get_data_parallel_world_size(), d = ps::get_data_parallel_rank(), B = spec.micro_batch;
  if (N < 1 || N % D != 0)
    throw UsageError(str_cat("--batches (", N, ") must be a positive multiple of the data-parallel size (", D, ")"));

  // The first micro-batch's logits, gathered over the tensor group on the last stage.
  at::Tensor first_logits;
  const bool want_logits = f.has("logits");
  if (want_logits) {
    model->on_last_stage_outputs = [&](const pipe::Activations& out) {
      if (first_logits.defined()) return;
      // Each tensor rank holds a slice of the vocabulary, so the parts are joined along the last
      // dimension. The gather is collective: the hook must be installed on all ranks of the group,
      // not only on the one that writes the file.
      auto parts = ps::get_tensor_model_parallel_group()->all_gather(out[0].detach().to(at::kFloat).contiguous());
      first_logits = at::cat(parts, -1).narrow(1, 0, spec.seq_len).contiguous();
    };
  }
  pipe::PipelineEngine engine(model, pipe::EngineOptions().micro_batches(1).broadcast_parameters(false));
  double sum = 0;
  for (int64_t call = 0; call < N / D; ++call) {
    sum += engine.eval_batch([&](int) {
      // Replicas take interleaved micro-batches. With D = 2 and B = 4, replica 0 reads samples 0-3
      // then 8-11, and replica 1 reads 4-7 then 12-15.
      auto [ids, targets] = data.batch((call * D + d) * B, B);
      return stage_inputs(spec, ids, targets);
    });
  }
  // Every batch holds B x S scored positions, so the mean of batch means is the mean over
  // all positions.
  const double loss = sum / static_cast<double>(N / D);
  // Leaves one writer: the hook fills first_logits on the last stage, and replica 0 is the one
  // whose first call starts at sample 0.
  if (want_logits && first_logits.defined() && d == 0 && ps::get_tensor_model_parallel_rank() == 0)
    io::save_npy(f.str("logits"), first_logits);
  // Holds back the loss line until the logits file has been written.
  ps::barrier();
  char buf[64];
  // 17 significant digits let the printed text be read back as the same double.
  std::snprintf(buf, sizeof(buf), "%.17g", loss);
  say0(std::string("loss ") + buf);
  return 0;
}

}  // namespace

int cmd_eval(const Args& args) {
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      std::cout << kEvalUsage;
      return 0;
    }
  Flags f = eval_flags(args);
  const JobSpec spec = parse_job(f);
  const auto base = load_model_config(f.str("model"));
  // Called only for its exception, so a missing --data is reported before any worker starts.
  f.str("data");
  // Without --nproc the world is a single replica of tp * pp ranks.
  const int world = static_cast<int>(f.integer("nproc", spec.tp * spec.pp));
  validate_job(spec, base, world);
  const int64_t N = f.integer("batches", 1), D = world / (spec.tp * spec.pp);
  // With --nproc 8, tp 2 and pp 2, D is 2, so --batches 3 is refused here. Without --nproc this
  // check is left to eval_worker.
  if (f.has("nproc") && (N < 1 || N % D != 0))
    throw UsageError(str_cat("--batches (", N, ") must be a positive multiple of the data-parallel size (", D, ")"));
  if (N < 1) throw UsageError(str_cat("--batches (", N, ") must be positive"));
  if (f.has("logits")) check_output_path("logits", f.str("logits"), false);
  return run_distributed("eval", args, eval_worker);
}

}  // namespace vorlen::tools
