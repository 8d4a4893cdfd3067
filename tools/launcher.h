// Running a subcommand on every rank of a job.
#pragma once

#include <functional>
#include <string>

#include "tools/commands.h"

namespace vorlen::tools {

/// With `--nproc N` in args: starts N local workers (this binary re-executed with the same
/// subcommand and arguments, --nproc removed) on a free port of 127.0.0.1, forwards their
/// output line by line with a "[rank R] " prefix, ends all of them when one fails and returns
/// non-zero naming the rank; Ctrl-C stops every worker. Without it: joins the job the
/// environment describes (RANK, WORLD_SIZE, LOCAL_RANK, MASTER_ADDR, MASTER_PORT; or Slurm's
/// SLURM_PROCID/SLURM_NTASKS/SLURM_LOCALID; or Open MPI's OMPI_COMM_WORLD_RANK/SIZE/
/// LOCAL_RANK; a single process when none is set), initialises the world process group,
/// gives the process its share of the cores, and returns worker(args).
int run_distributed(const std::string& subcommand, const Args& args, const std::function<int(const Args&)>& worker);

}  // namespace vorlen::tools
