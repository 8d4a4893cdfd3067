// Running a subcommand on every rank: the local launcher behind --nproc (spawn, forward
// output, stop everyone on the first failure) and the worker side that joins a job described
// by the environment.
#include "tools/launcher.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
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
#include "vorlen/core/threads.h"

extern char** environ;

namespace vorlen::tools {
namespace {

namespace ps = core::parallel_state;
using Clock = std::chrono::steady_clock;

// Time the other workers get to exit after SIGTERM before they are killed.
constexpr auto kGracePeriod = std::chrono::seconds(5);
// A partial line longer than this is forwarded without waiting for its newline.
constexpr size_t kMaxLine = 1 << 16;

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
// Launcher side (--nproc N).

struct NprocFlag {
  bool present = false;
  int value = 0;
  Args rest;  // args without --nproc and its value
};

NprocFlag find_nproc(const Args& args) {
  NprocFlag out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string> value;
    if (a == "--nproc") {
      if (i + 1 >= args.size()) throw UsageError("flag --nproc needs a value");
      value = args[++i];
    } else if (a.rfind("--nproc=", 0) == 0) {
      value = a.substr(8);
    } else {
      out.rest.push_back(a);
      continue;
    }
    if (out.present) throw UsageError("flag --nproc given twice");
    auto n = parse_int(*value);
    if (!n || *n < 1 || *n > 4096)
      throw UsageError("flag --nproc expects a positive number of processes, got '" + *value + "'");
    out.present = true;
    out.value = static_cast<int>(*n);
  }
  return out;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(str_cat("cannot open a socket: ", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error(str_cat("cannot find a free port on 127.0.0.1: ", std::strerror(err)));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Self-pipe: the signal handler records the signal and wakes the poll loop.
volatile sig_atomic_t g_signal = 0;
int g_wake_fd = -1;

void on_signal(int sig) {
  if (!g_signal) g_signal = sig;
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
      ::close(fd);
      fd = -1;
      forward(true);
      return;
    }
    pending.append(buf, static_cast<size_t>(n));
    forward(false);
  }
};

struct Worker {
  int rank = 0;
  pid_t pid = -1;
  bool running = false;
  int status = 0;
  Stream out, err;
};

std::string describe_status(int status) {
  if (WIFEXITED(status)) return str_cat("exited with status ", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    return str_cat("killed by signal ", sig, name ? str_cat(" (", name, ")") : std::string());
  }
  return str_cat("ended with wait status ", status);
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream ss(text);
  for (std::string w; ss >> w;) out.push_back(w);
  return out;
}

std::string self_exe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "vorlen";
  return std::string(buf, static_cast<size_t>(n));
}

// Environment of worker `rank`: ours with the job variables replaced.
std::vector<std::string> worker_env(int rank, int nproc, int port) {
  const std::vector<std::pair<std::string, std::string>> set = {
      {"RANK", std::to_string(rank)},
      {"WORLD_SIZE", std::to_string(nproc)},
      {"LOCAL_RANK", std::to_string(rank)},
      {"LOCAL_WORLD_SIZE", std::to_string(nproc)},
      {"MASTER_ADDR", "127.0.0.1"},
      {"MASTER_PORT", std::to_string(port)},
      {"VORLEN_LAUNCHED", std::to_string(::getpid())},
  };
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& kv : set) replaced = replaced || kv.first == key;
    if (!replaced) envs.push_back(entry);
  }
  for (const auto& kv : set) envs.push_back(kv.first + "=" + kv.second);
  return envs;
}

pid_t spawn_worker(const std::vector<std::string>& argv, const std::vector<std::string>& envs, int out_w, int err_w) {
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w, 2);
  // The parent ignores SIGPIPE and catches SIGINT/SIGTERM; workers start with the defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(str_cat("cannot start a worker process: ", std::strerror(rc)));
  return pid;
}

// Restores the signal dispositions the launcher changed.
class SignalScope {
 public:
  SignalScope() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::runtime_error(str_cat("cannot create a pipe: ", std::strerror(errno)));
    g_signal = 0;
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
  int read_fd() const { return wake_[0]; }

 private:
  int wake_[2] = {-1, -1};
  struct sigaction old_int_ {
  }, old_term_{}, old_hup_{}, old_pipe_{}, old_chld_{};
};

