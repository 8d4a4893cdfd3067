// Running a subcommand on every rank. The launcher behind --nproc is the library's
// (vorlen/core/launcher.h: planning, spawning, supervision); here are its options, the signals
// that stop it and the worker side, which joins a job described by the environment and leaves
// with exit status 3 on a communication failure.
#include "tools/launcher.h"

#include "tools/error_report.h"
#include "tools/result_output.h"
#include "tools/test_hooks.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/job.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/process.h"
#include "vorlen/core/rank_env.h"
#include "vorlen/core/threads.h"

namespace vorlen::tools {

// The library launcher tells peer failures apart and reports statuses by the command's table.
static_assert(core::kExitPeerFailure == kExitPeerFailure && exit_status_for_signal(0) == 128);

// Longest timeout accepted (a year), from a flag or its environment form.
constexpr int kMaxSeconds = 86400 * 365;

const OptionTable<LaunchOptions>& launch_options() {
  static const OptionTable<LaunchOptions> table = [] {
    using O = LaunchOptions;
    OptionTable<O> t;
    t.section("launch");
    t.value("nproc", &O::nproc, "N",
            "start N local worker processes (N = tp x pp x dp on one machine; with --nnodes, the workers of this "
            "machine), their output prefixed with [rank R]; without it, join the job the environment describes "
            "(RANK, WORLD_SIZE, MASTER_ADDR, MASTER_PORT, or Slurm's or Open MPI's variables)")
        .min(1)
        .max(kMaxProcesses)
        .default_text("none");
    t.value("threads", &O::threads, "N",
            "intra-op threads per process (BLAS included); without it OMP_NUM_THREADS when set, else the "
            "physical cores this process may use divided among the processes on this machine (the first ones take "
            "one more while cores remain)")
        .min(1)
        .max(4096)
        .default_text("cores / local processes");
    t.value("nnodes", &O::nnodes, "N",
            "machines in the job, each running this command with --nproc K: global ranks R*K .. R*K+K-1 on node R; "
            "every node needs the same VORLEN_JOB_SECRET in its environment")
        .min(1)
        .max(4096);
    t.value("node-rank", &O::node_rank, "R", "this machine's place in the job, 0 .. nnodes - 1; node 0 runs rank 0")
        .min(0);
    t.value("master-addr", &O::master_addr, "ADDR",
            "with --nnodes: node 0's address (or host name), where rank 0 serves the rendezvous on that address "
            "only")
        .default_text("127.0.0.1 for one node, where the rendezvous listens on loopback only");
    t.value("master-port", &O::master_port, "PORT", "TCP port of the rendezvous on --master-addr")
        .min(1)
        .max(65535)
        .default_text("a free port for one node, 29500 for several");
    t.section("network");
    t.value("iface", &O::iface, "NAME",
            "network interface every rank of this machine uses for Gloo (also VORLEN_IFACE or GLOO_SOCKET_IFNAME)")
        .default_text("the interface that routes to the master address; loopback when all ranks share one host");
    t.value("rdzv-timeout", &O::rdzv_timeout_s, "S",
            "seconds every rank may take to join; then each rank fails naming the missing ones (also "
            "VORLEN_RDZV_TIMEOUT_S)")
        .min(1)
        .max(kMaxSeconds)
        .default_text("300");
    t.value("job-id", &O::job_id, "ID",
            "names the job in the rendezvous: a rank of another job that reaches the port is turned away (also "
            "VORLEN_JOB_ID)")
        .default_text(
            "one of its own for a job --nproc starts on one machine, else MASTER_ADDR:MASTER_PORT/WORLD_SIZE");
    t.value(
         "timeout", &O::timeout_s, "S",
         "seconds a collective or transfer waits for a stalled or unreachable peer before every rank stops "
         "naming the group, the operation, the step and the peer (exit status 3; also VORLEN_TIMEOUT_S); a dead peer "
         "is noticed at once")
        .min(1)
        .max(kMaxSeconds)
        .default_text("300");
    return t;
  }();
  return table;
}

const std::vector<std::string>& launcher_only_options() {
  static const std::vector<std::string> names = {"nproc", "nnodes", "node-rank", "master-addr", "master-port"};
  return names;
}

namespace {

namespace ps = core::parallel_state;

// ---------------------------------------------------------------------------------------
// Signals of the launcher.

// Self-pipe: the signal handler records the signal and wakes the poll loop.
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_signals = 0;  // stop signals received
// Write end of the wake pipe; -1 while no SignalScope is alive, which turns both handlers' writes
// off.
int g_wake_fd = -1;

void on_signal(int sig) {
  if (!g_signal) g_signal = sig;
  g_signals = g_signals + 1;
  if (g_wake_fd >= 0) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_wake_fd, &c, 1);
  }
}

