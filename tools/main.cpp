// The vorlen command: one binary, one subcommand per capability.
#include <iostream>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "vorlen/core/memory.h"

int main(int argc, char** argv) {
  vorlen::core::retain_freed_memory();
  std::vector<std::string> args(argv + 1, argv + argc);
  return vorlen::tools::dispatch(args);
}
