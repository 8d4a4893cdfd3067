// The command's test hooks, read from the environment: the end-to-end tests use them to stop a
// run or interrupt a save at a chosen point, as a scheduler or a crash would.
//
//   VORLEN_TEST_SIGNAL=STEP    after step STEP, global rank 0 sends SIGTERM to its launcher (or
//                              to itself when it has none)
//   VORLEN_SAVE_HOOK=point:rank:action[:nth]
//                              the nth time (default 1) global rank `rank` reaches the save
//                              point (train::set_save_point_observer), it does `action`: "die"
//                              (SIGKILL itself), "kill-parent" (SIGKILL its launcher, then
//                              itself), "fail" (the write fails) or "pause" (touches
//                              $VORLEN_SAVE_HOOK_FILE and sleeps)
//   VORLEN_FAULT_HOOK=torch-error:R
//                              global rank R throws a LibTorch error (c10::Error, backtrace and
//                              all) as its run starts, to check how a rank reports one
#pragma once

namespace vorlen::train {
class Trainer;
}

namespace vorlen::tools {

/// VORLEN_SAVE_HOOK, when set.
void install_save_hook();
/// VORLEN_TEST_SIGNAL, when set: a step callback of `trainer`.
void install_test_signal(train::Trainer& trainer);
/// VORLEN_FAULT_HOOK, when set and naming global rank `rank`: throws the LibTorch error.
void raise_fault_hook(int rank);

}  // namespace vorlen::tools
