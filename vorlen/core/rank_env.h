// Where a process sits in its job, as the launcher that started it says: the one reader of the
// rank environment. Families, in order of precedence (the first whose rank or size variable is
// set describes the job):
//
//   RANK / WORLD_SIZE / LOCAL_RANK / LOCAL_WORLD_SIZE       torchrun, vorlen's --nproc
//   SLURM_PROCID / SLURM_NTASKS / SLURM_LOCALID / SLURM_NTASKS_PER_NODE      srun
//   OMPI_COMM_WORLD_RANK / _SIZE / _LOCAL_RANK / _LOCAL_SIZE                mpirun
//
// and with none of them set, a single process. An empty variable counts as unset.
//
// torchrun also says how its workers meet: TORCHELASTIC_USE_AGENT_STORE=True (its default,
// static mode) means torchrun itself serves a store at MASTER_ADDR:MASTER_PORT for the
// workers to join as clients, under attempt TORCHELASTIC_RESTART_COUNT of run
// TORCHELASTIC_RUN_ID.
#pragma once

#include <functional>
#include <string>

namespace vorlen::core {

/// Looks a variable up: its value, or null when it is not set.
using EnvLookup = std::function<const char*(const char*)>;
/// std::getenv.
const char* process_env(const char* name);

struct RankEnvironment {
  int rank = 0;
  int world_size = 1;
  /// Index among the processes on this machine; the rank when the family gives none.
  int local_rank = 0;
  /// Processes on this machine: the family's local size, else the first of LOCAL_WORLD_SIZE,
  /// SLURM_NTASKS_PER_NODE, OMPI_COMM_WORLD_LOCAL_SIZE that is a positive integer, else
  /// world_size.
  int local_world_size = 1;
  /// "RANK/WORLD_SIZE", "SLURM_PROCID/SLURM_NTASKS", ...; empty for a single process.
  std::string source;
  /// torchrun serves the store at MASTER_PORT: join it rather than serve one.
  bool agent_store = false;
  /// torchrun's attempt (TORCHELASTIC_RESTART_COUNT, 0 when unset) and run id.
  int restart_count = 0;
  std::string elastic_run_id;
};

/// The job the environment describes. Throws ValueError naming the variable when a family has
/// its rank without its size (or the reverse), a value is not a non-negative integer, the
/// size is 0 or the rank lies outside the world.
RankEnvironment rank_environment(const EnvLookup& env = process_env);

/// Processes of a job of `world_size` on this machine, for sharing it out (threads, memory):
/// the environment's local size when it gives one (at most world_size), else world_size.
int local_processes(int world_size, const EnvLookup& env = process_env);

}  // namespace vorlen::core
