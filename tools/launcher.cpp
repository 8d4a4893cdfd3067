// Running a subcommand on every rank. The local launcher behind --nproc is two steps:
// spawning (one process per rank, its output on pipes) and supervision (forward the output
// with rank prefixes, reap, stop everyone on the first failure or on a signal). The worker
// side joins a job described by the environment.
#include "tools/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "tools/flags.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/process.h"
#include "vorlen/core/threads.h"

namespace vorlen::tools {

const OptionTable<LaunchOptions>& launch_options() {
  static const OptionTable<LaunchOptions> table = [] {
    OptionTable<LaunchOptions> t;
    t.section("launch");
    t.value("nproc", &LaunchOptions::nproc, "N",
            "start N local worker processes (N = tp x pp x dp), their output prefixed with [rank R]; without "
            "it, join the job the environment describes (RANK, WORLD_SIZE, MASTER_ADDR, MASTER_PORT, or "
            "Slurm's or Open MPI's variables)")
        .min(1)
        .max(kMaxProcesses)
        .default_text("none");
    t.value("threads", &LaunchOptions::threads, "N",
            "intra-op threads per process (BLAS included); without it OMP_NUM_THREADS when set, else the "
            "cores this process may use divided by the processes on this machine")
        .min(1)
        .max(4096)
        .default_text("cores / local processes");
    return t;
  }();
  return table;
}

namespace {

namespace ps = core::parallel_state;
using Clock = std::chrono::steady_clock;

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

std::optional<int64_t> parse_int(const std::string& text) {
  size_t pos = 0;
  int64_t x = 0;
  try {
    x = std::stoll(text, &pos);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  return x;
}

int env_int(const char* name) {
  const char* v = env(name);
  auto x = parse_int(v);
  if (!x || *x < 0 || *x > (1 << 30))
    throw ValueError(str_cat("environment variable ", name, "='", v, "' is not a non-negative integer"));
  return static_cast<int>(*x);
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
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      text += prefix + pending.substr(start, nl + 1 - start);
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

// Environment of worker `rank`: ours with the job variables replaced.
std::vector<std::string> worker_env(int rank, int nproc, int port) {
  return core::environment_with({
      str_cat("RANK=", rank),
      str_cat("WORLD_SIZE=", nproc),
      str_cat("LOCAL_RANK=", rank),
      str_cat("LOCAL_WORLD_SIZE=", nproc),
      "MASTER_ADDR=127.0.0.1",
      str_cat("MASTER_PORT=", port),
      core::launcher_pid_entry(),
  });
}

void kill_all(std::vector<Worker>& workers, int sig) {
  for (auto& w : workers)
    if (w.running) ::kill(w.pid, sig);
}

// Starts one worker per rank with its stdout and stderr on pipes. On a failure, kills and
// reaps the workers already started and throws.
std::vector<Worker> spawn_workers(const std::string& name, const Args& args, int nproc) {
  const int port = core::free_loopback_port();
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
      w.rank = r;
      const core::Pipe out = core::make_pipe();
      core::Pipe err;
      try {
        err = core::make_pipe();
      } catch (...) {
        ::close(out.read_fd);
        ::close(out.write_fd);
        throw;
      }
      w.out = Stream{out.read_fd, 1, str_cat("[rank ", r, "] "), {}};
      w.err = Stream{err.read_fd, 2, str_cat("[rank ", r, "] "), {}};
      o.env = worker_env(r, nproc, port);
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
          stop_everyone();
        }
      } else if (p < 0 && errno == ECHILD) {
        w.running = false;
      } else {
        any_running = true;
      }
    }
    return any_running;
  }

