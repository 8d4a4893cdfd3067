// The tensor-parallel core: sharded layers, communication mappings, the vocabulary-parallel
// cross entropy and small utilities.
#pragma once

#include "vorlen/core/tensor_parallel/config.h"
#include "vorlen/core/tensor_parallel/cross_entropy.h"
#include "vorlen/core/tensor_parallel/layers.h"
#include "vorlen/core/tensor_parallel/mappings.h"
#include "vorlen/core/tensor_parallel/utils.h"
