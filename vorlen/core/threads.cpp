/*
 * Decides how many threads this process gives to ATen and explains the choice in words. An
 * explicit request wins, then OMP_NUM_THREADS, and otherwise the physical cores this process may
 * run on are shared among the local processes. Those cores are found by reading the affinity mask
 * and merging CPUs that are hardware siblings. The choosing and describing functions only compute,
 * while the configure functions read the environment and apply the result.
 */
#include "vorlen/core/threads.h"

#include <ATen/Parallel.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "vorlen/common/errors.h"

namespace vorlen::core {

// Expands ranges in the order given and keeps duplicates: "0-3,8" becomes 0, 1, 2, 3, 8. Blank
// text gives an empty list rather than an error, which physical_cores relies on.
std::vector<int> parse_cpu_list(const std::string& text) {
  std::vector<int> cpus;
  auto bad = [&] { return ValueError(str_cat("'", text, "' is not a CPU list (such as 0-3,8,10-11)")); };
  // Reads one number and moves `p` past it. A missing digit fails in from_chars, so "3-" and
  // "1,,2" are both rejected.
  auto number = [&](const char*& p, const char* end) {
    int v = -1;
    const auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc() || v < 0 || v > (1 << 20)) throw bad();
    p = next;
    return v;
  };
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  const char *p = t.data(), *end = t.data() + t.size();
  while (p < end) {
    const int first = number(p, end);
    int last = first;
    if (p < end && *p == '-') last = number(++p, end);
    // Bounding the span keeps a short text from expanding into a huge list.
    if (last < first || last - first > (1 << 16)) throw bad();
    for (int c = first; c <= last; ++c) cpus.push_back(c);
    if (p < end && *p++ != ',') throw bad();
    // A separator was just consumed at the end of the text, so "0-3," is rejected.
    if (p == end && t.back() == ',') throw bad();
  }
  return cpus;
}

// Counts distinct cores: CPUs 0, 1, 4 and 5 with sibling lists "0,4" and "1,5" give 2. A CPU whose
// list is empty or malformed counts as a core of its own.
int physical_cores(const std::vector<int>& cpus, const std::function<std::string(int)>& siblings) {
  // A core is named by the smallest CPU of its sibling list.
  std::set<int> cores;
  for (int cpu : cpus) {
    int id = cpu;
    try {
      const std::vector<int> s = parse_cpu_list(siblings(cpu));
      if (!s.empty()) id = *std::min_element(s.begin(), s.end());
    } catch (const ValueError&) {
    }
    cores.insert(id);
  }
  return static_cast<int>(cores.size());
}

// Computed once per process, so later changes to the affinity mask are not seen.
int available_cores() {
  static const int cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
    // Reached when the affinity call fails; ATen's current thread count then stands in for the
    // core count.
    if (cpus.empty()) return std::max(1, at::get_num_threads());
    return std::max(
        1, physical_cores(cpus, [](int cpu) {
          // If the file cannot be opened, `line` stays empty and the CPU counts as its own core.
          std::ifstream f("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list");
          std::string line;
          std::getline(f, line);
          return line;
        }));
  }();
  return cores;
}

// Far more threads than any machine has cores: a larger count is a typing mistake.
constexpr int kMaxThreads = 4096;

namespace {

std::string share_reason(int cores, int local) {
  return str_cat(cores, cores == 1 ? " core / " : " cores / ", local, local == 1 ? " process" : " local processes");
}

}  // namespace

ThreadChoice choose_threads(int requested, const char* omp_num_threads, int cores, int local_processes,
                            int local_rank) {
  // Zero or a negative request means no request and falls through to the next source.
  if (requested > 0) return {std::min(requested, kMaxThreads), "--threads"};
  if (omp_num_threads && *omp_num_threads) {
    // OpenMP allows a list of counts per nesting level; the first is the one for this level.
    const std::string text(omp_num_threads);
    // "4,2" gives "4"; without a comma, find returns npos and substr keeps the whole text.
    const std::string first = text.substr(0, text.find(','));
    int n = 0;
    const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), n);
    // Comparing `end` rejects trailing characters, as in "4x"; leading spaces fail too, since
    // from_chars does not skip them.
    if (ec != std::errc() || end != first.data() + first.size() || n < 1 || n > kMaxThreads)
      throw ValueError(str_cat("OMP_NUM_THREADS='", text, "' is not a thread count (a whole number from 1 to ",
                               kMaxThreads, "); unset it or give --threads N"));
    return {n, "OMP_NUM_THREADS"};
  }
  const int local = std::max(1, local_processes), have = std::max(1, cores);
  const int rank = std::clamp(local_rank, 0, local - 1);
  // The first `have % local` ranks take one core more: 10 cores over 4 processes give 3, 3, 2, 2.
  const int share = have / local + (rank < have % local ? 1 : 0);
  // With more processes than cores a share can be 0, so it is raised to one thread.
  return {std::max(1, share), share_reason(have, local)};
}

// Asks choose_threads for every local rank, so the text matches what each process gets. For 10
// cores and 4 processes it reads "3 per process on local ranks 0-1, 2 on local ranks 2-3 (10 cores
// / 4 local processes)".
std::string describe_threads(int requested, const char* omp_num_threads, int cores, int local_processes) {
  const int local = std::max(1, local_processes);
  // Runs of local ranks with the same count, in rank order.
  std::vector<std::pair<int, std::pair<int, int>>> runs;  // count, (first, last rank)
  ThreadChoice c;
  for (int r = 0; r < local; ++r) {
    c = choose_threads(requested, omp_num_threads, cores, local, r);
    if (!runs.empty() && runs.back().first == c.threads)
      runs.back().second.second = r;
    else
      runs.push_back({c.threads, {r, r}});
  }
  if (runs.size() == 1) return str_cat(c.threads, " per process (", c.reason, ")");
  std::string s;
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto [n, range] = runs[i];
    s += str_cat(
        i ? ", " : "", n, i ? " on local rank" : " per process on local rank",
        range.first == range.second ? str_cat(" ", range.first) : str_cat("s ", range.first, "-", range.second));
  }
  // The reason comes from the last rank, but it is the same for all of them.
  return str_cat(s, " (", c.reason, ")");
}

// Without a rank the remainder cannot be handed out, so 10 cores over 4 processes give 2 threads
// each. When OMP_NUM_THREADS is set, choose_threads returns or throws before it uses the
// placeholder core and process counts.
int configure_threads(int local_ranks) {
  const char* omp = std::getenv("OMP_NUM_THREADS");
  int n =
      omp && *omp ? choose_threads(0, omp, 1, 1).threads : std::max(1, available_cores() / std::max(1, local_ranks));
  at::set_num_threads(n);
  return n;
}

// Knows its local rank, so unlike the overload above it can also hand out the remaining cores.
ThreadChoice configure_threads(int requested, int local_ranks, int local_rank) {
  ThreadChoice c =
      choose_threads(requested, std::getenv("OMP_NUM_THREADS"), available_cores(), local_ranks, local_rank);
  at::set_num_threads(c.threads);
  return c;
}

}  // namespace vorlen::core
