// Running a subcommand on every rank. The launcher behind --nproc is three steps: planning
// (where this machine's workers sit in the job, its secret and rendezvous address), spawning
// (one process per local rank, its output on pipes) and supervision (forward the output with
// rank prefixes, reap, stop everyone shortly after the first failure or on a signal, name the
// rank that failed first). The worker side joins a job described by the environment and
// leaves with exit status 3 on a communication failure.
#include "tools/launcher.h"

#include "tools/error_report.h"
#include "tools/result_output.h"
#include "tools/test_hooks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/core/hmac.h"
#include "vorlen/core/host.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/process.h"
#include "vorlen/core/rank_env.h"
#include "vorlen/core/rendezvous.h"
#include "vorlen/core/threads.h"

namespace vorlen::tools {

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
using Clock = std::chrono::steady_clock;

// Time the other workers get, after the first failure, to report what it broke for them.
constexpr auto kReportTime = std::chrono::seconds(2);
// Time the other workers get to exit after SIGTERM before they are killed.
constexpr auto kGracePeriod = std::chrono::seconds(5);
// Time the workers get to save a checkpoint and exit after a forwarded stop signal; a second
// signal kills them at once.
constexpr auto kStopGracePeriod = std::chrono::minutes(30);
// A partial line longer than this is forwarded without waiting for its newline.
constexpr size_t kMaxLine = 1 << 16;
// Output still open after every worker ended belongs to their own children: listened to
// this long, then dropped.
constexpr auto kDrainTime = std::chrono::seconds(2);

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// ---------------------------------------------------------------------------------------
// Signals of the launcher.

// Self-pipe: the signal handler records the signal and wakes the poll loop.
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_signals = 0;  // stop signals received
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
  void drain() const {
    char buf[64];
    while (::read(wake_[0], buf, sizeof(buf)) > 0) {
    }
  }

 private:
  int wake_[2] = {-1, -1};
  struct sigaction old_int_ {
  }, old_term_{}, old_hup_{}, old_pipe_{}, old_chld_{};
};

// ---------------------------------------------------------------------------------------
// Spawning.

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader went away; output is best effort
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// One output stream of one worker, forwarded with a rank prefix a line at a time.
struct Stream {
  int fd = -1;  // read end; -1 at EOF
  int out_fd = 1;
  std::string prefix;
  std::string pending;

  void forward(bool at_eof) {
    size_t start = 0;
    std::string text;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // A result line (result_output.h) goes on as it is, without the mark and the prefix.
      if (out_fd == 1 && pending[start] == kResultMark)
        text += pending.substr(start + 1, nl - start);
      else
        text += prefix + pending.substr(start, nl + 1 - start);
    }
    pending.erase(0, start);
    if (!pending.empty() && (at_eof || pending.size() > kMaxLine)) {
      text += prefix + pending + "\n";
      pending.clear();
    }
    if (!text.empty()) write_all(out_fd, text);
  }

  void read_some() {
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      close_and_flush();
      return;
    }
    pending.append(buf, static_cast<size_t>(n));
    forward(false);
  }

  void close_and_flush() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    forward(true);
  }
};

struct Worker {
  int rank = 0;
  pid_t pid = -1;
  bool running = false;
  int status = 0;
  Stream out, err;
};

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream ss(text);
  for (std::string w; ss >> w;) out.push_back(w);
  return out;
}

// Where the launched workers of this node sit in the job.
struct JobPlan {
  int first_rank = 0;  // global rank of local worker 0
  int world_size = 1;
  int local_size = 1;
  std::string master_addr;
  int master_port = 0;
  std::string job_id;  // empty: the workers derive it (MASTER_ADDR:MASTER_PORT/WORLD_SIZE)
  std::string secret;  // goes to the workers' environment only: never on a command line or in a log
};

// Environment of local worker `local`: ours with the job variables replaced.
std::vector<std::string> worker_env(const JobPlan& plan, int local) {
  std::vector<std::string> vars = {
      str_cat("RANK=", plan.first_rank + local),
      str_cat("WORLD_SIZE=", plan.world_size),
      str_cat("LOCAL_RANK=", local),
      str_cat("LOCAL_WORLD_SIZE=", plan.local_size),
      "MASTER_ADDR=" + plan.master_addr,
      str_cat("MASTER_PORT=", plan.master_port),
      "VORLEN_JOB_SECRET=" + plan.secret,
      core::launcher_pid_entry(),
      std::string(kResultMarkVariable) + "=1",
  };
  if (!plan.job_id.empty()) vars.push_back("VORLEN_JOB_ID=" + plan.job_id);
  return core::environment_with(vars);
}

