// What vorlen generate and vorlen bench generate share: the model and parallel options that
// apply to generation (no sequence length or micro-batch: the prompts set both).
#pragma once

#include "tools/job.h"
#include "tools/options.h"

namespace vorlen::tools {

/// --tp, --pp, --layout, --partition, --no-split-dlayer, --attention-form, --dtype and --seed (the
/// sampling seed) into a ModelLayout.
const OptionTable<ModelLayout>& generate_layout_options();

}  // namespace vorlen::tools
