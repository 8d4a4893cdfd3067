// Running a subcommand on every rank of a job: the local launcher behind --nproc and the
// worker side that joins a job the environment describes.
#pragma once

#include <functional>
#include <string>

#include "tools/commands.h"
#include "tools/options.h"

namespace vorlen::tools {

/// The most processes a job may have (--nproc, and so --tp and --pp).
inline constexpr int kMaxProcesses = 4096;

/// The launcher's own options.
struct LaunchOptions {
  /// Local worker processes to start; 0: join the job the environment describes.
  int nproc = 0;
  /// Intra-op threads per process; 0: OMP_NUM_THREADS, else the cores / local processes.
  int threads = 0;
};
const OptionTable<LaunchOptions>& launch_options();

/// A subcommand that runs on every rank.
struct DistributedCommand {
  /// The words that start it ("train", "bench train").
  std::string name;
  /// Its arguments as a launched worker gets them: without --nproc.
  Args worker_args;
  int nproc = 0;
  /// Usage checks for a job of `world_size` processes: run by the launcher before any worker
  /// starts, and by each rank before the rendezvous. Throws UsageError (or ValueError).
  std::function<void(int world_size)> check;
  /// The work of one rank, with the world process group initialised; returns the exit status.
  std::function<int()> run;
  /// --threads (0: the default share of the cores; see core::choose_threads).
  int threads = 0;
};

/// With nproc > 0: checks, then starts nproc local workers (this binary re-executed with the
/// command's words and worker_args) on a free port of 127.0.0.1, forwards their output line
/// by line with a "[rank R] " prefix, ends all of them when one fails and returns non-zero
/// naming the rank; Ctrl-C or SIGTERM stops every worker. Otherwise: joins the job the
/// environment describes (RANK, WORLD_SIZE, LOCAL_RANK, MASTER_ADDR, MASTER_PORT; or Slurm's
/// SLURM_PROCID/SLURM_NTASKS/SLURM_LOCALID; or Open MPI's OMPI_COMM_WORLD_RANK/SIZE/
/// LOCAL_RANK; a single process when none is set), checks, initialises the world process
/// group, gives the process its threads (saying how many, from the first process on each
/// machine), runs, and returns run()'s status
/// (1 or 2 with a message naming the rank when it throws).
int run_distributed(const DistributedCommand& command);

}  // namespace vorlen::tools