// 32 random bytes from the kernel, as hex.
std::string random_secret() {
  unsigned char bytes[32];
  core::random_bytes(bytes, sizeof bytes);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

// A secret several machines share cannot be made up on each: the user gives it. Shorter ones
// are refused, since the rendezvous port is open to the network.
constexpr size_t kMinSecret = 16;

// Checks the launcher's options and decides where this node's workers sit.
JobPlan plan_job(const LaunchOptions& o) {
  JobPlan p;
  p.local_size = o.nproc;
  p.job_id = !o.job_id.empty() ? o.job_id : env("VORLEN_JOB_ID") ? env("VORLEN_JOB_ID") : "";
  // Job ids go into store keys and messages: printable, no spaces (as every rank checks again).
  const bool id_ok =
      p.job_id.size() <= 200 && std::all_of(p.job_id.begin(), p.job_id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string("._:/@+-[]").find(c) != std::string::npos;
      });
  if (!id_ok)
    throw UsageError(str_cat("job id '", p.job_id, "' (", o.job_id.empty() ? "VORLEN_JOB_ID" : "--job-id",
                             ") must be 1 to 200 letters, digits or ._:/@+-[] characters"));
  if (o.nnodes == 1) {
    if (o.node_rank != 0) throw UsageError(str_cat("--node-rank ", o.node_rank, " needs --nnodes N > ", o.node_rank));
    if (!o.master_addr.empty())
      throw UsageError("--master-addr needs --nnodes N > 1: a one-machine job's rendezvous listens on loopback only");
    p.world_size = o.nproc;
    p.master_addr = "127.0.0.1";
    p.master_port = o.master_port > 0 ? o.master_port : core::free_loopback_port();
    // This launch's own name, so a second local job on the same port is told it reached another job.
    if (p.job_id.empty()) p.job_id = str_cat("local-", ::getpid(), "@127.0.0.1:", p.master_port);
    p.secret = random_secret();
    return p;
  }
  if (o.node_rank >= o.nnodes)
    throw UsageError(
        str_cat("--node-rank ", o.node_rank, " is outside the ", o.nnodes, " nodes (0 .. ", o.nnodes - 1, ")"));
  if (o.master_addr.empty())
    throw UsageError(str_cat("--nnodes ", o.nnodes,
                             " needs --master-addr: the address of node 0, which serves the "
                             "rendezvous"));
  const char* secret = env("VORLEN_JOB_SECRET");
  if (!secret)
    throw UsageError(
        str_cat("a job on ", o.nnodes,
                " machines needs VORLEN_JOB_SECRET in the environment, the same on every node "
                "(each node's launcher cannot make up the same secret on its own); for example, create one with "
                "'head -c 32 /dev/urandom | od -An -tx1 | tr -d \" \\n\"' and pass it to every node privately"));
  if (std::string(secret).size() < kMinSecret)
    throw UsageError(str_cat("VORLEN_JOB_SECRET is too short for a job on several machines: give at least ", kMinSecret,
                             " characters (a random one, the same on every node)"));
  p.first_rank = o.node_rank * o.nproc;
  p.world_size = o.nnodes * o.nproc;
  p.master_addr = o.master_addr;
  p.master_port = o.master_port > 0 ? o.master_port : 29500;
  p.secret = secret;
  if (o.node_rank == 0) {
    // Rank 0 serves the rendezvous on this address: say now if it is not one of this machine's.
    core::Route r;
    try {
      r = core::route_to(o.master_addr);
    } catch (const std::exception& e) {
      throw UsageError(str_cat("--master-addr ", o.master_addr, ": ", e.what()));
    }
    if (!r.local)
      throw UsageError(str_cat("--master-addr ", o.master_addr,
                               " is not an address of this machine, but node 0 "
                               "serves the rendezvous there (this machine reaches it through ",
                               r.iface, ")"));
    if (!o.iface.empty() && r.iface != o.iface && r.iface != "lo")
      throw UsageError(
          str_cat("--master-addr ", o.master_addr, " is on interface ", r.iface, ", not on --iface ", o.iface));
  }
  return p;
}

