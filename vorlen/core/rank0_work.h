// Work that global rank 0 does alone while every other rank of the job waits for it, for as
// long as it takes (tokenizing a corpus, waiting for another job's lock): the others wait in
// rounds of one small all-reduce each, in which a thread of rank 0 takes part every second,
// so no wait runs into the collectives' timeout, and a rank 0 that dies ends it at once.
//
//   const std::string error = run_on_rank0([&] { build(); });  // collective
//   if (!error.empty()) ...                                     // rank 0's error, on every rank
#pragma once

#include <functional>
#include <string>

namespace vorlen::core {

/// Collective over the world group. Runs `work` on global rank 0; returns, on every rank,
/// what it threw ("" when it returned). Throws CommError when the rounds fail (a rank died).
std::string run_on_rank0(const std::function<void()>& work);

}  // namespace vorlen::core
