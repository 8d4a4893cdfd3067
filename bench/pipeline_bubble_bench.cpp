// Pipeline bubble of the engine's 1F1B schedule, plain and interleaved: where the time of a
// training step goes on every stage of a pp = S pipeline of dense layers (tp = dp = 1), the
// share each stage idles, the share the schedule itself implies with this run's forward and
// backward times (simulate in vorlen/pipe/schedule.h) and the textbook (S - 1) / (V M + S - 1),
// side by side for each number V of model chunks per rank asked for.
//
//   build/pipeline_bubble_bench [--stages 4] [--micro-batches 8] [--width 768] [--steps 5]
//                               [--virtual-stages 1,2]
//
// The model is the same for every V: S K Linear(width, width) + tanh layers, K the least
// common multiple of the V values (at least 2), cut into S V model stages; a micro-batch is
// width / 4 rows.
// Not a Google Benchmark program: it needs one process per stage. It starts them itself, as
// `vorlen train --nproc` does (this binary re-executed with RANK, WORLD_SIZE, MASTER_ADDR and
// MASTER_PORT set, talking Gloo over 127.0.0.1); rank 0 prints the report.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <torch/torch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/local_ranks.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/memory.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/threads.h"
#include "vorlen/pipe/engine.h"
#include "vorlen/pipe/schedule.h"

namespace {

namespace ps = vorlen::core::parallel_state;
namespace vp = vorlen::pipe;

constexpr const char* kWorkerVariable = "VORLEN_BUBBLE_WORKER";

struct Options {
  int stages = 4;
  int micro_batches = 8;
  int width = 768;
  int steps = 5;
  std::vector<int> virtual_stages = {1};
};

[[noreturn]] void usage(const char* argv0, const std::string& why = "") {
  if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
  std::fprintf(stderr,
               "usage: %s [--stages N] [--micro-batches M] [--width W] [--steps K] [--virtual-stages V1,V2,...]\n",
               argv0);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage(argv[0]);
    if (flag == "--virtual-stages") {
      o.virtual_stages.clear();
      std::stringstream list(argv[++i]);
      for (std::string v; std::getline(list, v, ',');) o.virtual_stages.push_back(std::atoi(v.c_str()));
      continue;
    }
    int* target = flag == "--stages"          ? &o.stages
                  : flag == "--micro-batches" ? &o.micro_batches
                  : flag == "--width"         ? &o.width
                  : flag == "--steps"         ? &o.steps
                                              : nullptr;
    if (!target) usage(argv[0]);
    *target = std::atoi(argv[++i]);
  }
  if (o.stages < 1 || o.micro_batches < 1 || o.width < 4 || o.steps < 1)
    usage(argv[0], "--stages, --micro-batches and --steps must be positive, --width at least 4");
  if (o.virtual_stages.empty()) usage(argv[0], "--virtual-stages needs at least one value");
  for (int v : o.virtual_stages) {
    if (v < 1) usage(argv[0], "--virtual-stages values must be positive");
    if (v > 1 && o.stages < 2) usage(argv[0], "--virtual-stages above 1 needs --stages 2 or more");
    if (v > 1 && o.micro_batches % o.stages != 0)
      usage(argv[0], "--virtual-stages above 1 needs --micro-batches to be a multiple of --stages");
  }
  return o;
}

// Layers per pipeline rank: the same model for every V.
int layers_per_rank(const Options& o) {
  int k = 2;
  for (int v : o.virtual_stages) k = std::lcm(k, v);
  return k;
}

// One V's step, averaged over the measured steps, per rank: schedule, forward, backward, p2p
// wait, optimizer, whole step (seconds); and the schedule the engine ran.
struct Run {
  int chunks = 1;
  std::vector<at::Tensor> per_rank;
  vp::Schedule schedule;
};

struct Dense : torch::nn::Module {
  Dense(int64_t width, uint64_t seed) {
    linear = register_module("linear", torch::nn::Linear(width, width));
    auto gen = at::detail::createCPUGenerator(seed);
    torch::NoGradGuard no_grad;
    linear->weight.copy_(at::randn(linear->weight.sizes(), gen) / std::sqrt(double(width)));
  }
  vp::Activations forward(const vp::Activations& in) {
    vp::Activations out = in;
    out[0] = torch::tanh(linear->forward(in.at(0)));
    return out;
  }
  torch::nn::Linear linear{nullptr};
};

