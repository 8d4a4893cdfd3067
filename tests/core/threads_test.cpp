// The intra-op thread count of a process: --threads first, then OMP_NUM_THREADS, then its
// share of the cores.
#include <gtest/gtest.h>

#include <ATen/Parallel.h>

#include <map>
#include <string>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/core/threads.h"

namespace {

using vorlen::core::choose_threads;

TEST(Threads, ChoiceTable) {
  struct Case {
    int requested;
    const char* omp;
    int cores, local;
    int threads;
    const char* reason;
  };
  const Case cases[] = {
      // The share of local rank 0, at least one.
      {0, nullptr, 16, 1, 16, "16 cores / 1 process"},
      {0, nullptr, 16, 4, 4, "16 cores / 4 local processes"},
      {0, nullptr, 16, 3, 6, "16 cores / 3 local processes"},  // local rank 0 takes the remaining core
      {0, nullptr, 2, 8, 1, "2 cores / 8 local processes"},
      {0, nullptr, 0, 0, 1, "1 core / 1 process"},
      {0, "", 8, 2, 4, "8 cores / 2 local processes"},  // set but empty: as unset
      // OMP_NUM_THREADS over the share, whatever the process count.
      {0, "3", 16, 4, 3, "OMP_NUM_THREADS"},
      {0, "12", 4, 4, 12, "OMP_NUM_THREADS"},
      {0, "6,2", 16, 1, 6, "OMP_NUM_THREADS"},
      // --threads over both.
      {2, "3", 16, 4, 2, "--threads"},
      {7, nullptr, 2, 8, 7, "--threads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("omp=") + (c.omp ? c.omp : "unset") + " requested=" + std::to_string(c.requested) +
                 " cores=" + std::to_string(c.cores) + " local=" + std::to_string(c.local));
    const auto choice = choose_threads(c.requested, c.omp, c.cores, c.local);
    EXPECT_EQ(choice.threads, c.threads);
    EXPECT_EQ(choice.reason, c.reason);
  }
}

// The machine's topology in, the counts of every local rank out: one thread per physical core
// of the affinity mask, split among the local processes with the remainder on the first ones.
TEST(Threads, TopologyTable) {
  struct Case {
    const char* name;
    std::vector<int> mask;                // the CPUs the process may run on
    std::map<int, std::string> siblings;  // thread_siblings_list per CPU; absent: unreadable
    int local;                            // processes on the machine
    int cores;                            // physical cores
    std::vector<int> threads;             // per local rank
    const char* line;                     // the log line
  };
  std::map<int, std::string> smt16, none15, smt_pairs;
  for (int c = 0; c < 16; ++c)
    smt16[c] =
        c < 8 ? std::to_string(c) + "," + std::to_string(c + 8) : std::to_string(c - 8) + "," + std::to_string(c);
  for (int c = 0; c < 15; ++c) none15[c] = std::to_string(c);
  for (int c = 0; c < 8; ++c) smt_pairs[c] = std::to_string(c / 2 * 2) + "-" + std::to_string(c / 2 * 2 + 1);
  auto range = [](int a, int b) {
    std::vector<int> v;
    for (int c = a; c <= b; ++c) v.push_back(c);
    return v;
  };
  const Case cases[] = {
      {"15 cores, no SMT", range(0, 14), none15, 1, 15, {15}, "15 per process (15 cores / 1 process)"},
      {"15 cores over 4 ranks",
       range(0, 14),
       none15,
       4,
       15,
       {4, 4, 4, 3},
       "4 per process on local ranks 0-2, 3 on local rank 3 (15 cores / 4 local processes)"},
      {"15 cores over 2 ranks",
       range(0, 14),
       none15,
       2,
       15,
       {8, 7},
       "8 per process on local rank 0, 7 on local rank 1 (15 cores / 2 local processes)"},
      {"8 cores x 2 SMT (siblings c, c+8)", range(0, 15), smt16, 1, 8, {8}, "8 per process (8 cores / 1 process)"},
      {"SMT, mask of both siblings of 3 cores",
       {0, 8, 1, 9, 2, 10},
       smt16,
       2,
       3,
       {2, 1},
       "2 per process on local rank 0, 1 on local rank 1 (3 cores / 2 local processes)"},
      {"SMT, mask of one sibling each", {0, 1, 2, 3}, smt16, 1, 4, {4}, "4 per process (4 cores / 1 process)"},
      {"SMT pairs listed as ranges",
       range(0, 7),
       smt_pairs,
       3,
       4,
       {2, 1, 1},
       "2 per process on local rank 0, 1 on local ranks 1-2 (4 cores / 3 local processes)"},
      {"topology unreadable: one core per CPU",
       range(0, 5),
       {},
       4,
       6,
       {2, 2, 1, 1},
       "2 per process on local ranks 0-1, 1 on local ranks 2-3 (6 cores / 4 local processes)"},
      {"more ranks than cores", {0, 1}, none15, 4, 2, {1, 1, 1, 1}, "1 per process (2 cores / 4 local processes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int cores = vorlen::core::physical_cores(c.mask, [&](int cpu) {
      auto it = c.siblings.find(cpu);
      return it == c.siblings.end() ? std::string() : it->second;
    });
    EXPECT_EQ(cores, c.cores);
    std::vector<int> got;
    for (int r = 0; r < c.local; ++r) got.push_back(choose_threads(0, nullptr, cores, c.local, r).threads);
    EXPECT_EQ(got, c.threads);
    EXPECT_EQ(vorlen::core::describe_threads(0, nullptr, cores, c.local), c.line);
  }
  // An override applies to every rank alike.
  EXPECT_EQ(vorlen::core::describe_threads(3, nullptr, 15, 4), "3 per process (--threads)");
  EXPECT_EQ(vorlen::core::describe_threads(0, "5", 15, 4), "5 per process (OMP_NUM_THREADS)");
}

TEST(Threads, CpuLists) {
  EXPECT_EQ(vorlen::core::parse_cpu_list("0-3,8,10-11\n"), (std::vector<int>{0, 1, 2, 3, 8, 10, 11}));
  EXPECT_EQ(vorlen::core::parse_cpu_list("5"), (std::vector<int>{5}));
  EXPECT_TRUE(vorlen::core::parse_cpu_list("").empty());
  for (const char* bad : {"a", "3-1", "1,,2", "1-", "-1", "1,"})
    EXPECT_THROW(vorlen::core::parse_cpu_list(bad), vorlen::ValueError) << bad;
  EXPECT_GE(vorlen::core::available_cores(), 1);
}

TEST(Threads, MalformedOmpNumThreadsIsRefused) {
  for (const char* bad : {"0", "-2", "four", "4x", " 4", "99999", ",4"}) {
    try {
      choose_threads(0, bad, 8, 1);
      ADD_FAILURE() << "accepted OMP_NUM_THREADS=" << bad;
    } catch (const vorlen::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("OMP_NUM_THREADS='" + std::string(bad) + "'"), std::string::npos)
          << e.what();
    }
  }
  // --threads makes the variable irrelevant.
  EXPECT_EQ(choose_threads(3, "four", 8, 1).threads, 3);
}

TEST(Threads, ConfigureSetsTheCount) {
  const int before = at::get_num_threads();
  const auto choice = vorlen::core::configure_threads(1, 4, 3);
  EXPECT_EQ(choice.threads, 1);
  EXPECT_EQ(at::get_num_threads(), 1);
  at::set_num_threads(before);
}

}  // namespace
