/*
 * Builds the communication group for a set of ranks, in one of two shapes chosen at compile time.
 * Before LibTorch 2 the Gloo or NCCL object is itself the group and is returned directly. From 2
 * on, the result is a wrapper that holds Gloo for CPU tensors and, when NCCL is asked for, NCCL
 * for CUDA tensors as well. backend_for gives the kind that suits a device, which a caller can put
 * in the options.
 */
#include "vorlen/core/process_group.h"

#include <torch/version.h>
#include <torch/csrc/distributed/c10d/PrefixStore.hpp>
#include <torch/csrc/distributed/c10d/ProcessGroupGloo.hpp>
#ifdef USE_C10D_NCCL
#include <torch/csrc/distributed/c10d/ProcessGroupNCCL.hpp>
#endif

#include "vorlen/common/errors.h"

namespace vorlen::core {
namespace {

c10::intrusive_ptr<c10d::ProcessGroupGloo> gloo_group(const c10::intrusive_ptr<c10d::Store>& store, int rank, int size,
                                                      const ProcessGroupOptions& o) {
  auto options = c10d::ProcessGroupGloo::Options::create(o.timeout);
  options->devices.push_back(o.gloo_device);
  return c10::make_intrusive<c10d::ProcessGroupGloo>(store, rank, size, options);
}

#ifdef USE_C10D_NCCL
c10::intrusive_ptr<c10d::ProcessGroupNCCL> nccl_group(const c10::intrusive_ptr<c10d::Store>& store, int rank, int size,
                                                      const ProcessGroupOptions& o) {
  // These options are created without the timeout, so it is set afterwards; Gloo's take it at
  // creation.
  auto options = c10d::ProcessGroupNCCL::Options::create();
  options->timeout = o.timeout;
  return c10::make_intrusive<c10d::ProcessGroupNCCL>(store, rank, size, options);
}
#endif

}  // namespace

const char* backend_name(BackendKind kind) { return kind == BackendKind::kNccl ? "nccl" : "gloo"; }

BackendKind backend_for(const c10::Device& device) {
#ifdef USE_C10D_NCCL
  if (device.is_cuda()) return BackendKind::kNccl;
#endif
  (void)device;
  return BackendKind::kGloo;
}

c10::intrusive_ptr<c10d::ProcessGroup> make_process_group(const c10::intrusive_ptr<c10d::Store>& store, int rank,
                                                          int size, const ProcessGroupOptions& options) {
#ifndef USE_C10D_NCCL
  // Without this check a request for NCCL would fall through to the code below and get a Gloo
  // group.
  if (options.kind == BackendKind::kNccl)
    throw ValueError("the nccl back end needs a LibTorch built with NCCL (this one has only gloo)");
#endif
#if TORCH_VERSION_MAJOR < 2
    // The back ends are process groups.
#ifdef USE_C10D_NCCL
  if (options.kind == BackendKind::kNccl) return nccl_group(store, rank, size, options);
#endif
  return gloo_group(store, rank, size, options);
#else
  // A process group dispatching to a back end per device type. Gloo and NCCL meet under their
  // own prefixes of the store, as c10d's own groups do.
  using Type = c10d::ProcessGroup::BackendType;
  auto pg = c10::make_intrusive<c10d::ProcessGroup>(
      store, rank, size, c10::make_intrusive<c10d::ProcessGroup::Options>(backend_name(options.kind), options.timeout));
  // Made whatever the kind, so CPU tensors have a back end in an NCCL group too. The prefix keeps
  // the two sets of store keys apart: Gloo's key k is held as gloo/k.
  auto gloo = gloo_group(c10::make_intrusive<c10d::PrefixStore>("gloo", store), rank, size, options);
  pg->setBackend(c10::DeviceType::CPU, Type::GLOO, gloo);
  Type default_type = Type::GLOO;
#ifdef USE_C10D_NCCL
  if (options.kind == BackendKind::kNccl) {
    pg->setBackend(c10::DeviceType::CUDA, Type::NCCL,
                   nccl_group(c10::make_intrusive<c10d::PrefixStore>("nccl", store), rank, size, options));
    default_type = Type::NCCL;
  }
#endif
  // The default is a type registered above: NCCL when it was asked for, else Gloo.
  pg->setDefaultBackend(default_type);
  return pg;
#endif
}

}  // namespace vorlen::core
