#include "tools/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "vorlen/core/process.h"
#include "vorlen/train/trainer.h"

namespace vorlen::tools {
namespace {

volatile sig_atomic_t g_requested = 0;
std::atomic<train::Trainer*> g_trainer{nullptr};
static_assert(std::atomic<train::Trainer*>::is_always_lock_free, "read from a signal handler");
bool g_launched = false;
struct sigaction g_old_term {
}, g_old_int{};

void on_stop(int sig, siginfo_t* info, void*) {
  // A launched worker takes requests from its launcher only (see the header).
  if (g_launched && (info == nullptr || info->si_code != SI_USER || info->si_pid != ::getppid())) return;
  if (g_requested) {
    // The second request: stop now, as the signal's default action does.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  g_requested = sig;
  if (train::Trainer* t = g_trainer.load()) t->request_stop(sig);
}

}  // namespace

StopSignals::StopSignals() {
  g_requested = 0;
  g_launched = core::launched_by_launcher();
  struct sigaction sa {};
  sa.sa_sigaction = on_stop;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, &g_old_term);
  sigaction(SIGINT, &sa, &g_old_int);
}

StopSignals::~StopSignals() {
  g_trainer = nullptr;
  sigaction(SIGTERM, &g_old_term, nullptr);
  sigaction(SIGINT, &g_old_int, nullptr);
}

int StopSignals::requested() const { return g_requested; }

void StopSignals::forward_to(train::Trainer* trainer) {
  g_trainer = trainer;
  // A signal that came before the trainer was there (the handler saw none to tell).
  if (trainer && g_requested) trainer->request_stop(g_requested);
}

}  // namespace vorlen::tools