void kill_all(std::vector<Worker>& workers, int sig) {
  for (auto& w : workers)
    if (w.running) ::kill(w.pid, sig);
}

// Starts one worker per local rank with its stdout and stderr on pipes. On a failure, kills
// and reaps the workers already started and throws.
std::vector<Worker> spawn_workers(const std::string& name, const Args& args, const JobPlan& plan) {
  const int nproc = plan.local_size;
  core::SpawnOptions o;  // runs /proc/self/exe; argv[0] names the binary for ps and top
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  o.argv = {n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("vorlen")};
  for (auto& w : split_words(name)) o.argv.push_back(w);
  o.argv.insert(o.argv.end(), args.begin(), args.end());

  std::vector<Worker> workers(static_cast<size_t>(nproc));
  try {
    for (int r = 0; r < nproc; ++r) {
      Worker& w = workers[static_cast<size_t>(r)];
      w.rank = plan.first_rank + r;
      const core::Pipe out = core::make_pipe();
      core::Pipe err;
      try {
        err = core::make_pipe();
      } catch (...) {
        ::close(out.read_fd);
        ::close(out.write_fd);
        throw;
      }
      w.out = Stream{out.read_fd, 1, str_cat("[rank ", w.rank, "] "), {}};
      w.err = Stream{err.read_fd, 2, str_cat("[rank ", w.rank, "] "), {}};
      o.env = worker_env(plan, r);
      o.stdout_fd = out.write_fd;
      o.stderr_fd = err.write_fd;
      try {
        w.pid = core::spawn_process(o);
      } catch (...) {
        ::close(out.write_fd);
        ::close(err.write_fd);
        throw;
      }
      ::close(out.write_fd);
      ::close(err.write_fd);
      w.running = true;
    }
  } catch (const std::exception& e) {
    kill_all(workers, SIGKILL);
    for (auto& w : workers) {
      if (w.running) ::waitpid(w.pid, nullptr, 0);
      if (w.out.fd >= 0) ::close(w.out.fd);
      if (w.err.fd >= 0) ::close(w.err.fd);
    }
    throw std::runtime_error(str_cat("cannot start a worker process: ", e.what()));
  }
  return workers;
}

// ---------------------------------------------------------------------------------------
// Supervision.

struct Outcome {
  int stop_signal = 0;             // a signal asked the launcher to stop
  std::optional<int> failed_rank;  // the first worker that failed
  int failed_status = 0;
  std::vector<int> peer_failures;  // later workers that ended with kExitPeerFailure
};

class Supervisor {
 public:
  Supervisor(std::vector<Worker>& workers, const SignalScope& signals) : workers_(workers), signals_(signals) {}

  /// Runs until every worker has ended and its output is forwarded.
  Outcome run() {
    for (;;) {
      const bool any_running = reap();
      if (signals_.received() && !outcome_.stop_signal) {
        // The first signal goes to every worker as it came, and they get time to save a
        // checkpoint and end; a second one kills them at once.
        outcome_.stop_signal = signals_.received();
        kill_all(workers_, outcome_.stop_signal);
        kill_at_ = Clock::now() + kStopGracePeriod;
      }
      if (signals_.count() > 1 && kill_at_ && *kill_at_ != Clock::time_point::max()) {
        kill_all(workers_, SIGKILL);
        kill_at_ = Clock::time_point::max();
      }
      if (term_at_ && (Clock::now() >= *term_at_ || only_stopped_left())) {
        term_at_.reset();
        stop_everyone();
      }
      if (kill_at_ && Clock::now() >= *kill_at_) {
        kill_all(workers_, SIGKILL);
        kill_at_ = Clock::time_point::max();
      }
      if (!forward_output(any_running)) break;
    }
    return outcome_;
  }

