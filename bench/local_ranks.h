// Starting a benchmark's ranks on this machine: the running binary re-executed once per rank
// with the job variables of a local job on 127.0.0.1.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "vorlen/core/process.h"

namespace vorlen::bench {

/// Starts `ranks` copies of this program (same arguments) with RANK, WORLD_SIZE, LOCAL_RANK,
/// MASTER_ADDR, MASTER_PORT and `worker_variable`=1 set, and waits for all of them; when one
/// fails the others are killed. Returns 0 when every rank succeeded, else 1.
inline int launch_local_ranks(int argc, char** argv, int ranks, const char* worker_variable) {
  std::vector<pid_t> pids;
  try {
    const int port = core::free_loopback_port();
    for (int r = 0; r < ranks; ++r) {
      core::SpawnOptions o;
      o.argv.assign(argv, argv + argc);
      o.env = core::environment_with({"RANK=" + std::to_string(r), "WORLD_SIZE=" + std::to_string(ranks),
                                      "LOCAL_RANK=" + std::to_string(r), "MASTER_ADDR=127.0.0.1",
                                      "MASTER_PORT=" + std::to_string(port), std::string(worker_variable) + "=1"});
      pids.push_back(core::spawn_process(o));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot start a worker: %s\n", e.what());
    for (pid_t p : pids) ::kill(p, SIGKILL);
    return 1;
  }
  int failed = 0;
  for (size_t left = pids.size(); left > 0; --left) {
    int status = 0;
    const pid_t pid = ::wait(&status);
    if (pid < 0) break;
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && !failed) {
      for (size_t r = 0; r < pids.size(); ++r)
        if (pids[r] == pid) std::fprintf(stderr, "rank %zu failed; stopping the others\n", r);
      failed = 1;
      for (pid_t p : pids)
        if (p != pid) ::kill(p, SIGKILL);
    }
  }
  return failed;
}

}  // namespace vorlen::bench
