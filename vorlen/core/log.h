// One-line messages of the distributed runtime on standard error, prefixed "vorlen: " and
// written with a single write so that lines of concurrent ranks and threads never interleave.
#pragma once

#include <string>

namespace vorlen::core {

void log_line(const std::string& message);

/// What this process is doing ("step 12"), named by communication errors so a failure says
/// where in the run it struck; empty (the default) names nothing. Safe from any thread.
void set_activity(const std::string& what);
std::string activity();

/// True when VORLEN_DEBUG=1: errors keep their C++ backtraces and raw back-end texts.
bool debug_enabled();

}  // namespace vorlen::core
