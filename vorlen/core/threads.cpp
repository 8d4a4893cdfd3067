#include "vorlen/core/threads.h"

#include <ATen/Parallel.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "vorlen/common/errors.h"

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

// Far more threads than any machine has cores: a larger count is a typing mistake.
constexpr int kMaxThreads = 4096;

ThreadChoice choose_threads(int requested, const char* omp_num_threads, int cores, int local_processes) {
  if (requested > 0) return {std::min(requested, kMaxThreads), "--threads"};
  if (omp_num_threads && *omp_num_threads) {
    // OpenMP allows a list of counts per nesting level; the first is the one for this level.
    const std::string text(omp_num_threads);
    const std::string first = text.substr(0, text.find(','));
    int n = 0;
    const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), n);
    if (ec != std::errc() || end != first.data() + first.size() || n < 1 || n > kMaxThreads)
      throw ValueError(str_cat("OMP_NUM_THREADS='", text, "' is not a thread count (a whole number from 1 to ",
                               kMaxThreads, "); unset it or give --threads N"));
    return {n, "OMP_NUM_THREADS"};
  }
  const int local = std::max(1, local_processes), have = std::max(1, cores);
  return {std::max(1, have / local),
          str_cat(have, have == 1 ? " core / " : " cores / ", local, local == 1 ? " process" : " local processes")};
}

int configure_threads(int local_ranks) {
  int n = std::max(1, available_cores() / std::max(1, local_ranks));
  at::set_num_threads(n);
  return n;
}

ThreadChoice configure_threads(int requested, int local_ranks) {
  ThreadChoice c = choose_threads(requested, std::getenv("OMP_NUM_THREADS"), available_cores(), local_ranks);
  at::set_num_threads(c.threads);
  return c;
}

}  // namespace vorlen::core
