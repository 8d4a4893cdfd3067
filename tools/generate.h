// What vorlen generate and vorlen bench generate share: the model and parallel options that
// apply to generation (no sequence length or micro-batch: the prompts set both).
#pragma once

#include "tools/job.h"
#include "tools/options.h"

namespace vorlen::tools {

/// --tp, --pp, --layout, --partition, --no-split-dlayer, --device, --dtype and --seed (the
/// sampling seed) into a JobSpec.
const OptionTable<JobSpec>& generate_job_options();

}  // namespace vorlen::tools
