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
#include "tools/flags.h"
#include "tools/launcher.h"
#include "vorlen/core/parallel_state.h"

namespace vorlen::tools {

int cmd_selftest_ranks(const Args& args) {
  Flags(args, {"fail-rank", "hold-s", "nproc"}, {});  // usage errors before any worker starts
  return run_distributed("selftest-ranks", args, [](const Args& a) {
    namespace ps = core::parallel_state;
    Flags flags(a, {"fail-rank", "hold-s"}, {});
    const int64_t fail_rank = flags.integer("fail-rank", -1);
    const int rank = ps::get_rank();
    at::Tensor x = torch::full({1}, static_cast<double>(rank), torch::kFloat64);
    ps::get_world_group()->all_reduce(x);
    std::cout << "rank " << rank << " of " << ps::get_world_size() << ": sum of ranks "
              << static_cast<int64_t>(x.item<double>()) << " (pid " << ::getpid() << ")" << std::endl;
    if (rank == fail_rank) {
      std::cerr << "failing on purpose" << std::endl;
      std::_Exit(3);
    }
    ps::barrier();
    std::this_thread::sleep_for(std::chrono::seconds(flags.integer("hold-s", 0)));
    return 0;
  });
}

}  // namespace vorlen::tools
