// The intra-op thread count of a process: --threads first, then OMP_NUM_THREADS, then its
// share of the cores.
#include <gtest/gtest.h>

#include <ATen/Parallel.h>

#include <string>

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
      // The share of the cores, at least one.
      {0, nullptr, 16, 1, 16, "16 cores / 1 process"},
      {0, nullptr, 16, 4, 4, "16 cores / 4 local processes"},
      {0, nullptr, 16, 3, 5, "16 cores / 3 local processes"},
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
  const auto choice = vorlen::core::configure_threads(1, 4);
  EXPECT_EQ(choice.threads, 1);
  EXPECT_EQ(at::get_num_threads(), 1);
  at::set_num_threads(before);
}

}  // namespace
