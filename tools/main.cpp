// The vorlen command: one binary, one subcommand per capability.
#include <iostream>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/error_report.h"
#include "vorlen/core/memory.h"
#include "vorlen/core/process.h"

int main(int argc, char** argv) {
  // A worker the launcher started must not outlive it: before anything else runs.
  vorlen::core::bind_to_launcher();
  vorlen::tools::report_uncaught_errors();
  vorlen::core::retain_freed_memory();
  std::vector<std::string> args(argv + 1, argv + argc);
  return vorlen::tools::dispatch(args);
}
