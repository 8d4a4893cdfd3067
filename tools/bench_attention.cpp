#include <iostream>

#include "tools/commands.h"

namespace vorlen::tools {

int cmd_bench_attention(const Args&) {
  std::cerr << "vorlen bench attention: not built yet\n";
  return 2;
}

}  // namespace vorlen::tools
