// Intra-op thread counts for ranks that share a machine.
#pragma once

namespace vorlen::core {

/// Cores this process may use: the CPU affinity set, capped at LibTorch's own default
/// (physical cores), read once before any change.
int available_cores();

/// Gives this process its share of the machine when local_ranks processes share it:
/// max(1, available_cores() / local_ranks) intra-op threads (BLAS included).
/// Returns the count set.
int configure_threads(int local_ranks);

}  // namespace vorlen::core