// A worker ended: wake the loop so it is reaped (and its failure seen) at once.
void on_child(int) {
  if (g_wake_fd >= 0) {
    const char c = 0;
    [[maybe_unused]] ssize_t n = ::write(g_wake_fd, &c, 1);
  }
}

// Catches SIGINT/SIGTERM/SIGHUP and SIGCHLD into the self-pipe and ignores SIGPIPE for its
// lifetime; restores the previous dispositions after.
class SignalScope {
 public:
  SignalScope() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::runtime_error(str_cat("cannot create a pipe: ", std::strerror(errno)));
    g_signal = 0;
    g_signals = 0;
    g_wake_fd = wake_[1];
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
    sigaction(SIGHUP, &sa, &old_hup_);
    struct sigaction chld {};
    chld.sa_handler = on_child;
    sigemptyset(&chld.sa_mask);
    chld.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &chld, &old_chld_);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, &old_pipe_);
  }
  ~SignalScope() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGHUP, &old_hup_, nullptr);
    sigaction(SIGPIPE, &old_pipe_, nullptr);
    sigaction(SIGCHLD, &old_chld_, nullptr);
    g_wake_fd = -1;
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

  int read_fd() const { return wake_[0]; }
  /// The first stop signal received, 0 when none.
  int received() const { return g_signal; }
  /// How many stop signals arrived.
  int count() const { return g_signals; }

 private:
  int wake_[2] = {-1, -1};
  struct sigaction old_int_ {
  }, old_term_{}, old_hup_{}, old_pipe_{}, old_chld_{};
};

// ---------------------------------------------------------------------------------------
// The launcher: this binary re-executed with the command's words and worker arguments.

int launch(const DistributedCommand& c, const core::JobPlan& plan) {
  core::WorkerProgram program;  // runs /proc/self/exe; argv[0] names the binary for ps and top
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  program.argv = {n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("vorlen")};
  std::istringstream words(c.name);
  for (std::string w; words >> w;) program.argv.push_back(w);
  program.argv.insert(program.argv.end(), c.worker_args.begin(), c.worker_args.end());
  // Result lines (result_output.h) reach standard output as they are, without rank prefixes.
  program.env.push_back(std::string(kResultMarkVariable) + "=1");
  program.result_mark = kResultMark;
  SignalScope signals;  // before the first spawn, so no SIGCHLD or stop signal is missed
  core::StopRequests stops{signals.read_fd(), [&] { return signals.received(); }, [&] { return signals.count(); }};
  const core::LaunchOutcome outcome = core::launch_workers(plan, program, stops);
  if (const std::string line = outcome.describe(); !line.empty()) std::cerr << "vorlen: " << line << std::endl;
  return outcome.exit_code();
}

