#include <iostream>
#include <stdexcept>

#include "tools/commands.h"

namespace vorlen::tools {
namespace {

const char* kUsage =
    "usage: vorlen <command> [options]\n"
    "commands:\n"
    "  bench gemm        fp32 GEMM throughput of this machine (the limit other figures use)\n"
    "  --version         print the version\n";

}  // namespace

int dispatch(const Args& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::cout << kUsage;
    return args.empty() ? 2 : 0;
  }
  const std::string& cmd = args[0];
  const Args rest(args.begin() + 1, args.end());
  try {
    if (cmd == "--version" || cmd == "version") {
      std::cout << "vorlen " << VORLEN_VERSION << "\n";
      return 0;
    }
    if (cmd == "bench") return cmd_bench(rest);
  } catch (const std::exception& e) {
    std::cerr << "vorlen " << cmd << ": error: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "vorlen: unknown command '" << cmd << "'\n" << kUsage;
  return 2;
}

}  // namespace vorlen::tools
