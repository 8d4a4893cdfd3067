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
#include <string>
#include <vector>

#include "vorlen/core/group.h"

namespace vorlen::core::parallel_state {

struct DistributedOptions {
  int rank = 0;
  int world_size = 1;
  std::string master_addr = "127.0.0.1";
  int master_port = 29500;
  /// Bound on every collective and on the rendezvous: a dead or absent peer surfaces as an
  /// error after at most this long.
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
};

/// Reads RANK, WORLD_SIZE, MASTER_ADDR, MASTER_PORT (and VORLEN_TIMEOUT_S, seconds).
/// Throws naming the variable that is missing or malformed.
DistributedOptions options_from_env();

/// Rendezvous over a c10d TCPStore (rank 0 hosts it) and create the world group.
void init_distributed(const DistributedOptions& options);
bool is_distributed_initialized();
/// Tears down all groups and the store. Safe to call when nothing is initialised.
void destroy_distributed();

int get_rank();
int get_world_size();
GroupPtr get_world_group();
void barrier();

/// Builds the tensor, pipeline and data groups; dp = world / (tp * pp). Throws when tp * pp
/// does not divide the world size. Replaces groups built earlier.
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
