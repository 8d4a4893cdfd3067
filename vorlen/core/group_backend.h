// Internal: the c10d process group behind a Group. Only core sources include this.
#pragma once

#include <torch/csrc/distributed/c10d/ProcessGroupGloo.hpp>

#include "vorlen/core/group.h"

namespace vorlen::core {

using C10dWork = c10d::Work;

class ShmAllReduce;

struct Group::Backend {
  c10::intrusive_ptr<c10d::ProcessGroupGloo> pg;
  std::shared_ptr<ShmAllReduce> shm;  // set when every member runs on this host
};

}  // namespace vorlen::core
