#include "vorlen/core/threads.h"

#include <ATen/Parallel.h>
#include <sched.h>

#include <algorithm>

namespace vorlen::core {

int available_cores() {
  // LibTorch's default is the physical core count; hyper-threads do not help GEMM-bound
  // training. Read it once, before anything changes it.
  static const int cores = [] {
    int physical = at::get_num_threads();
    cpu_set_t set;
    CPU_ZERO(&set);
    int affinity = physical;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) affinity = CPU_COUNT(&set);
    return std::max(1, std::min(physical, affinity));
  }();
  return cores;
}

int configure_threads(int local_ranks) {
  int n = std::max(1, available_cores() / std::max(1, local_ranks));
  at::set_num_threads(n);
  return n;
}

}  // namespace vorlen::core
