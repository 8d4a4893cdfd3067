// Stopping a run cleanly on SIGTERM or SIGINT (a scheduler's preemption notice, Ctrl-C).
//
// While a StopSignals is alive, the first SIGTERM or SIGINT is only recorded: the training loop
// sees it at the next step boundary, saves a checkpoint and ends with status 128 + signal. A
// second one stops the process at once (the default action of the signal). In a worker that
// the vorlen launcher started, only signals from the launcher count: a terminal's Ctrl-C or a
// scheduler's SIGTERM reaches every process of the job, and the launcher forwards it once,
// so each worker sees one request, not two.
//
//   StopSignals signals;
//   for (...) { step(); if (signals.requested()) { save(); return 128 + signals.requested(); } }
#pragma once

namespace vorlen::train {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// The first stop signal received (SIGTERM or SIGINT), 0 when none.
  int requested() const;
};

}  // namespace vorlen::train
