// The launcher: planning, spawning and supervision (launcher.h).
#include "vorlen/core/launcher.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/core/hmac.h"
#include "vorlen/core/host.h"
#include "vorlen/core/process.h"
#include "vorlen/core/rendezvous.h"

namespace vorlen::core {

namespace {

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
// Spawning.

// One output stream of one worker, forwarded with a rank prefix a line at a time.
struct Stream {
  int fd = -1;  // read end; -1 at EOF
  int out_fd = 1;
  std::string prefix;
  std::string pending;
  char result_mark = 0;  // a line starting with it goes on without the mark and the prefix

  void forward(bool at_eof) {
    size_t start = 0;
    std::string text;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (result_mark && pending[start] == result_mark)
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
  bool stopped_by_us = false;  // the launcher ended it after another's failure
  int status = 0;
  Stream out, err;
};

// Environment of local worker `local`: ours with the job variables replaced, then `extra`.
std::vector<std::string> worker_env(const JobPlan& plan, int local, const std::vector<std::string>& extra) {
  std::vector<std::string> vars = {
      str_cat("RANK=", plan.first_rank + local),
      str_cat("WORLD_SIZE=", plan.world_size),
      str_cat("LOCAL_RANK=", local),
      str_cat("LOCAL_WORLD_SIZE=", plan.local_size),
      "MASTER_ADDR=" + plan.master_addr,
      str_cat("MASTER_PORT=", plan.master_port),
      "VORLEN_JOB_SECRET=" + plan.secret,
      core::launcher_pid_entry(),
  };
  if (!plan.job_id.empty()) vars.push_back("VORLEN_JOB_ID=" + plan.job_id);
  vars.insert(vars.end(), extra.begin(), extra.end());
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

// Reads a wake-up descriptor empty (it is non-blocking).
void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof(buf)) > 0) {
  }
}

void kill_all(std::vector<Worker>& workers, int sig) {
  for (auto& w : workers)
    if (w.running) ::kill(w.pid, sig);
}

// Starts one worker per local rank with its stdout and stderr on pipes. On a failure, kills
// and reaps the workers already started and throws.
std::vector<Worker> spawn_workers(const WorkerProgram& program, const JobPlan& plan) {
  const int nproc = plan.local_size;
  core::SpawnOptions o;
  o.path = program.path;
  o.argv = program.argv;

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
      w.out = Stream{out.read_fd, 1, str_cat("[rank ", w.rank, "] "), {}, program.result_mark};
      w.err = Stream{err.read_fd, 2, str_cat("[rank ", w.rank, "] "), {}, 0};
      o.env = worker_env(plan, r, program.env);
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

class Supervisor {
 public:
  Supervisor(std::vector<Worker>& workers, const StopRequests& stops) : workers_(workers), stops_(stops) {}

  /// Runs until every worker has ended and its output is forwarded.
  LaunchOutcome run() {
    for (;;) {
      const bool any_running = reap();
      const int stop = stops_.signal ? stops_.signal() : 0;
      if (stop && !outcome_.stop_signal) {
        // The first request goes to every worker as its signal, and they get time to save a
        // checkpoint and end; a second one kills them at once.
        outcome_.stop_signal = stop;
        kill_all(workers_, outcome_.stop_signal);
        kill_at_ = Clock::now() + kStopGracePeriod;
      }
      if (stops_.count && stops_.count() > 1 && kill_at_ && *kill_at_ != Clock::time_point::max()) {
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
    name_root_cause();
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
        if (!ok && !outcome_.stop_signal) {
          const bool by_peer = WIFEXITED(status) && WEXITSTATUS(status) == kExitPeerFailure;
          if (failures_.empty()) {
            // The others notice a dead peer at once and say which of their groups and
            // operations it broke (and the rank that failed on its own may still be on its way
            // out): a moment for those lines, then everyone is stopped.
            term_at_ = Clock::now() + kReportTime;
          }
          failures_.push_back({w.rank, status, by_peer, w.stopped_by_us});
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
    for (auto& w : workers_)
      if (w.running) w.stopped_by_us = true;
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
    fds.push_back({stops_.wake_fd, POLLIN, 0});  // a negative descriptor is not polled
    const int n = ::poll(fds.data(), fds.size(), 100);
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) return true;
    for (size_t i = 0; i < streams.size(); ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) streams[i]->read_some();
    if (fds.back().revents & POLLIN) drain(stops_.wake_fd);
    return true;
  }

  std::vector<Worker>& workers_;
  const StopRequests& stops_;
  // One worker that ended unsuccessfully, in the order they were reaped.
  struct Failure {
    int rank = 0;
    int status = 0;
    bool by_peer = false;        // exit status kExitPeerFailure: it failed because another rank did
    bool stopped_by_us = false;  // still running when the launcher stopped everyone
  };

  // The root cause: the first worker that failed on its own (not by a peer, not stopped by
  // the launcher), else the first that failed at all; the others that failed by a peer after.
  void name_root_cause() {
    if (failures_.empty()) return;
    const Failure* root = &failures_.front();
    for (const auto& f : failures_)
      if (!f.by_peer && !f.stopped_by_us) {
        root = &f;
        break;
      }
    outcome_.failed_rank = root->rank;
    outcome_.failed_status = root->status;
    for (const auto& f : failures_)
      if (&f != root && f.by_peer) outcome_.peer_failures.push_back(f.rank);
  }

  LaunchOutcome outcome_;
  std::vector<Failure> failures_;
  std::optional<Clock::time_point> term_at_;  // SIGTERM to everyone after a failure
  std::optional<Clock::time_point> kill_at_;  // SIGKILL deadline once stopping
  std::optional<Clock::time_point> drain_until_;
};

}  // namespace

JobPlan plan_job(const LaunchSettings& o) {
  if (o.nproc < 1 || o.nproc > kMaxProcesses)
    throw ValueError(str_cat("`nproc` must lie in [1, ", kMaxProcesses, "], got ", o.nproc));
  if (o.nnodes < 1 || o.nnodes > kMaxProcesses)
    throw ValueError(str_cat("`nnodes` must lie in [1, ", kMaxProcesses, "], got ", o.nnodes));
  JobPlan p;
  p.local_size = o.nproc;
  p.job_id = !o.job_id.empty() ? o.job_id : env("VORLEN_JOB_ID") ? env("VORLEN_JOB_ID") : "";
  // Job ids go into store keys and messages: printable, no spaces (as every rank checks again).
  const bool id_ok =
      p.job_id.size() <= 200 && std::all_of(p.job_id.begin(), p.job_id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string("._:/@+-[]").find(c) != std::string::npos;
      });
  if (!id_ok)
    throw ValueError(str_cat("job id '", p.job_id, "' (", o.job_id.empty() ? "VORLEN_JOB_ID" : "`job_id`",
                             ") must be 1 to 200 letters, digits or ._:/@+-[] characters"));
  if (o.nnodes == 1) {
    if (o.node_rank != 0) throw ValueError(str_cat("`node_rank` ", o.node_rank, " needs `nnodes` N > ", o.node_rank));
    if (!o.master_addr.empty())
      throw ValueError("`master_addr` needs `nnodes` N > 1: a one-machine job's rendezvous listens on loopback only");
    p.world_size = o.nproc;
    p.master_addr = "127.0.0.1";
    p.master_port = o.master_port > 0 ? o.master_port : core::free_loopback_port();
    // This launch's own name, so a second local job on the same port is told it reached another job.
    if (p.job_id.empty()) p.job_id = str_cat("local-", ::getpid(), "@127.0.0.1:", p.master_port);
    p.secret = random_secret();
    return p;
  }
  if (o.node_rank >= o.nnodes)
    throw ValueError(
        str_cat("`node_rank` ", o.node_rank, " is outside the ", o.nnodes, " nodes (0 .. ", o.nnodes - 1, ")"));
  if (o.master_addr.empty())
    throw ValueError(str_cat("`nnodes` ", o.nnodes,
                             " needs `master_addr`: the address of node 0, which serves the "
                             "rendezvous"));
  const char* secret = env("VORLEN_JOB_SECRET");
  if (!secret)
    throw ValueError(
        str_cat("a job on ", o.nnodes,
                " machines needs VORLEN_JOB_SECRET in the environment, the same on every node "
                "(each node's launcher cannot make up the same secret on its own); for example, create one with "
                "'head -c 32 /dev/urandom | od -An -tx1 | tr -d \" \\n\"' and pass it to every node privately"));
  if (std::string(secret).size() < kMinSecret)
    throw ValueError(str_cat("VORLEN_JOB_SECRET is too short for a job on several machines: give at least ", kMinSecret,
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
      throw ValueError(str_cat("`master_addr` ", o.master_addr, ": ", e.what()));
    }
    if (!r.local)
      throw ValueError(str_cat("`master_addr` ", o.master_addr,
                               " is not an address of this machine, but node 0 "
                               "serves the rendezvous there (this machine reaches it through ",
                               r.iface, ")"));
    if (!o.iface.empty() && r.iface != o.iface && r.iface != "lo")
      throw ValueError(
          str_cat("`master_addr` ", o.master_addr, " is on interface ", r.iface, ", not on `iface` ", o.iface));
  }
  return p;
}

int LaunchOutcome::exit_code() const {
  if (stop_signal) return 128 + stop_signal;
  if (!failed_rank) return 0;
  const int code = core::exit_code_of(failed_status);
  return code == 0 ? 1 : code;
}

std::string LaunchOutcome::describe() const {
  if (stop_signal) return str_cat("stopped all workers on signal ", stop_signal, " (", ::strsignal(stop_signal), ")");
  if (!failed_rank) return "";
  const bool peer = WIFEXITED(failed_status) && WEXITSTATUS(failed_status) == kExitPeerFailure;
  std::string line = str_cat("rank ", *failed_rank, " failed first: ", core::describe_wait_status(failed_status),
                             peer ? " (a communication failure: see its line above)" : "");
  if (!peer_failures.empty())
    line += str_cat("; then ", peer_failures.size() == 1 ? "rank " : "ranks ", core::rank_list(peer_failures),
                    " also failed to communicate (exit status ", kExitPeerFailure, ")");
  return line;
}

LaunchOutcome launch_workers(const JobPlan& plan, const WorkerProgram& program, const StopRequests& stops) {
  if (program.argv.empty()) throw ValueError("a worker program needs its arguments (argv[0] at least)");
  std::vector<Worker> workers = spawn_workers(program, plan);
  return Supervisor(workers, stops).run();
}

}  // namespace vorlen::core
