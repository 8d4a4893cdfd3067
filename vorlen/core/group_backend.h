// Internal: what a Group runs on: a c10d process group (process_group.h) and, where its members
// share a host, shared memory. Only core sources include this.
#pragma once

#include <torch/csrc/distributed/c10d/ProcessGroup.hpp>

#include <string>

#include "vorlen/core/group.h"

namespace vorlen::core {

using C10dWork = c10d::Work;

class ShmAllReduce;
class ShmP2P;
class PeerMonitor;

struct Group::Backend {
  c10::intrusive_ptr<c10d::ProcessGroup> pg;  // Gloo, or NCCL where the build and the device have it
  std::shared_ptr<ShmAllReduce> shm;          // set when every member runs on this host
  std::shared_ptr<ShmP2P> p2p;                // pipeline groups on one host: sends to neighbours
  std::string name = "world";                 // "tensor", "pipeline", "data", "world": named in errors
  std::shared_ptr<const PeerMonitor> peers;   // turns back-end failures into CommError
};

/// Rethrows the exception in flight as a CommError naming the group, the operation and the
/// peers (or unchanged, when it is not a communication failure). `peer`: the global rank of
/// a point-to-point partner, or -1.
[[noreturn]] void raise_comm_error(const Group::Backend& backend, const std::vector<int>& members, int self,
                                   const std::string& operation, int peer, std::chrono::milliseconds timeout);

}  // namespace vorlen::core
