// Internal: the c10d process group behind a Group. Only core sources include this.
#pragma once

#include <torch/csrc/distributed/c10d/ProcessGroupGloo.hpp>

#include <torch/version.h>

#include "vorlen/core/group.h"

namespace vorlen::core {

using C10dWork = c10d::Work;

struct Group::Backend {
  c10::intrusive_ptr<c10d::ProcessGroupGloo> pg;
};

}  // namespace vorlen::core
