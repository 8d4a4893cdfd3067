/*
 * Runs a test body on several real processes and runs command lines with their output captured in
 * temporary files. run_ranks has two sides: the parent re-executes the test binary once per rank,
 * and each child enters the same test again, counts run_ranks calls as the parent did and runs the
 * body only at the call it was started for. Both sides must therefore reach those calls in the
 * same order, with call_index back at zero when a test starts. Rank jobs and plain commands share
 * spawn and wait_all, which report failure as status numbers, not exceptions.
 */
#include "tests/support/multirank.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "vorlen/core/parallel_state.h"
#include "vorlen/core/process.h"
#include "vorlen/core/threads.h"

namespace vorlen::testing {
namespace {

namespace core = vorlen::core;
namespace ps = vorlen::core::parallel_state;

// run_ranks calls are numbered within a test; a rank process runs only the call it was
// started for and skips the others.
int call_index = 0;

// A variable set to the empty string counts as unset, so "VORLEN_TEST_RANK=" does not make a rank
// process.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// Gives "Suite.Name", the form --gtest_filter takes. GoogleTest has no current test outside a
// running one, so run_ranks may only be called from inside a test.
std::string test_full_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Starts argv[0] with this process's environment plus `extra_env`, stdout and stderr into
// `out_path`, in a process group of its own (so a timeout kills everything it started).
// The child is bound to this process (core::bind_to_launcher in the test main and in the
// vorlen command): it does not outlive a killed test run.
pid_t spawn(const std::vector<std::string>& argv, std::vector<std::string> extra_env, const std::string& out_path,
            const std::string& err_path = "") {
  const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // Without err_path both streams share one open file and so one offset: their output interleaves
  // in the order written instead of overwriting each other.
  const int err_fd = err_path.empty() ? fd : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err_fd < 0) {
    ::close(fd);
    return -1;
  }
  // A caller's own setting of the variable (empty: unbound) wins.
  bool caller_sets = false;
  // The "=" belongs to the prefix, so a longer variable name that merely starts the same way does
  // not count as the caller's setting.
  for (const auto& e : extra_env)
    caller_sets = caller_sets || e.rfind(std::string(core::kLauncherPidVariable) + "=", 0) == 0;
  if (!caller_sets) extra_env.insert(extra_env.begin(), core::launcher_pid_entry());
  core::SpawnOptions o;
  o.path = argv[0];
  o.argv = argv;
  o.env = core::environment_with(extra_env);
  o.stdout_fd = fd;
  o.stderr_fd = err_fd;
  o.new_process_group = true;
  pid_t pid = -1;
  // A failed start becomes -1 here so that control still reaches the closes below and callers have
  // one failure value to test.
  try {
    pid = core::spawn_process(o);
  } catch (const std::exception&) {
    pid = -1;
  }
  ::close(fd);
  // With a shared descriptor a second close could hit a number that another thread has since been
  // given.
  if (err_fd != fd) ::close(err_fd);
  return pid;
}

// Waits for all pids; returns exit statuses (128+signal for signals, -2 for killed on
// timeout). Once one fails, the others get a grace period and are then killed.
std::vector<int> wait_all(const std::vector<pid_t>& pids, int timeout_s) {
  using clock = std::chrono::steady_clock;
  // -3 marks a process not yet reaped; the loops below rely on no decoded exit status having that
  // value.
  std::vector<int> status(pids.size(), -3);
  size_t left = pids.size();
  auto deadline = clock::now() + std::chrono::seconds(timeout_s);
  bool failed = false;
  while (left > 0) {
    bool progressed = false;
    for (size_t i = 0; i < pids.size(); ++i) {
      if (status[i] != -3) continue;
      int st = 0;
      // Polling without blocking lets a failure of a later pid be noticed while an earlier one is
      // still running.
      pid_t r = waitpid(pids[i], &st, WNOHANG);
      if (r == pids[i]) {
        status[i] = core::exit_code_of(st);
        if (status[i] != 0 && !failed) {
          // Only the first failure moves the deadline, and only forward: with 240 s allowed, a
          // failure at 10 s ends the wait at 100 s, one at 200 s leaves it at 240 s.
          failed = true;
          // Survivors should see the dead peer within their collective timeout.
          deadline = std::min(deadline, clock::now() + std::chrono::seconds(90));
        }
        --left;
        progressed = true;
      }
    }
    if (left == 0) break;
    if (clock::now() > deadline) {
      for (size_t i = 0; i < pids.size(); ++i)
        if (status[i] == -3) {
          // The negative pid addresses the whole process group that spawn asked for. The blocking
          // waitpid then reaps the direct child, so no zombie stays behind.
          kill(-pids[i], SIGKILL);
          waitpid(pids[i], nullptr, 0);
          status[i] = -2;
        }
      break;
    }
    // Sleeps only after a round that reaped nothing, so processes that finish together are
    // collected without delay.
    if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

}  // namespace

// The parent may have run other tests before this one, while a rank process runs just the filtered
// test. Restarting at zero makes both number the calls alike.
void reset_rank_calls() { call_index = 0; }

bool in_rank_process() { return env("VORLEN_TEST_RANK") != nullptr; }

int free_port() { return core::free_loopback_port(); }

void run_ranks(int world_size, const std::function<void()>& body, RankOptions options) {
  const std::string name = test_full_name();
  // Counted before the two sides part, since a rank process must also count the calls it skips.
  const int index = call_index++;

  if (in_rank_process()) {
    // A rank started for call 1 returns from call 0 at once, but the test's code between the two
    // calls still runs in it.
    if (std::atoi(env("VORLEN_TEST_CALL")) != index) return;
    auto o = ps::options_from_env();
    vorlen::core::configure_threads(o.world_size);
    ps::init_distributed(o);
    body();
    // A fatal assertion in the body returns from the body only, so the group is still torn down.
    ps::destroy_distributed();
    return;
  }

  const int port = free_port();
  char tmpl[] = "/tmp/vorlen-ranks-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::vector<pid_t> pids;
  for (int r = 0; r < world_size; ++r) {
    // /proc/self/exe names the running binary whatever the working directory is. The
    // disabled-tests flag matters when the parent was asked to run a DISABLED_ test: without it a
    // rank would run nothing, exit with 0 and look like a pass.
    std::vector<std::string> argv{"/proc/self/exe", "--gtest_filter=" + name, "--gtest_also_run_disabled_tests"};
    std::vector<std::string> extra{"VORLEN_TEST_RANK=" + std::to_string(r),
                                   "VORLEN_TEST_CALL=" + std::to_string(index),
                                   "RANK=" + std::to_string(r),
                                   "WORLD_SIZE=" + std::to_string(world_size),
                                   "LOCAL_RANK=" + std::to_string(r),
                                   "MASTER_ADDR=127.0.0.1",
                                   "MASTER_PORT=" + std::to_string(port),
                                   "VORLEN_TIMEOUT_S=" + std::to_string(options.collective_timeout_s)};
    pid_t pid = spawn(argv, extra, dir + "/rank" + std::to_string(r) + ".log");
    ASSERT_GT(pid, 0) << "could not start rank " << r;
    pids.push_back(pid);
  }
  auto status = wait_all(pids, options.timeout_s);
  for (int r = 0; r < world_size; ++r) {
    const std::string log = dir + "/rank" + std::to_string(r) + ".log";
    if (status[r] != 0) {
      ADD_FAILURE() << "rank " << r << " of " << world_size << " in " << name
                    << (status[r] == -2 ? " timed out" : " failed with status " + std::to_string(status[r]))
                    << "; its output:\n"
                    << read_file(log);
    }
    // Logs go whether or not the rank failed, because rmdir removes only an empty directory.
    std::remove(log.c_str());
  }
  rmdir(dir.c_str());
}

void init_model_parallel(int tp, int pp) { ps::initialize_model_parallel(tp, pp); }

int run_command(const std::vector<std::string>& argv, std::string* output, int timeout_s,
                const std::vector<std::string>& extra_env) {
  char tmpl[] = "/tmp/vorlen-cmd-XXXXXX";
  // mkstemp fills in the name and creates the file; spawn opens it again by path, so this
  // descriptor is not needed.
  int fd = mkstemp(tmpl);
  close(fd);
  pid_t pid = spawn(argv, extra_env, tmpl);
  if (pid <= 0) return -1;
  auto status = wait_all({pid}, timeout_s);
  // Read after a timeout too (status -2), so the caller gets what was printed before the kill.
  if (output) *output = read_file(tmpl);
  std::remove(tmpl);
  return status[0];
}

int run_command_split(const std::vector<std::string>& argv, std::string* out, std::string* err, int timeout_s,
                      const std::vector<std::string>& extra_env) {
  char out_tmpl[] = "/tmp/vorlen-out-XXXXXX";
  char err_tmpl[] = "/tmp/vorlen-err-XXXXXX";
  ::close(mkstemp(out_tmpl));
  ::close(mkstemp(err_tmpl));
  pid_t pid = spawn(argv, extra_env, out_tmpl, err_tmpl);
  // A command that could not start keeps -1 and still falls through to the reads and removals
  // below.
  int status = -1;
  if (pid > 0) status = wait_all({pid}, timeout_s)[0];
  if (out) *out = read_file(out_tmpl);
  if (err) *err = read_file(err_tmpl);
  std::remove(out_tmpl);
  std::remove(err_tmpl);
  return status;
}

double eval_loss(const std::string& out) {
  // The match must begin at a line start and end with a newline, so a line with a rank prefix or a
  // cut-off last line is not taken. The first match wins.
  static const std::regex re(R"((^|\n)loss (\S+) perplexity (\S+) tokens ([0-9]+)\n)");
  std::smatch m;
  if (!std::regex_search(out, m, re)) {
    ADD_FAILURE() << "no 'loss L perplexity P tokens T' line in:\n" << out;
    return NAN;
  }
  const double loss = std::stod(m[2]);
  // The tolerance is relative to the perplexity: for a loss of 2 it is about 7.4e-8 around 7.389.
  // A mismatch fails the test but the loss is still returned.
  EXPECT_NEAR(std::stod(m[3]), std::exp(loss), 1e-8 * std::exp(loss)) << m[0];
  return loss;
}

}  // namespace vorlen::testing
