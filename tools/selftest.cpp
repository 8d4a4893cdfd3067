// vorlen selftest-ranks: a hidden check of the launcher and the world group. Every rank
// all-reduces its rank number and prints the sum; with --fail-rank R, rank R exits with
// status 4 after that first collective while the others wait at a barrier; --hold-s N keeps
// every rank alive N seconds after the barrier (to stop a running job from outside).
// --tp T --steps N then runs N all-reduces in the tensor and data groups of a tp = T layout,
// during which --fault die|stop makes rank R kill (SIGKILL) or stop (SIGSTOP) itself at step
// N / 2, so the others meet a dead or stalled peer mid-collective; --fault agreed makes rank R
// fail on its own in a check every rank agrees on, leaving a second after the others, which
// fail because of it.
#include <torch/torch.h>

#include <signal.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <string>
#include <thread>

#include "tools/commands.h"
#include "tools/launcher.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/log.h"
#include "vorlen/core/parallel_state.h"

namespace vorlen::tools {
namespace {

struct SelftestOptions {
  LaunchOptions launch;
  int64_t fail_rank = -1;
  int64_t hold_s = 0;
  int64_t tp = 1;
  int64_t steps = 0;
  std::string fault = "exit";
};

const OptionTable<SelftestOptions>& selftest_options() {
  static const OptionTable<SelftestOptions> table = [] {
    OptionTable<SelftestOptions> t("vorlen selftest-ranks [options]",
                                   "Checks the launcher and the world group: each rank prints the sum of all ranks.");
    t.include(&SelftestOptions::launch, launch_options());
    t.section("check");
    t.value("fail-rank", &SelftestOptions::fail_rank, "R", "this rank fails (see --fault)")
        .max(kMaxProcesses - 1)
        .default_text("none");
    t.value("fault", &SelftestOptions::fault, "KIND", "how --fail-rank fails")
        .choices({{"exit", "exits with status 4 after the first collective"},
                  {"die", "kills itself (SIGKILL) in the middle of the --steps loop"},
                  {"stop", "stops itself (SIGSTOP) in the middle of the --steps loop"},
                  {"agreed", "fails a check the ranks agree on, exiting a second after the others"}});
    t.value("tp", &SelftestOptions::tp, "T", "tensor-parallel size of the --steps loop").min(1).max(kMaxProcesses);
    t.value("steps", &SelftestOptions::steps, "N", "all-reduces in the tensor and data groups").min(0).max(1000000);
    t.value("hold-s", &SelftestOptions::hold_s, "N", "stay alive N seconds after the barrier").min(0).max(86400);
    return t;
  }();
  return table;
}

int selftest(const SelftestOptions& o) {
  namespace ps = core::parallel_state;
  const int rank = ps::get_rank();
  at::Tensor x = torch::full({1}, static_cast<double>(rank), torch::kFloat64);
  ps::get_world_group()->all_reduce(x);
  std::cout << "rank " << rank << " of " << ps::get_world_size() << ": sum of ranks "
            << static_cast<int64_t>(x.item<double>()) << " (pid " << ::getpid() << ")" << std::endl;
  if (rank == o.fail_rank && o.fault == "exit") {
    std::cerr << "failing on purpose" << std::endl;
    std::_Exit(4);
  }
  if (o.fault == "agreed" && !ps::get_world_group()->all_true(rank != o.fail_rank)) {
    if (rank != o.fail_rank) throw PeerFailure("the check failed on another rank");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // slow to leave: the others are reaped first
    throw std::runtime_error("failing on purpose in the agreed check");
  }
  if (o.steps > 0) {
    ps::initialize_model_parallel(static_cast<int>(o.tp), 1);
    for (int64_t step = 0; step < o.steps; ++step) {
      if (rank == o.fail_rank && step == o.steps / 2) {
        // The monotonic clock is the machine's: a test compares it with the moment the job ended.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::cerr << "fault at step " << step << ": " << o.fault << " (monotonic " << now.tv_sec << "." << std::setw(9)
                  << std::setfill('0') << now.tv_nsec << ")" << std::endl;
        ::raise(o.fault == "die" ? SIGKILL : SIGSTOP);
      }
      core::set_activity("step " + std::to_string(step + 1));
      at::Tensor t = torch::ones({1024});
      ps::get_tensor_model_parallel_group()->all_reduce(t);
      ps::get_data_parallel_group()->all_reduce(t);
    }
    std::cout << "rank " << rank << ": " << o.steps << " steps" << std::endl;
  }
  ps::barrier();
  std::this_thread::sleep_for(std::chrono::seconds(o.hold_s));
  return 0;
}

}  // namespace

int cmd_selftest_ranks(const Args& args) {
  const auto& table = selftest_options();
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  const SelftestOptions o = table.parse(args);  // usage errors before any worker starts
  return run_distributed(
      {"selftest-ranks", table.without(args, launcher_only_options()), o.launch, nullptr, [&] { return selftest(o); }});
}

}  // namespace vorlen::tools
