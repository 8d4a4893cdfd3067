// vorlen selftest-ranks: a hidden check of the launcher and the world group. Every rank
// all-reduces its rank number and prints the sum; with --fail-rank R, rank R exits with
// status 3 after that first collective while the others wait at a barrier; --hold-s N keeps
// every rank alive N seconds after the barrier (to stop a running job from outside).
#include <torch/torch.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "tools/commands.h"
#include "tools/launcher.h"
#include "vorlen/core/parallel_state.h"

namespace vorlen::tools {
namespace {

struct SelftestOptions {
  LaunchOptions launch;
  int64_t fail_rank = -1;
  int64_t hold_s = 0;
};

const OptionTable<SelftestOptions>& selftest_options() {
  static const OptionTable<SelftestOptions> table = [] {
    OptionTable<SelftestOptions> t("vorlen selftest-ranks [options]",
                                   "Checks the launcher and the world group: each rank prints the sum of all ranks.");
    t.include(&SelftestOptions::launch, launch_options());
    t.section("check");
    t.value("fail-rank", &SelftestOptions::fail_rank, "R", "this rank exits with status 3 after the first collective")
        .max(kMaxProcesses - 1)
        .default_text("none");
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
  if (rank == o.fail_rank) {
    std::cerr << "failing on purpose" << std::endl;
    std::_Exit(3);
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
  return run_distributed({"selftest-ranks", table.without(args, {"nproc"}), o.launch.nproc, nullptr,
                          [&] { return selftest(o); }, o.launch.threads});
}

}  // namespace vorlen::tools
