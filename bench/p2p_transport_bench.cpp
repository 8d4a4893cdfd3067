// One-way time of a pipeline transfer between two ranks on this host, through the
// shared-memory rings and over Gloo, side by side in one run: a ping-pong of float tensors
// of the sizes a pipeline sends (a small-preset activation of micro-batch 4 x 512 tokens x
// 512 is 4 MB), both transports set up in turn over the same two processes.
//
//   build/p2p_transport_bench [round trips per size, default 50]
//
// Not a Google Benchmark program: it starts its two processes itself (this binary
// re-executed with RANK, WORLD_SIZE, MASTER_ADDR and MASTER_PORT set); rank 0 prints, per
// size, the median one-way time (half a round trip) and its bandwidth for each transport.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/local_ranks.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/threads.h"

namespace {

namespace ps = vorlen::core::parallel_state;
constexpr const char* kWorkerVariable = "VORLEN_P2P_BENCH_WORKER";
constexpr int kRanks = 2;

// Median seconds of one hop of `bytes` between the two ranks of the pipeline group.
double one_way_seconds(int64_t bytes, int trips) {
  const auto group = ps::get_pipeline_model_parallel_group();
  const int me = group->rank(), peer = group->ranks()[1 - me];
  at::Tensor out = at::randn({bytes / 4}), in = at::empty({bytes / 4});
  std::vector<double> hops;
  for (int t = 0; t < trips + 3; ++t) {  // the first three warm up
    const auto t0 = std::chrono::steady_clock::now();
    if (me == 0) {
      group->send(out, peer, t);
      group->recv(in, peer, t);
    } else {
      group->recv(in, peer, t);
      group->send(out, peer, t);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (t >= 3) hops.push_back(s / 2);
  }
  std::sort(hops.begin(), hops.end());
  return hops[hops.size() / 2];
}

int run_worker(int trips) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the launching process
  const auto dist = ps::options_from_env();
  vorlen::core::configure_threads(dist.world_size);
  ps::init_distributed(dist);
  const std::vector<int64_t> sizes = {4 << 10, 256 << 10, 4 << 20, 16 << 20};
  std::vector<std::vector<double>> seconds;
  for (const char* shm : {"1", "0"}) {
    setenv("VORLEN_SHM_P2P", shm, 1);
    ps::initialize_model_parallel(1, kRanks);
    seconds.emplace_back();
    for (int64_t b : sizes) seconds.back().push_back(one_way_seconds(b, trips));
  }
  if (ps::get_rank() == 0) {
    std::printf("one-way transfer between two pipeline ranks, median of %d round trips / 2\n", trips);
    std::printf("%10s %14s %12s %14s %12s %8s\n", "bytes", "shm_ms", "shm_GB/s", "gloo_ms", "gloo_GB/s", "ratio");
    for (size_t k = 0; k < sizes.size(); ++k) {
      const double s = seconds[0][k], g = seconds[1][k], b = static_cast<double>(sizes[k]);
      std::printf("%10lld %14.4f %12.2f %14.4f %12.2f %8.2f\n", static_cast<long long>(sizes[k]), s * 1e3, b / s / 1e9,
                  g * 1e3, b / g / 1e9, g / s);
    }
  }
  ps::destroy_distributed();
  return 0;
}

int launch(int argc, char** argv) { return vorlen::bench::launch_local_ranks(argc, argv, kRanks, kWorkerVariable); }

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  if (!std::getenv(kWorkerVariable)) return launch(argc, argv);
  try {
    return run_worker(trips);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rank %s: %s\n", std::getenv("RANK"), e.what());
    return 1;
  }
}
