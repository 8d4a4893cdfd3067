// Intra-op thread counts for ranks that share a machine.
//
// By default a process takes its share of the cores it may run on: the CPUs of its affinity
// mask, counted once per physical core where SMT siblings share one (a second hyper-thread
// adds nothing to GEMM-bound work), divided among the processes of this machine with the
// remainder spread over the first ones. OMP_NUM_THREADS and an explicit request override it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vorlen::core {

/// The CPUs a sysfs CPU list names ("0-3,8,10-11" -> 0 1 2 3 8 10 11). Throws ValueError
/// naming the text when it is not such a list.
std::vector<int> parse_cpu_list(const std::string& text);

/// The physical cores among `cpus`: CPUs whose sibling lists (`siblings(cpu)`, the text of
/// /sys/devices/system/cpu/cpuN/topology/thread_siblings_list) share a CPU count once. A
/// CPU whose list is empty or unreadable counts as a core of its own.
///
///   physical_cores({0, 1, 2, 3}, [](int c) { return c % 2 ? "" : ""; })           // 4
///   physical_cores({0, 1, 8, 9}, [](int c) { return c < 8 ? "0-1" : "8-9"; })     // 2
int physical_cores(const std::vector<int>& cpus, const std::function<std::string(int cpu)>& siblings);

/// Cores this process may use: the physical cores of its CPU affinity mask (sysfs topology),
/// read once before anything changes the mask.
int available_cores();

/// How many intra-op threads a process takes, and why.
struct ThreadChoice {
  int threads = 1;
  /// "--threads", "OMP_NUM_THREADS" or "15 cores / 4 local processes".
  std::string reason;
};

/// The thread count of local process `local_rank` of `local_processes` sharing `cores` cores:
/// `requested` when positive (a --threads flag); else OMP_NUM_THREADS when the variable is set
/// and not empty (`omp_num_threads`, null when unset; its first element when it is a list such
/// as "4,2"); else cores / local_processes, one more while local_rank < the remainder, at least
/// one. Throws ValueError naming OMP_NUM_THREADS when it is set to something other than a
/// positive integer.
///
///   choose_threads(0, nullptr, 15, 4, 0).threads  // 4 (ranks 0-2 take 4, rank 3 takes 3)
///   choose_threads(0, nullptr, 15, 4, 3).threads  // 3
///   choose_threads(0, "3", 16, 4, 0).threads      // 3
///   choose_threads(2, "3", 16, 4, 0).threads      // 2
ThreadChoice choose_threads(int requested, const char* omp_num_threads, int cores, int local_processes,
                            int local_rank = 0);

/// One line for the log: "4 per process on local ranks 0-2, 3 on local rank 3 (15 cores / 4
/// local processes)"; "4 per process (...)" when every process takes the same.
std::string describe_threads(int requested, const char* omp_num_threads, int cores, int local_processes);

/// Gives each of `local_ranks` processes an equal share of the machine (the remainder is left
/// idle), or OMP_NUM_THREADS when set: test and benchmark ranks. Returns the count set.
int configure_threads(int local_ranks);

/// Sets the count choose_threads() gives for this process (reading OMP_NUM_THREADS from the
/// environment and the cores from available_cores()) and returns the choice.
ThreadChoice configure_threads(int requested, int local_ranks, int local_rank);

}  // namespace vorlen::core