Run measure(const Options& o, int chunks) {
  std::vector<vp::LayerSpec> specs;
  for (int i = 0; i < layers_per_rank(o) * o.stages; ++i)
    specs.push_back(vp::LayerSpec::make<Dense>(o.width, uint64_t(i)));
  auto model = std::make_shared<vp::PipelineModule>(
      vp::PipelineModuleOptions(specs)
          .loss_fn([](const vp::Activations& out, const at::Tensor&) { return out[0].pow(2).mean(); })
          .partition_method("uniform")
          .virtual_stages(chunks));
  vp::PipelineEngine engine(model, vp::EngineOptions().micro_batches(o.micro_batches));
  const int64_t rows = o.width / 4;
  auto inputs = [&](int) { return vp::Activations{torch::randn({rows, o.width}), torch::zeros({rows}, torch::kLong)}; };
  for (int warm = 0; warm < 2; ++warm) engine.train_batch(inputs);
  vp::StepTimings sum;
  for (int s = 0; s < o.steps; ++s) {
    engine.train_batch(inputs);
    const auto& t = engine.last_timings();
    sum.schedule += t.schedule;
    sum.forward += t.forward;
    sum.backward += t.backward;
    sum.p2p_wait += t.p2p_wait;
    sum.optimizer += t.optimizer;
    sum.total += t.total;
  }
  at::Tensor mine =
      torch::tensor({sum.schedule, sum.forward, sum.backward, sum.p2p_wait, sum.optimizer, sum.total}, torch::kDouble) /
      o.steps;
  return {chunks, ps::get_world_group()->all_gather(mine), engine.train_schedule()};
}

// The runs side by side, one column per V.
void report(const Options& o, const std::vector<Run>& runs) {
  const int S = o.stages, M = o.micro_batches;
  std::printf("pp %d, M %d, width %d, %d rows per micro-batch, %d layers, mean of %d steps\n", S, M, o.width,
              o.width / 4, layers_per_rank(o) * S, o.steps);
  std::printf("%-34s", "");
  for (const Run& run : runs) std::printf("  %9s", vorlen::str_cat("V=", run.chunks).c_str());
  std::printf("\n");
  // Per rank: idle share (measured and simulated); the step's pipeline time is the longest
  // schedule, and a stage idles for the rest of it.
  std::vector<std::vector<double>> idle(runs.size()), simulated(runs.size());
  std::vector<double> fwd(runs.size()), bwd(runs.size()), longest(runs.size()), step(runs.size()), p2p(runs.size());
  for (size_t k = 0; k < runs.size(); ++k) {
    const int steps_per_rank = runs[k].chunks * M;
    for (int r = 0; r < S; ++r) {
      auto a = runs[k].per_rank[r].accessor<double, 1>();
      longest[k] = std::max(longest[k], a[0]);
      step[k] = std::max(step[k], a[5]);
      fwd[k] += a[1] / (S * steps_per_rank);
      bwd[k] += a[2] / (S * steps_per_rank);
      p2p[k] += a[3] / S;
    }
    const vp::Simulation sim = vp::simulate(runs[k].schedule, fwd[k], bwd[k]);
    for (int r = 0; r < S; ++r) {
      auto a = runs[k].per_rank[r].accessor<double, 1>();
      idle[k].push_back(1.0 - (a[1] + a[2]) / longest[k]);
      simulated[k].push_back(sim.idle_fraction(r));
    }
  }
  auto row = [&](const std::string& label, const std::function<double(size_t)>& value, const char* format) {
    std::printf("%-34s", label.c_str());
    for (size_t k = 0; k < runs.size(); ++k) std::printf(format, value(k));
    std::printf("\n");
  };
  for (int r = 0; r < S; ++r)
    row(
        vorlen::str_cat("stage ", r, " idle"), [&](size_t k) { return idle[k][r]; }, "  %9.3f");
  row(
      "mean idle", [&](size_t k) { return std::accumulate(idle[k].begin(), idle[k].end(), 0.0) / S; }, "  %9.3f");
  row(
      "schedule with these step times",
      [&](size_t k) { return std::accumulate(simulated[k].begin(), simulated[k].end(), 0.0) / S; }, "  %9.3f");
  row(
      "ideal (S-1)/(V M+S-1)", [&](size_t k) { return (S - 1.0) / (runs[k].chunks * M + S - 1.0); }, "  %9.3f");
  row(
      "forward per step, ms", [&](size_t k) { return 1e3 * fwd[k]; }, "  %9.2f");
  row(
      "backward per step, ms", [&](size_t k) { return 1e3 * bwd[k]; }, "  %9.2f");
  row(
      "mean p2p wait, ms", [&](size_t k) { return 1e3 * p2p[k]; }, "  %9.1f");
  row(
      "pipeline schedule, ms", [&](size_t k) { return 1e3 * longest[k]; }, "  %9.1f");
  row(
      "training step, ms", [&](size_t k) { return 1e3 * step[k]; }, "  %9.1f");
  std::fflush(stdout);
}

int run_worker(const Options& o) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the launching process
  vorlen::core::retain_freed_memory();
  const auto dist = ps::options_from_env();
  vorlen::core::configure_threads(dist.world_size);
  ps::init_distributed(dist);
  ps::initialize_model_parallel(1, o.stages);
  std::vector<Run> runs;
  for (int v : o.virtual_stages) runs.push_back(measure(o, v));
  if (ps::get_rank() == 0) report(o, runs);
  ps::destroy_distributed();
  return 0;
}

int launch(int argc, char** argv, const Options& o) {
  return vorlen::bench::launch_local_ranks(argc, argv, o.stages, kWorkerVariable);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (!std::getenv(kWorkerVariable)) return launch(argc, argv, o);
  try {
    return run_worker(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rank %s: %s\n", std::getenv("RANK"), e.what());
    return 1;
  }
}
