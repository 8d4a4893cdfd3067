// Pipeline bubble of the engine's 1F1B schedule: where the time of a training step goes on
// every stage of a pp = S pipeline of dense layers (tp = dp = 1), the share each stage idles,
// the share the schedule itself implies with this run's forward and backward times
// (simulate in vorlen/pipe/schedule.h) and the textbook (S - 1) / (M + S - 1).
//
//   build/pipeline_bubble_bench [--stages 4] [--micro-batches 8] [--width 768] [--steps 5]
//
// Each stage holds two Linear(width, width) + tanh layers; a micro-batch is width / 4 rows.
// Not a Google Benchmark program: it needs one process per stage. It starts them itself, as
// `vorlen train --nproc` does (this binary re-executed with RANK, WORLD_SIZE, MASTER_ADDR and
// MASTER_PORT set, talking Gloo over 127.0.0.1); rank 0 prints the report.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <torch/torch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "vorlen/core/memory.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/threads.h"
#include "vorlen/pipe/engine.h"
#include "vorlen/pipe/schedule.h"

extern char** environ;

namespace {

namespace ps = vorlen::core::parallel_state;
namespace vp = vorlen::pipe;

constexpr const char* kWorkerVariable = "VORLEN_BUBBLE_WORKER";

struct Options {
  int stages = 4;
  int micro_batches = 8;
  int width = 768;
  int steps = 5;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    int* target = flag == "--stages"          ? &o.stages
                  : flag == "--micro-batches" ? &o.micro_batches
                  : flag == "--width"         ? &o.width
                  : flag == "--steps"         ? &o.steps
                                              : nullptr;
    if (!target || i + 1 >= argc) {
      std::fprintf(stderr, "usage: %s [--stages N] [--micro-batches M] [--width W] [--steps K]\n", argv[0]);
      std::exit(2);
    }
    *target = std::atoi(argv[++i]);
  }
  if (o.stages < 1 || o.micro_batches < 1 || o.width < 4 || o.steps < 1) {
    std::fprintf(stderr, "--stages, --micro-batches and --steps must be positive, --width at least 4\n");
    std::exit(2);
  }
  return o;
}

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

int run_worker(const Options& o) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the launching process
  vorlen::core::retain_freed_memory();
  const auto dist = ps::options_from_env();
  vorlen::core::configure_threads(dist.world_size);
  ps::init_distributed(dist);
  ps::initialize_model_parallel(1, o.stages);

  std::vector<vp::LayerSpec> specs;
  for (int i = 0; i < 2 * o.stages; ++i) specs.push_back(vp::LayerSpec::make<Dense>(o.width, uint64_t(i)));
  auto model = std::make_shared<vp::PipelineModule>(
      vp::PipelineModuleOptions(specs)
          .loss_fn([](const vp::Activations& out, const at::Tensor&) { return out[0].pow(2).mean(); })
          .partition_method("uniform"));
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
  auto all = ps::get_world_group()->all_gather(mine);

  if (ps::get_rank() == 0) {
    const int S = o.stages, M = o.micro_batches;
    // The step's pipeline time is the longest schedule; a stage idles for the rest of it.
    double longest = 0, fwd = 0, bwd = 0;
    for (int r = 0; r < S; ++r) {
      auto a = all[r].accessor<double, 1>();
      longest = std::max(longest, a[0]);
      fwd += a[1] / (S * M);
      bwd += a[2] / (S * M);
    }
    const vp::Simulation sim = vp::simulate(engine.train_schedule(), fwd, bwd);
    std::printf(
        "pp %d, M %d, width %d, %d rows per micro-batch, mean of %d steps; per micro-batch forward %.2f ms, "
        "backward %.2f ms\n",
        S, M, o.width, static_cast<int>(rows), o.steps, 1e3 * fwd, 1e3 * bwd);
    double measured = 0, simulated = 0;
    for (int r = 0; r < S; ++r) {
      auto a = all[r].accessor<double, 1>();
      const double idle = 1.0 - (a[1] + a[2]) / longest;
      measured += idle / S;
      simulated += sim.idle_fraction(r) / S;
      std::printf(
          "stage %d: schedule %.1f ms (forward %.1f, backward %.1f, p2p wait %.1f), optimizer %.1f, step %.1f ms; "
          "idle %.3f\n",
          r, 1e3 * a[0], 1e3 * a[1], 1e3 * a[2], 1e3 * a[3], 1e3 * a[4], 1e3 * a[5], idle);
    }
    std::printf("mean idle %.3f; the schedule with these step times %.3f; ideal (S-1)/(M+S-1) = %.3f\n", measured,
                simulated, (S - 1.0) / (M + S - 1.0));
    std::fflush(stdout);
  }
  ps::destroy_distributed();
  return 0;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("no free port on 127.0.0.1");
    std::exit(1);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Starts one worker per stage and waits for all of them; when one fails the others are killed.
int launch(int argc, char** argv, const Options& o) {
  const int port = free_port();
  std::vector<pid_t> pids;
  for (int r = 0; r < o.stages; ++r) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e), key = entry.substr(0, entry.find('='));
      if (key != "RANK" && key != "WORLD_SIZE" && key != "LOCAL_RANK" && key != "MASTER_ADDR" && key != "MASTER_PORT" &&
          key != kWorkerVariable)
        envs.push_back(entry);
    }
    for (const std::string& e : {"RANK=" + std::to_string(r), "WORLD_SIZE=" + std::to_string(o.stages),
                                 "LOCAL_RANK=" + std::to_string(r), std::string("MASTER_ADDR=127.0.0.1"),
                                 "MASTER_PORT=" + std::to_string(port), std::string(kWorkerVariable) + "=1"})
      envs.push_back(e);
    std::vector<char*> cargv(argv, argv + argc), cenv;
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, cargv.data(), cenv.data()) != 0) {
      std::perror("cannot start a worker");
      for (pid_t p : pids) ::kill(p, SIGKILL);
      return 1;
    }
    pids.push_back(pid);
  }
  int failed = 0;
  for (size_t left = pids.size(); left > 0; --left) {
    int status = 0;
    const pid_t pid = ::wait(&status);
    if (pid < 0) break;
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && !failed) {
      for (size_t r = 0; r < pids.size(); ++r)
        if (pids[r] == pid) std::fprintf(stderr, "rank %zu failed; stopping the others\n", r);
      failed = 1;
      for (pid_t p : pids)
        if (p != pid) ::kill(p, SIGKILL);
    }
  }
  return failed;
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
