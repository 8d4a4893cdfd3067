// Inline part of shm_segment.h.
#pragma once

#include <immintrin.h>
#include <sched.h>

namespace vorlen::core {

template <class Ready>
bool spin_until(Ready&& ready, int spin_rounds, int yield_rounds) {
  for (int i = 0; i < spin_rounds; ++i) {
    if (ready()) return true;
    _mm_pause();
  }
  for (int i = 0; i < yield_rounds; ++i) {
    if (ready()) return true;
    sched_yield();
  }
  // One last look catches a peer that arrived during the final yield, which would otherwise cost
  // the caller a needless sleep.
  return ready();
}

}  // namespace vorlen::core
