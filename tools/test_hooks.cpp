/*
 * Turns environment variables into faults at chosen moments of a run. Two of the functions
 * register callbacks, one for save points and one for training steps, that act later; the third
 * throws at once. With its variable unset or empty, each does nothing.
 */
#include "tools/test_hooks.h"

#include <c10/util/Exception.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/process.h"
#include "vorlen/train/checkpoint.h"
#include "vorlen/train/trainer.h"

namespace vorlen::tools {

namespace ps = core::parallel_state;

void install_save_hook() {
  const char* v = std::getenv("VORLEN_SAVE_HOOK");
  if (!v || !*v) return;
  std::vector<std::string> parts;
  std::stringstream ss(v);
  for (std::string part; std::getline(ss, part, ':');) parts.push_back(part);
  if (parts.size() < 3) return;
  const int nth = parts.size() > 3 ? std::atoi(parts[3].c_str()) : 1;
  // Shared, so that copies of the callback count together. Only visits that match both point and
  // rank are counted, and the action happens on the nth alone.
  auto seen = std::make_shared<int>(0);
  train::set_save_point_observer([parts, nth, seen](const char* point) {
    if (parts[0] != point || parts[1] != std::to_string(ps::get_rank())) return;
    if (++*seen != nth) return;
    const std::string& action = parts[2];
    // SIGKILL gives the process no chance to write out what is buffered.
    std::cout.flush();
    if (action == "die") ::raise(SIGKILL);
    if (action == "fail") throw std::runtime_error(str_cat("cannot write: test hook at ", point));
    // The parent goes first, since nothing runs after the process kills itself.
    if (action == "kill-parent") {
      ::kill(::getppid(), SIGKILL);
      ::raise(SIGKILL);
    }
    if (action == "pause") {
      if (const char* f = std::getenv("VORLEN_SAVE_HOOK_FILE")) std::ofstream(f) << point << "\n";
      // Never returns: the save stays at this point until the process is ended from outside.
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
}

void install_test_signal(train::Trainer& trainer) {
  const char* v = std::getenv("VORLEN_TEST_SIGNAL");
  if (!v || !*v || ps::get_rank() != 0) return;
  const int64_t at = std::atoll(v);
  trainer.on_step([at](const train::StepFigures& f) {
    // A launched worker's StopSignals ignores signals that its parent did not send, so the request
    // has to go through the launcher.
    if (f.step == at) ::kill(core::launched_by_launcher() ? ::getppid() : ::getpid(), SIGTERM);
  });
}

void raise_fault_hook(int rank) {
  const char* hook = std::getenv("VORLEN_FAULT_HOOK");
  const std::string kind = "torch-error:";
  // rfind() from position 0 can match only at the start, which makes this a prefix test.
  if (hook == nullptr || std::string(hook).rfind(kind, 0) != 0) return;
  if (std::string(hook).substr(kind.size()) == std::to_string(rank))
    TORCH_CHECK(false, "fault hook: a LibTorch error on rank ", rank);
}

}  // namespace vorlen::tools
