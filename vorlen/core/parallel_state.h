// Process groups of a job split into tensor, pipeline and data parallelism, and the queries
// every layer uses to find its place in them.
//
// Rank layout (axes pipe, data, model; model fastest):
//   rank = (pipe * dp + data) * tp + model
// so tensor-parallel groups are runs of tp consecutive ranks.
//
// Before initialize_model_parallel (or after destroy_model_parallel) every query answers for a
// single process: sizes 1, ranks 0, groups of one member.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vorlen/core/group.h"
#include "vorlen/core/rank_env.h"

namespace vorlen::core::parallel_state {

/// How a rank joins its job. The command fills it from flags and the launcher's environment
/// (options_from_env reads the usual variables).
struct DistributedOptions {
  int rank = 0;
  int world_size = 1;
  /// Rank 0's host: it serves the rendezvous store there, on this address only (loopback
  /// addresses keep a local job off the network).
  std::string master_addr = "127.0.0.1";
  int master_port = 29500;
  /// Bound on every collective and transfer, and on group creation: a dead peer surfaces at
  /// once, a stalled one after at most this long, as a CommError naming it.
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  /// Bound on joining: every rank must have joined within it, else each rank fails naming
  /// the missing ranks.
  std::chrono::milliseconds rendezvous_timeout = std::chrono::seconds(300);
  /// Names the job in every store key and in errors; a rank of another job that reaches this
  /// job's port is turned away at once. Empty: VORLEN_JOB_ID when set, else derived from
  /// master_addr, master_port and world_size. The job's secret, when it has one, comes from
  /// VORLEN_JOB_SECRET (set by the launcher; never logged).
  std::string job_id;
  /// Network interface for Gloo. Empty: GLOO_SOCKET_IFNAME when set, else the interface that
  /// routes to master_addr (loopback when every rank shares this host's network stack).
  std::string iface;
  /// The launcher serves the store at master_addr:master_port (torchrun's static mode): every
  /// rank joins it as a client, under a prefix of `agent_attempt`, instead of rank 0 serving one.
  bool agent_store = false;
  int agent_attempt = 0;
};

/// Values a caller already has (a command's flags), which win over their environment forms:
/// a given value is taken as it is and its variable is not read.
struct GivenOptions {
  std::optional<std::chrono::milliseconds> timeout;             // VORLEN_TIMEOUT_S
  std::optional<std::chrono::milliseconds> rendezvous_timeout;  // VORLEN_RDZV_TIMEOUT_S
  std::string job_id;                                           // VORLEN_JOB_ID; empty: not given
  std::string iface;                                            // VORLEN_IFACE; empty: not given
};

/// The job's place from the environment (rank_env.h: torchrun's, Slurm's or Open MPI's
/// variables; a single process when none is set), MASTER_ADDR, MASTER_PORT (required for
/// more than one process), and VORLEN_TIMEOUT_S, VORLEN_RDZV_TIMEOUT_S (seconds),
/// VORLEN_JOB_ID, VORLEN_IFACE when set and not given. Throws ValueError naming the variable
/// that is missing or malformed.
DistributedOptions options_from_env(const GivenOptions& given = {});

/// Rendezvous through the job's store (rank 0 serves it, or the launcher with agent_store) and
/// create the world group. Rank 0
/// logs one line naming the interface and address of every rank. Throws CommError when the
/// rendezvous fails (missing ranks, a port of another job), ValueError for bad options.
void init_distributed(const DistributedOptions& options);
bool is_distributed_initialized();
/// Tears down all groups and the store. Safe to call when nothing is initialised.
void destroy_distributed();

int get_rank();
int get_world_size();
/// The job id in use (see DistributedOptions::job_id); empty before init_distributed.
const std::string& get_job_id();
GroupPtr get_world_group();
void barrier();

/// Builds the tensor, pipeline and data groups; dp = world / (tp * pp). Throws when tp * pp
/// does not divide the world size. Replaces groups built earlier. Groups whose members share
/// a host all-reduce through shared memory; the budget of the shared-memory directory is
/// shared out before any group is built, tensor and data groups first. Rank 0 logs the
/// path each kind of group takes and why.
void initialize_model_parallel(int tensor_model_parallel_size, int pipeline_model_parallel_size);
bool model_parallel_is_initialized();
void destroy_model_parallel();

int get_tensor_model_parallel_world_size();
int get_tensor_model_parallel_rank();
GroupPtr get_tensor_model_parallel_group();
/// Global rank of the first member of this rank's tensor-parallel group.
int get_tensor_model_parallel_src_rank();

int get_pipeline_model_parallel_world_size();
int get_pipeline_model_parallel_rank();
GroupPtr get_pipeline_model_parallel_group();
bool is_pipeline_first_stage();
bool is_pipeline_last_stage();
/// Global ranks of the neighbouring stages (wrapping around).
int get_pipeline_model_parallel_next_rank();
int get_pipeline_model_parallel_prev_rank();

int get_data_parallel_world_size();
int get_data_parallel_rank();
GroupPtr get_data_parallel_group();

/// The embedding group of this rank when the pipeline has more than one stage and this rank is
/// on its first or last stage: those two ranks of its (data, model) pair, first stage first
/// (where a tied input embedding and its output-projection copy live). Null otherwise.
GroupPtr get_embedding_group();

/// Global rank for coordinates (pipe, data, model) under the current layout.
int global_rank_of(int pipe, int data, int model);

/// CUDA (device of this local rank) when LibTorch has it, otherwise CPU.
c10::Device current_device();

}  // namespace vorlen::core::parallel_state