  // SIGTERM now, SIGKILL after the grace period.
  void stop_everyone() {
    if (kill_at_) return;
    kill_all(workers_, SIGTERM);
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
  std::optional<Clock::time_point> kill_at_;  // SIGKILL deadline once stopping
  std::optional<Clock::time_point> drain_until_;
};

int report(const Outcome& o) {
  if (o.stop_signal) {
    write_all(
        2, str_cat("vorlen: stopped all workers on signal ", o.stop_signal, " (", ::strsignal(o.stop_signal), ")\n"));
    return 128 + o.stop_signal;
  }
  if (o.failed_rank) {
    write_all(2, str_cat("vorlen: rank ", *o.failed_rank, " ", core::describe_wait_status(o.failed_status), "\n"));
    const int code = core::exit_code_of(o.failed_status);
    return code == 0 ? 1 : code;
  }
  return 0;
}

int launch(const DistributedCommand& c) {
  SignalScope signals;  // before the first spawn, so no SIGCHLD or stop signal is missed
  std::vector<Worker> workers = spawn_workers(c.name, c.worker_args, c.nproc);
  return report(Supervisor(workers, signals).run());
}

// ---------------------------------------------------------------------------------------
// Worker side: join the job the environment describes.

struct JobEnv {
  int rank = 0;
  int world_size = 1;
  int local_rank = 0;
  int local_world_size = 1;
  std::string source;  // which variables described it
};

JobEnv job_from_env() {
  JobEnv job;
  struct Family {
    const char* rank;
    const char* size;
    const char* local_rank;
    const char* local_size;
  };
  const Family families[] = {
      {"RANK", "WORLD_SIZE", "LOCAL_RANK", "LOCAL_WORLD_SIZE"},
      {"SLURM_PROCID", "SLURM_NTASKS", "SLURM_LOCALID", "SLURM_NTASKS_PER_NODE"},
      {"OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE", "OMPI_COMM_WORLD_LOCAL_RANK", "OMPI_COMM_WORLD_LOCAL_SIZE"},
  };
  for (const Family& f : families) {
    if (!env(f.rank) && !env(f.size)) continue;
    if (!env(f.rank)) throw ValueError(str_cat(f.size, " is set but ", f.rank, " is not"));
    if (!env(f.size)) throw ValueError(str_cat(f.rank, " is set but ", f.size, " is not"));
    job.rank = env_int(f.rank);
    job.world_size = env_int(f.size);
    job.source = str_cat(f.rank, "/", f.size);
    if (job.world_size < 1) throw ValueError(str_cat(f.size, " must be at least 1, got ", job.world_size));
    if (job.rank >= job.world_size)
      throw ValueError(str_cat(f.rank, "=", job.rank, " is outside the world of ", f.size, "=", job.world_size));
    job.local_rank = env(f.local_rank) ? env_int(f.local_rank) : job.rank;
    // The number of processes sharing this machine decides each one's thread count.
    job.local_world_size = job.world_size;
    for (const char* name : {f.local_size, "LOCAL_WORLD_SIZE", "SLURM_NTASKS_PER_NODE", "OMPI_COMM_WORLD_LOCAL_SIZE"}) {
      if (const char* v = env(name)) {
        auto x = parse_int(v);
        if (x && *x >= 1) {
          job.local_world_size = static_cast<int>(*x);
          break;
        }
      }
    }
    return job;
  }
  return job;
}

ps::DistributedOptions distributed_options(const JobEnv& job) {
  ps::DistributedOptions o;
  o.rank = job.rank;
  o.world_size = job.world_size;
  if (const char* addr = env("MASTER_ADDR")) o.master_addr = addr;
  if (job.world_size > 1) {
    if (!env("MASTER_PORT"))
      throw ValueError(str_cat("MASTER_PORT is not set: a job of ", job.world_size, " processes (", job.source,
                               ") needs the port of rank 0's rendezvous; set MASTER_PORT (and MASTER_ADDR on "
                               "several machines), or start local workers with --nproc N"));
    const int port = env_int("MASTER_PORT");
    if (port < 1 || port > 65535) throw ValueError(str_cat("MASTER_PORT=", port, " is not a TCP port"));
    o.master_port = port;
  }
  if (const char* t = env("VORLEN_TIMEOUT_S")) {
    auto x = parse_int(t);
    if (!x || *x < 1) throw ValueError(str_cat("VORLEN_TIMEOUT_S='", t, "' is not a positive number of seconds"));
    o.timeout = std::chrono::seconds(*x);
  }
  return o;
}

// (A launched worker bound itself to the launcher first thing in main: see
// core::bind_to_launcher.)
int join(const DistributedCommand& c) {
  JobEnv job;
  auto where = [&]() { return job.world_size > 1 ? str_cat(" (rank ", job.rank, ")") : std::string(); };
  try {
    job = job_from_env();
    const auto options = distributed_options(job);
    if (c.check) c.check(job.world_size);
    const core::ThreadChoice threads = core::configure_threads(c.threads, job.local_world_size);
    if (job.local_rank == 0)
      std::cout << "threads: " << threads.threads << " per process (" << threads.reason << ")" << std::endl;
    ps::init_distributed(options);
    int rc = 0;
    try {
      rc = c.run();
    } catch (...) {
      std::cout.flush();
      ps::destroy_distributed();
      throw;
    }
    std::cout.flush();
    ps::destroy_distributed();
    return rc;
  } catch (const UsageError& e) {
    std::cerr << "vorlen " << c.name << where() << ": " << e.what() << " (see 'vorlen " << c.name << " --help')\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "vorlen " << c.name << where() << ": error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int run_distributed(const DistributedCommand& c) {
  if (c.nproc > 0) {
    if (c.check) c.check(c.nproc);
    return launch(c);
  }
  return join(c);
}

}  // namespace vorlen::tools
