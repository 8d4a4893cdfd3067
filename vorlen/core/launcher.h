// Starting the workers of a job on this machine and watching over them: the launcher behind the
// command's --nproc and the Python package's vorlen.train(config) with nproc. Three steps:
// planning (where this machine's workers sit in the job, its secret and rendezvous address),
// spawning (one process per local rank, its output on pipes) and supervision (forward the
// output with rank prefixes, reap, stop everyone shortly after the first failure or on a stop
// request, name the rank that failed first).
//
//   LaunchSettings s;
//   s.nproc = 4;
//   JobPlan plan = plan_job(s);                                        // ValueError naming a setting
//   WorkerProgram w;
//   w.argv = {"vorlen", "train", "--config", "run.toml"};             // "/proc/self/exe" runs
//   LaunchOutcome o = launch_workers(plan, w, stops);
//   if (o.exit_code() != 0) std::cerr << "vorlen: " << o.describe() << "\n";
//
// Each worker's environment names its place (RANK, WORLD_SIZE, LOCAL_RANK, LOCAL_WORLD_SIZE,
// MASTER_ADDR, MASTER_PORT), the job's secret (VORLEN_JOB_SECRET; never on a command line or in
// a log) and the launcher (core::launcher_pid_entry, so the worker dies with it: the worker's
// program calls core::bind_to_launcher first). The library installs no signal handler: a caller
// whose signals should stop the job hands them in through StopRequests. Output goes to this
// process's descriptors 1 and 2; a caller whose readers may go away ignores SIGPIPE.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlen::core {

/// The most processes a job may have.
inline constexpr int kMaxProcesses = 4096;

/// Exit status of a rank whose collective, transfer or rendezvous failed because a peer died,
/// stalled, was cut off or never came (CommError); the supervisor tells those apart from the
/// rank that failed first.
constexpr int kExitPeerFailure = 3;

/// Where this machine's workers sit in the job. Errors name the settings in backquotes
/// (`nproc`, `nnodes`, `node_rank`, `master_addr`, `master_port`, `job_id`).
struct LaunchSettings {
  /// Local worker processes.
  int nproc = 1;
  /// Machines in the job, each running nproc workers: global ranks node_rank * nproc ... + nproc - 1.
  int nnodes = 1;
  int node_rank = 0;
  /// Several nodes: node 0's address, where rank 0 serves the rendezvous.
  std::string master_addr;
  /// 0: a free loopback port (one node), 29500 (several).
  int master_port = 0;
  /// Empty: VORLEN_JOB_ID, else one of its own for one node.
  std::string job_id;
  /// The network interface the ranks use (given: on node 0 `master_addr` must be on it).
  std::string iface;
};

/// Where the launched workers of this node sit in the job.
struct JobPlan {
  int first_rank = 0;  // global rank of local worker 0
  int world_size = 1;
  int local_size = 1;
  std::string master_addr;
  int master_port = 0;
  std::string job_id;  // empty: the workers derive it (MASTER_ADDR:MASTER_PORT/WORLD_SIZE)
  std::string secret;  // goes to the workers' environment only
};

/// Checks the settings and decides where this node's workers sit: one node gets a free
/// loopback port and a fresh random secret; several need `master_addr` (on node 0 one of this
/// machine's addresses) and a VORLEN_JOB_SECRET of at least 16 characters, the same on every
/// node. Throws ValueError naming the settings.
JobPlan plan_job(const LaunchSettings& settings);

/// The program every worker runs.
struct WorkerProgram {
  /// "/proc/self/exe": this program again.
  std::string path = "/proc/self/exe";
  /// Its arguments, argv[0] (the name ps shows) first.
  std::vector<std::string> argv;
  /// "NAME=value" entries added to each worker's environment (after the job's own).
  std::vector<std::string> env;
  /// Nonzero: a line of a worker's standard output that starts with this byte is a result,
  /// forwarded without the byte and without the rank prefix.
  char result_mark = 0;
};

/// What the launcher learns of requests to stop the job while it watches: checked every
/// 100 ms and whenever `wake_fd` becomes readable (the launcher reads it empty). The first
/// request goes to every worker as that signal, and they get 30 minutes to save a checkpoint
/// and end; a second kills them at once.
struct StopRequests {
  int wake_fd = -1;
  /// The signal of the first stop request, 0 while there is none.
  std::function<int()> signal;
  /// Stop requests received so far.
  std::function<int()> count;
};

/// How a launch ended.
struct LaunchOutcome {
  int stop_signal = 0;             // a stop request ended it
  std::optional<int> failed_rank;  // the root cause: the first that failed on its own, else the first
  int failed_status = 0;           // its waitpid status
  std::vector<int> peer_failures;  // the other workers that ended with kExitPeerFailure

  /// 0 when every worker succeeded; 128 + the stop signal; else the first failed worker's exit
  /// code (the shell's convention: 128 + its signal when it was killed), 1 when that reads 0.
  int exit_code() const;
  /// One line for the person running it ("rank 2 failed first: exited with status 1; then
  /// rank 3 also failed to communicate (exit status 3)"); empty when every worker succeeded.
  std::string describe() const;
};

/// Starts plan.local_size workers running `program` and returns when all have ended and their
/// output is forwarded, each line prefixed "[rank R] ". When one fails, the others get two
/// seconds to report what it broke for them, then SIGTERM, then SIGKILL five seconds later.
/// Throws std::runtime_error when a worker cannot be started (those already started are
/// killed and reaped).
LaunchOutcome launch_workers(const JobPlan& plan, const WorkerProgram& program, const StopRequests& stops = {});

}  // namespace vorlen::core
