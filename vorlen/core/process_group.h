// Internal: the c10d process group under a Group. Groups hold it through c10d's ProcessGroup
// interface, so the collectives and transfers of group.cpp run on whichever back end made it:
// Gloo over TCP in every build, NCCL where LibTorch was built with it (USE_C10D_NCCL) and the
// job's tensors live on CUDA devices. The shared-memory paths (shm_allreduce.h, shm_p2p.h) sit
// beside it and are chosen per group as before.
//
// LibTorch 1.13's back ends are ProcessGroups themselves. From 2.0 on they are c10d::Backends,
// which a c10d::ProcessGroup holds per device type and dispatches to by the tensors' device;
// there the NCCL group also carries a Gloo back end for the CPU tensors the library passes
// (flags, lengths, strings).
#pragma once

#include <torch/csrc/distributed/c10d/ProcessGroup.hpp>
#include <torch/csrc/distributed/c10d/Store.hpp>

#include <chrono>
#include <memory>

namespace gloo::transport {
class Device;
}

namespace vorlen::core {

enum class BackendKind { kGloo, kNccl };

/// "gloo" or "nccl".
const char* backend_name(BackendKind kind);

/// NCCL for tensors on a CUDA device in a build with NCCL, else Gloo.
BackendKind backend_for(const c10::Device& device);

struct ProcessGroupOptions {
  BackendKind kind = BackendKind::kGloo;
  std::chrono::milliseconds timeout{300000};
  std::shared_ptr<::gloo::transport::Device> gloo_device;  // the address Gloo listens on
};

/// The process group of `size` members that meet through `store`; this process is `rank`.
/// Throws what the back end throws when a member does not come (see raise_comm_error), or
/// ValueError for NCCL in a build without it.
c10::intrusive_ptr<c10d::ProcessGroup> make_process_group(const c10::intrusive_ptr<c10d::Store>& store, int rank,
                                                          int size, const ProcessGroupOptions& options);

}  // namespace vorlen::core
