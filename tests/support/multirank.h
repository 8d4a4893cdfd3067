// Multi-rank tests: a test body runs on N real ranks, each a separate process (this test
// binary re-executed with a filter for the current test) talking Gloo over 127.0.0.1.
//
//   TEST(Mappings, ReduceSums) {
//     vorlen::testing::run_ranks(4, [] {
//       // runs on every rank, with the world group initialised; gtest assertions work
//     });
//   }
//
// The parent waits for all ranks with a bounded time, kills them all when one fails or
// the time runs out, and reports the failing rank's output. A test may call run_ranks
// several times; each call is a separate job.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace vorlen::testing {

struct RankOptions {
  int timeout_s = 240;  // whole job, parent side
  int collective_timeout_s = 60;
};

void run_ranks(int world_size, const std::function<void()>& body, RankOptions options = {});

/// Restarts the numbering of run_ranks calls; the test main calls it as every test starts
/// (also on each --gtest_repeat iteration).
void reset_rank_calls();

/// True inside a rank process started by run_ranks.
bool in_rank_process();

/// Sets up the tensor/pipeline groups in a rank (shortcut for the common case).
void init_model_parallel(int tp, int pp = 1);

/// A free TCP port on 127.0.0.1.
int free_port();

/// Runs a command line, returning its exit status (-1 when it could not start) and
/// collecting stdout+stderr; kills it after timeout_s seconds. The command is bound to this
/// process like a launched worker (core::bind_to_launcher), so a vorlen command dies with a
/// killed test run; "VORLEN_LAUNCHED=" in extra_env starts it unbound.
int run_command(const std::vector<std::string>& argv, std::string* output, int timeout_s = 600,
                const std::vector<std::string>& extra_env = {});

/// As run_command, with standard output and standard error collected apart.
int run_command_split(const std::vector<std::string>& argv, std::string* out, std::string* err, int timeout_s = 600,
                      const std::vector<std::string>& extra_env = {});

#ifdef VORLEN_CLI_PATH
/// The vorlen binary end-to-end tests run: VORLEN_BIN (CTest sets it), else the binary of the
/// build this test belongs to.
inline std::string vorlen_bin() {
  const char* bin = std::getenv("VORLEN_BIN");
  return bin && *bin ? bin : VORLEN_CLI_PATH;
}

/// The loss of `vorlen eval`'s result line, "loss L perplexity P tokens T" (never prefixed by a
/// rank, also under --nproc), checked for P = exp(L); a test failure and NaN without one.
double eval_loss(const std::string& out);

/// Runs the vorlen binary with `args`, as run_command does.
inline int run_vorlen(const std::vector<std::string>& args, std::string* output, int timeout_s = 300,
                      const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> argv = {vorlen_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, output, timeout_s, extra_env);
}

/// Runs the vorlen binary with `args`, as run_command_split does.
inline int run_vorlen_split(const std::vector<std::string>& args, std::string* out, std::string* err,
                            int timeout_s = 300, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> argv = {vorlen_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command_split(argv, out, err, timeout_s, extra_env);
}
#endif

}  // namespace vorlen::testing
