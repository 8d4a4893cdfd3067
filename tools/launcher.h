// Running a subcommand on every rank of a job: the launcher behind --nproc (one machine, or
// this machine's part of a job on several with --nnodes) and the worker side that joins a
// job the environment describes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/exit_status.h"
#include "tools/options.h"
#include "vorlen/core/launcher.h"

namespace vorlen::tools {

/// The most processes a job may have (--nproc, and so --tp and --pp).
inline constexpr int kMaxProcesses = core::kMaxProcesses;

/// How a rank starts and joins its job: the launcher's options (--nproc and, for a job on
/// several machines, torchrun's --nnodes, --node-rank, --master-addr, --master-port) and the
/// network options every rank uses. A network option left at 0 or empty takes its
/// environment variable (VORLEN_RDZV_TIMEOUT_S, VORLEN_TIMEOUT_S, VORLEN_JOB_ID, VORLEN_IFACE),
/// else its default.
struct LaunchOptions {
  /// Local worker processes to start; 0: join the job the environment describes.
  int nproc = 0;
  /// Intra-op threads per process; 0: OMP_NUM_THREADS, else the cores / local processes.
  int threads = 0;
  int nnodes = 1;
  int node_rank = 0;
  std::string master_addr;  // several nodes: node 0's address, where rank 0 serves the rendezvous
  int master_port = 0;      // 0: a free loopback port (one node), 29500 (several)
  std::string iface;        // Gloo's (and, on node 0, the rendezvous') interface
  int rdzv_timeout_s = 0;   // 0: VORLEN_RDZV_TIMEOUT_S, else 300
  std::string job_id;
  int timeout_s = 0;  // collectives and transfers; 0: VORLEN_TIMEOUT_S, else 300
};
const OptionTable<LaunchOptions>& launch_options();
/// The options only the launcher reads; launched workers get their values in the environment.
const std::vector<std::string>& launcher_only_options();

/// A subcommand that runs on every rank.
struct DistributedCommand {
  /// The words that start it ("train", "bench train").
  std::string name;
  /// Its arguments as a launched worker gets them: without launcher_only_options().
  Args worker_args;
  LaunchOptions launch;
  /// Usage checks for a job of `world_size` processes: run by the launcher before any worker
  /// starts, and by each rank before the rendezvous. Throws UsageError (or ValueError).
  std::function<void(int world_size)> check;
  /// The work of one rank, with the world process group initialised; returns the exit status.
  std::function<int()> run;
};

/// With nproc > 0: checks, then starts nproc local workers (core::launch_workers: this binary
/// re-executed with the command's words and worker_args) on a free port of 127.0.0.1 with a fresh job secret in
/// their environment (VORLEN_JOB_SECRET, from /dev/urandom), forwards their output line
/// by line with a "[rank R] " prefix, ends all of them when one fails and returns non-zero
/// naming the root cause: the first rank that failed on its own (not with kExitPeerFailure,
/// not stopped by the launcher), else the first that failed; Ctrl-C or SIGTERM stops every worker. With nnodes > 1
/// the workers are global ranks node_rank * nproc ... + nproc - 1 of a job whose rank 0 (on
/// node 0) serves the rendezvous at master_addr:master_port; the secret must then come from
/// VORLEN_JOB_SECRET, the same on every node. Otherwise: joins the job the
/// environment describes (RANK, WORLD_SIZE, LOCAL_RANK, MASTER_ADDR, MASTER_PORT; or Slurm's
/// SLURM_PROCID/SLURM_NTASKS/SLURM_LOCALID; or Open MPI's OMPI_COMM_WORLD_RANK/SIZE/
/// LOCAL_RANK; a single process when none is set), checks, initialises the world process
/// group, gives the process its threads (saying how many, from the first process on each
/// machine), runs, and returns run()'s status
/// (1, 2 or kExitPeerFailure with one line naming the rank when it throws, see error_report.h;
/// VORLEN_FAULT_HOOK, test_hooks.h, makes a rank throw as its run starts).
int run_distributed(const DistributedCommand& command);

}  // namespace vorlen::tools