 private:
  // Reaps the workers that ended; the first failure stops everyone. Returns whether any
  // worker is still running.
  bool reap() {
    bool any_running = false;
    for (auto& w : workers_) {
      if (!w.running) continue;
      int status = 0;
      const pid_t p = ::waitpid(w.pid, &status, WNOHANG);
      if (p == w.pid) {
        w.running = false;
        w.status = status;
        const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!ok && !outcome_.failed_rank && !outcome_.stop_signal) {
          outcome_.failed_rank = w.rank;
          outcome_.failed_status = status;
          // The others notice a dead peer at once and say which of their groups and operations
          // it broke: a moment for those lines, then everyone is stopped.
          term_at_ = Clock::now() + kReportTime;
        } else if (!ok && outcome_.failed_rank && WIFEXITED(status) && WEXITSTATUS(status) == kExitPeerFailure) {
          outcome_.peer_failures.push_back(w.rank);
        }
      } else if (p < 0 && errno == ECHILD) {
        w.running = false;
      } else {
        any_running = true;
      }
    }
    return any_running;
  }

  // Whether every worker still running is stopped (SIGSTOP): it will report nothing.
  bool only_stopped_left() const {
    for (const auto& w : workers_)
      if (w.running && core::process_state(w.pid) != core::ProcessState::kStopped) return false;
    return true;
  }

  // SIGTERM now, SIGKILL after the grace period.
  void stop_everyone() {
    if (kill_at_) return;
    kill_all(workers_, SIGTERM);
    kill_all(workers_, SIGCONT);  // a stopped worker takes its SIGTERM only once continued
    kill_at_ = Clock::now() + kGracePeriod;
  }

  // Waits (briefly) for output or a wake-up and forwards what arrived. Returns false once
  // there is nothing left to wait for.
  bool forward_output(bool any_running) {
    std::vector<pollfd> fds;
    std::vector<Stream*> streams;
    for (auto& w : workers_)
      for (Stream* s : {&w.out, &w.err})
        if (s->fd >= 0) {
          fds.push_back({s->fd, POLLIN, 0});
          streams.push_back(s);
        }
    if (!any_running) {
      if (streams.empty()) return false;
      if (!drain_until_) drain_until_ = Clock::now() + kDrainTime;
      if (Clock::now() >= *drain_until_) {
        for (Stream* s : streams) s->close_and_flush();
        return false;
      }
    }
    fds.push_back({signals_.read_fd(), POLLIN, 0});
    const int n = ::poll(fds.data(), fds.size(), 100);
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) return true;
    for (size_t i = 0; i < streams.size(); ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) streams[i]->read_some();
    if (fds.back().revents & POLLIN) signals_.drain();
    return true;
  }

  std::vector<Worker>& workers_;
  const SignalScope& signals_;
  Outcome outcome_;
  std::optional<Clock::time_point> term_at_;  // SIGTERM to everyone after a failure
  std::optional<Clock::time_point> kill_at_;  // SIGKILL deadline once stopping
  std::optional<Clock::time_point> drain_until_;
};

int report(const Outcome& o) {
  if (o.stop_signal) {
    write_all(
        2, str_cat("vorlen: stopped all workers on signal ", o.stop_signal, " (", ::strsignal(o.stop_signal), ")\n"));
    return exit_status_for_signal(o.stop_signal);
  }
  if (o.failed_rank) {
    const int status = o.failed_status;
    const bool peer = WIFEXITED(status) && WEXITSTATUS(status) == kExitPeerFailure;
    std::string line = str_cat("vorlen: rank ", *o.failed_rank, " failed first: ", core::describe_wait_status(status),
                               peer ? " (a communication failure: see its line above)" : "");
    if (!o.peer_failures.empty())
      line += str_cat("; then ", o.peer_failures.size() == 1 ? "rank " : "ranks ", core::rank_list(o.peer_failures),
                      " also failed to communicate (exit status ", kExitPeerFailure, ")");
    write_all(2, line + "\n");
    const int code = core::exit_code_of(status);
    return code == 0 ? kExitFailure : code;
  }
  return 0;
}

int launch(const DistributedCommand& c, const JobPlan& plan) {
  SignalScope signals;  // before the first spawn, so no SIGCHLD or stop signal is missed
  std::vector<Worker> workers = spawn_workers(c.name, c.worker_args, plan);
  return report(Supervisor(workers, signals).run());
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
    write_all(2, line);
    std::_Exit(kExitPeerFailure);
  } catch (...) {
    return report_error(c.name, where());
  }
}

}  // namespace

int run_distributed(const DistributedCommand& c) {
  const LaunchOptions& l = c.launch;
  if (l.nproc > 0) {
    const JobPlan plan = plan_job(l);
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
