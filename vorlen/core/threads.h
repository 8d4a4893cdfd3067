// Intra-op thread counts for ranks that share a machine.
#pragma once

#include <string>

namespace vorlen::core {

/// Cores this process may use: the CPU affinity set, capped at LibTorch's own default
/// (physical cores), read once before any change.
int available_cores();

/// How many intra-op threads a process takes, and why.
struct ThreadChoice {
  int threads = 1;
  /// "--threads", "OMP_NUM_THREADS" or "8 cores / 4 local processes".
  std::string reason;
};

/// The thread count of one of `local_processes` processes sharing `cores` cores: `requested`
/// when positive (a --threads flag); else OMP_NUM_THREADS when the variable is set and not
/// empty (`omp_num_threads`, null when unset; its first element when it is a list such as
/// "4,2"); else max(1, cores / local_processes). Throws ValueError naming OMP_NUM_THREADS when
/// it is set to something other than a positive integer.
///
///   choose_threads(0, nullptr, 16, 4).threads  // 4
///   choose_threads(0, "3", 16, 4).threads      // 3
///   choose_threads(2, "3", 16, 4).threads      // 2
ThreadChoice choose_threads(int requested, const char* omp_num_threads, int cores, int local_processes);

/// Gives this process its share of the machine when local_ranks processes share it:
/// max(1, available_cores() / local_ranks) intra-op threads (BLAS included).
/// Returns the count set.
int configure_threads(int local_ranks);

/// Sets the count choose_threads() gives for this process (reading OMP_NUM_THREADS from the
/// environment and the cores from available_cores()) and returns the choice.
ThreadChoice configure_threads(int requested, int local_ranks);

}  // namespace vorlen::core