// Where this machine's workers sit: the launcher's options checked as usage errors.
core::JobPlan plan_job(const LaunchOptions& l) {
  core::LaunchSettings s;
  s.nproc = l.nproc;
  s.nnodes = l.nnodes;
  s.node_rank = l.node_rank;
  s.master_addr = l.master_addr;
  s.master_port = l.master_port;
  s.job_id = l.job_id;
  s.iface = l.iface;
  core::JobPlan plan;
  as_usage_error([&] { plan = core::plan_job(s); });
  return plan;
}

// ---------------------------------------------------------------------------------------
// Worker side: join the job the environment describes.

// The environment's options (core::parallel_state::options_from_env), a flag winning over its
// environment form.
ps::DistributedOptions distributed_options(const LaunchOptions& launch) {
  ps::GivenOptions given;
  if (launch.timeout_s > 0) given.timeout = std::chrono::seconds(launch.timeout_s);
  if (launch.rdzv_timeout_s > 0) given.rendezvous_timeout = std::chrono::seconds(launch.rdzv_timeout_s);
  given.job_id = launch.job_id;
  given.iface = launch.iface;
  return ps::options_from_env(given);
}

// (A launched worker bound itself to the launcher first thing in main: see
// core::bind_to_launcher.)
int join(const DistributedCommand& c) {
  core::RankEnvironment job;
  auto where = [&]() { return job.world_size > 1 ? str_cat(" (rank ", job.rank, ")") : std::string(); };
  try {
    job = core::rank_environment();
    const auto options = distributed_options(c.launch);
    if (c.check) c.check(job.world_size);
    core::configure_threads(c.launch.threads, job.local_world_size, job.local_rank);
    if (job.local_rank == 0)
      std::cerr << "threads: "
                << core::describe_threads(c.launch.threads, std::getenv("OMP_NUM_THREADS"), core::available_cores(),
                                          job.local_world_size)
                << std::endl;
    ps::init_distributed(options);
    // The rendezvous has the secret now; programs this rank starts do not inherit it.
    ::unsetenv("VORLEN_JOB_SECRET");
    int rc = 0;
    try {
      raise_fault_hook(job.rank);
      rc = c.run();
    } catch (const CommError&) {
      throw;  // the groups are broken: tearing them down could wait on the peers again
    } catch (...) {
      std::cout.flush();
      ps::destroy_distributed();
      throw;
    }
    std::cout.flush();
    ps::destroy_distributed();
    return rc;
  } catch (const CommError& e) {
    // One line naming the group, the operation and the peers, then out at once: no teardown
    // (it would wait on the same peers) and no destructors of a half-broken job.
    std::cout.flush();
    const std::string line = str_cat("vorlen ", c.name, where(), ": error: ", error_line(e), "\n");
    core::write_all(2, line);
    std::_Exit(kExitPeerFailure);
  } catch (const PeerFailure& e) {
    // Failed because another rank did: that rank reports the cause; the launcher names it.
    std::cout.flush();
    std::cerr << "vorlen " << c.name << where() << ": error: " << error_line(e) << std::endl;
    return kExitPeerFailure;
  } catch (...) {
    return report_error(c.name, where());
  }
}

}  // namespace

int run_distributed(const DistributedCommand& c) {
  const LaunchOptions& l = c.launch;
  if (l.nproc > 0) {
    const core::JobPlan plan = plan_job(l);
    if (c.check) c.check(plan.world_size);
    return launch(c, plan);
  }
  // Without --nproc this process is one rank of a job someone else started.
  for (const auto& [given, name] :
       {std::pair{l.nnodes != 1, "--nnodes"}, std::pair{l.node_rank != 0, "--node-rank"},
        std::pair{!l.master_addr.empty(), "--master-addr"}, std::pair{l.master_port != 0, "--master-port"}})
    if (given)
      throw UsageError(str_cat(name,
                               " needs --nproc K: it tells vorlen's launcher where this machine's K workers "
                               "sit; a rank started by another launcher reads MASTER_ADDR, MASTER_PORT and RANK "
                               "from the environment"));
  return join(c);
}

}  // namespace vorlen::tools
