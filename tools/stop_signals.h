// Stopping a run cleanly on SIGTERM or SIGINT (a scheduler's preemption notice, Ctrl-C).
//
// While a StopSignals is alive, the first SIGTERM or SIGINT is only recorded and handed to the
// trainer it forwards to (Trainer::request_stop, async-signal-safe): the trainer sees it at
// the next step boundary, saves a checkpoint and ends; the command exits with 128 + signal. A
// second one stops the process at once (the default action of the signal). In a worker that
// the vorlen launcher started, only signals from the launcher count: a terminal's Ctrl-C or a
// scheduler's SIGTERM reaches every process of the job, and the launcher forwards it once,
// so each worker sees one request, not two.
//
//   StopSignals signals;               // before loading: a request then stops at the first step
//   train::Trainer trainer(config);
//   signals.forward_to(&trainer);      // a signal that came meanwhile is handed over now
//   int status = trainer.run().stopped ? 128 + signals.requested() : 0;
#pragma once

namespace vorlen::train {
class Trainer;
}

namespace vorlen::tools {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// The first stop signal received (SIGTERM or SIGINT), 0 when none.
  int requested() const;
  /// Hands stop signals to `trainer` (nullptr: to none), the one already received included.
  void forward_to(train::Trainer* trainer);
};

}  // namespace vorlen::tools
