/*
 * Runs the work on rank 0 while the other ranks wait in repeated short all-reduces instead of one
 * as long as the work. Every rank must call it, and each gets the text of an exception thrown by
 * the work, or an empty string.
 */
#include "vorlen/core/rank0_work.h"

#include <ATen/ATen.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"

namespace vorlen::core {

namespace ps = parallel_state;

std::string run_on_rank0(const std::function<void()>& work) {
  auto world = ps::get_world_group();
  // Each round is one all-reduce of every rank: 0 while rank 0 works, 1 when it is done.
  auto round = [&](int64_t done) {
    at::Tensor t = at::full({1}, done, at::kLong);
    world->all_reduce(t, ReduceOp::MAX);
    return t.item<int64_t>() != 0;
  };
  std::string error;
  if (ps::get_world_size() == 1) {
    try {
      work();
    } catch (const std::exception& e) {
      error = e.what();
    }
    return error;
  }
  if (ps::get_rank() == 0) {
    std::atomic<bool> working{true};
    std::string beat_error;
    std::thread beat([&] {
      try {
        while (working.load()) {
          round(0);
          // Sleeping in ten slices of 100 ms spaces the rounds about a second apart, yet lets the
          // thread notice the end of the work within about one slice.
          for (int i = 0; i < 10 && working.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      } catch (const std::exception& e) {
        beat_error = e.what();
      }
    });
    try {
      work();
    } catch (const std::exception& e) {
      error = e.what();
    }
    working = false;
    // The join comes before the closing round, so rank 0 never has two rounds running at once.
    beat.join();
    if (!beat_error.empty()) throw CommError(beat_error, "world", "waiting for rank 0", {}, false);
    round(1);
  } else {
    while (!round(0)) {
    }
  }
  return world->broadcast_string(error, 0);
}

}  // namespace vorlen::core