int launch(const std::string& subcommand, const Args& rest, int nproc) {
  SignalScope signals;
  const int port = free_port();
  std::vector<std::string> argv = {self_exe()};
  for (auto& w : split_words(subcommand)) argv.push_back(w);
  argv.insert(argv.end(), rest.begin(), rest.end());

  std::vector<Worker> workers(static_cast<size_t>(nproc));
  auto signal_all = [&](int sig) {
    for (auto& w : workers)
      if (w.running) ::kill(w.pid, sig);
  };
  auto reap = [&](Worker& w, int status) {
    w.running = false;
    w.status = status;
  };

  try {
    for (int r = 0; r < nproc; ++r) {
      int out_p[2], err_p[2];
      if (::pipe2(out_p, O_CLOEXEC) != 0)
        throw std::runtime_error(str_cat("cannot create a pipe: ", std::strerror(errno)));
      if (::pipe2(err_p, O_CLOEXEC) != 0) {
        ::close(out_p[0]);
        ::close(out_p[1]);
        throw std::runtime_error(str_cat("cannot create a pipe: ", std::strerror(errno)));
      }
      Worker& w = workers[static_cast<size_t>(r)];
      w.rank = r;
      w.out = Stream{out_p[0], 1, str_cat("[rank ", r, "] "), {}};
      w.err = Stream{err_p[0], 2, str_cat("[rank ", r, "] "), {}};
      try {
        w.pid = spawn_worker(argv, worker_env(r, nproc, port), out_p[1], err_p[1]);
      } catch (...) {
        ::close(out_p[1]);
        ::close(err_p[1]);
        throw;
      }
      ::close(out_p[1]);
      ::close(err_p[1]);
      w.running = true;
    }
  } catch (const std::exception& e) {
    signal_all(SIGKILL);
    for (auto& w : workers) {
      if (w.running) ::waitpid(w.pid, nullptr, 0);
      if (w.out.fd >= 0) ::close(w.out.fd);
      if (w.err.fd >= 0) ::close(w.err.fd);
    }
    throw;
  }

  std::optional<int> failed_rank;  // first worker that failed
  int failed_status = 0;
  int stop_signal = 0;                       // signal that asked the launcher to stop
  std::optional<Clock::time_point> kill_at;  // SIGKILL deadline once stopping
  std::optional<Clock::time_point> drain_until;

  auto begin_stop = [&]() {
    if (kill_at) return;
    signal_all(SIGTERM);
    kill_at = Clock::now() + kGracePeriod;
  };

  for (;;) {
    // Reap finished workers.
    bool any_running = false;
    for (auto& w : workers) {
      if (!w.running) continue;
      int status = 0;
      const pid_t p = ::waitpid(w.pid, &status, WNOHANG);
      if (p == w.pid) {
        reap(w, status);
        const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!ok && !failed_rank && !stop_signal) {
          failed_rank = w.rank;
          failed_status = status;
          begin_stop();
        }
      } else if (p < 0 && errno == ECHILD) {
        w.running = false;
      } else {
        any_running = true;
      }
    }
    if (g_signal && !stop_signal) {
      stop_signal = g_signal;
      begin_stop();
    }
    if (kill_at && Clock::now() >= *kill_at) {
      signal_all(SIGKILL);
      kill_at = Clock::time_point::max();
    }

    std::vector<pollfd> fds;
    std::vector<Stream*> streams;
    for (auto& w : workers)
      for (Stream* s : {&w.out, &w.err})
        if (s->fd >= 0) {
          fds.push_back({s->fd, POLLIN, 0});
          streams.push_back(s);
        }
    if (!any_running) {
      // Output still open after every worker ended belongs to their own children; give it a
      // moment, then stop listening.
      if (streams.empty()) break;
      if (!drain_until) drain_until = Clock::now() + std::chrono::seconds(2);
      if (Clock::now() >= *drain_until) {
        for (Stream* s : streams) {
          ::close(s->fd);
          s->fd = -1;
          s->forward(true);
        }
        break;
      }
    }
    fds.push_back({signals.read_fd(), POLLIN, 0});
    const int n = ::poll(fds.data(), fds.size(), 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (size_t i = 0; i < streams.size(); ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) streams[i]->read_some();
    if (fds.back().revents & POLLIN) {
      char buf[64];
      while (::read(signals.read_fd(), buf, sizeof(buf)) > 0) {
      }
    }
  }

  if (stop_signal) {
    write_all(2, str_cat("vorlen: stopped all workers on signal ", stop_signal, " (", ::strsignal(stop_signal), ")\n"));
    return 128 + stop_signal;
  }
  if (failed_rank) {
    write_all(2, str_cat("vorlen: rank ", *failed_rank, " ", describe_status(failed_status), "\n"));
    const int code = exit_code_of(failed_status);
    return code == 0 ? 1 : code;
  }
  return 0;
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

int join(const std::string& subcommand, const Args& args, const std::function<int(const Args&)>& worker) {
  // Under our own launcher the output goes through a pipe: keep it line by line, so lines
  // show when they are written and none are lost when a worker is killed.
  // A worker does not outlive its launcher, however the launcher ends. (The variable names
  // the launcher's pid, so a copy inherited further down is ignored.)
  if (const char* launcher = env("VORLEN_LAUNCHED"); launcher && std::to_string(::getppid()) == launcher) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  }
  JobEnv job;
  auto where = [&]() { return job.world_size > 1 ? str_cat(" (rank ", job.rank, ")") : std::string(); };
  try {
    job = job_from_env();
    const auto options = distributed_options(job);
    core::configure_threads(job.local_world_size);
    ps::init_distributed(options);
    int rc = 0;
    try {
      rc = worker(args);
    } catch (...) {
      std::cout.flush();
      ps::destroy_distributed();
      throw;
    }
    std::cout.flush();
    ps::destroy_distributed();
    return rc;
  } catch (const UsageError& e) {
    std::cerr << "vorlen " << subcommand << where() << ": " << e.what() << " (see 'vorlen " << subcommand
              << " --help')\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "vorlen " << subcommand << where() << ": error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int run_distributed(const std::string& subcommand, const Args& args, const std::function<int(const Args&)>& worker) {
  NprocFlag nproc = find_nproc(args);
  if (nproc.present) return launch(subcommand, nproc.rest, nproc.value);
  return join(subcommand, args, worker);
}

}  // namespace vorlen::tools
