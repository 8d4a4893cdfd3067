// Test main: plain GoogleTest. Test processes run side by side under ctest -j, so each uses
// a couple of intra-op threads; rank processes (multirank.h) take their own share.
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/multirank.h"
#include "vorlen/core/process.h"
#include "vorlen/core/threads.h"

namespace {
struct ResetRankCalls : ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { vorlen::testing::reset_rank_calls(); }
};
}  // namespace

int main(int argc, char** argv) {
  // A rank process dies with the test process that started it.
  vorlen::core::bind_to_launcher();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ResetRankCalls);
  if (!vorlen::testing::in_rank_process()) at::set_num_threads(std::min(2, vorlen::core::available_cores()));
  return RUN_ALL_TESTS();
}
