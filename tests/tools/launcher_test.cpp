// The vorlen launcher, through the hidden `vorlen selftest-ranks` command: local workers with
// --nproc, a failing rank, a stop signal, and jobs described by the environment.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/multirank.h"

// Passed to posix_spawn below so that the launcher inherits the test's own environment.
extern char** environ;

namespace {

using vorlen::testing::run_command;

using vorlen::testing::vorlen_bin;

int run(const std::vector<std::string>& args, std::string* out, const std::vector<std::string>& env = {}) {
  return vorlen::testing::run_vorlen(args, out, 120, env);
}

// Clears the job variables a test run might inherit, then sets `env`.
std::vector<std::string> job_env(std::vector<std::string> env) {
  std::vector<std::string> out;
  for (const char* name :
       {"RANK", "WORLD_SIZE", "LOCAL_RANK", "LOCAL_WORLD_SIZE", "MASTER_ADDR", "MASTER_PORT", "SLURM_PROCID",
        "SLURM_NTASKS", "SLURM_LOCALID", "SLURM_NTASKS_PER_NODE", "OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE",
        "OMPI_COMM_WORLD_LOCAL_RANK", "OMPI_COMM_WORLD_LOCAL_SIZE", "VORLEN_LAUNCHED"})
    out.push_back(std::string(name) + "=");
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

TEST(Launcher, LocalWorkersPrefixTheirOutput) {
  std::string out;
  ASSERT_EQ(run({"selftest-ranks", "--nproc", "4"}, &out, job_env({})), 0) << out;
  for (int r = 0; r < 4; ++r) {
    // Both the prefix and the worker's own text must name rank r, so output filed under the wrong
    // rank fails. The sum is 0 + 1 + 2 + 3 = 6 on every rank.
    const std::regex line("(^|\n)\\[rank " + std::to_string(r) + "\\] rank " + std::to_string(r) +
                          " of 4: sum of ranks 6 \\(pid \\d+\\)\n");
    EXPECT_TRUE(std::regex_search(out, line)) << "rank " << r << " line missing in:\n" << out;
  }
  // Every line of the job's output carries a prefix.
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) EXPECT_EQ(l.rfind("[rank ", 0), 0u) << l;
}

TEST(Launcher, FailingRankStopsTheJobAndIsNamed) {
  // Rank 0 also hosts the rendezvous store; rank 2 is an ordinary member.
  for (int fail : {0, 2}) {
    SCOPED_TRACE("failing rank " + std::to_string(fail));
    std::string out;
    const int rc = run({"selftest-ranks", "--nproc", "3", "--fail-rank", std::to_string(fail)}, &out, job_env({}));
    EXPECT_EQ(rc, 4) << out;
    EXPECT_NE(out.find("vorlen: rank " + std::to_string(fail) + " failed first: exited with status 4"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[rank " + std::to_string(fail) + "] failing on purpose"), std::string::npos) << out;
  }
}

// A rank that fails on its own in a check the ranks agree on is named as the cause, even
// when the ranks that failed only because of it (exit status 3) leave before it.
TEST(Launcher, RootCauseIsTheRankThatFailedOnItsOwn) {
  for (int fail : {0, 2}) {
    SCOPED_TRACE("failing rank " + std::to_string(fail));
    std::string out;
    const int rc = run({"selftest-ranks", "--nproc", "3", "--fail-rank", std::to_string(fail), "--fault", "agreed"},
                       &out, job_env({}));
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("vorlen: rank " + std::to_string(fail) + " failed first: exited with status 1; then ranks "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("also failed to communicate (exit status 3)"), std::string::npos) << out;
    EXPECT_NE(out.find("[rank " + std::to_string(fail) + "] vorlen selftest-ranks (rank " + std::to_string(fail) +
                       "): error: failing on purpose in the agreed check"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("the check failed on another rank"), std::string::npos) << out;
  }
}

// Whether `pid` is a live process (a zombie waiting to be reaped counts as ended).
bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  const size_t close = stat.rfind(')');
  const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
  return state != 'Z' && state != 'X';
}

// `vorlen selftest-ranks --nproc 2 --hold-s 300` started in the background, its output in a
// file, once both workers have reported their pids (bounded wait).
struct HeldJob {
  pid_t launcher = -1;
  std::vector<pid_t> workers;
  std::string dir, log;

  // `extra`: more arguments of selftest-ranks.
  explicit HeldJob(const std::vector<std::string>& extra = {}) {
    char tmpl[] = "/tmp/vorlen_launcher_XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir = tmpl;
    log = dir + "/out.txt";
    const std::string bin = vorlen_bin();
    std::vector<std::string> args = {bin, "selftest-ranks", "--nproc", "2", "--hold-s", "300"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawn(&launcher, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) launcher = -1;
    posix_spawn_file_actions_destroy(&fa);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (launcher > 0 && workers.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::string text = output();
      workers.clear();
      static const std::regex pid_re("\\(pid (\\d+)\\)");
      for (std::sregex_iterator it(text.begin(), text.end(), pid_re), end; it != end; ++it)
        workers.push_back(std::stoi((*it)[1]));
    }
  }
  std::string output() const {
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Waits up to `seconds` for the launcher to exit; its wait status, or nullopt.
  std::optional<int> wait_launcher(int seconds) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t done = ::waitpid(launcher, &status, WNOHANG);
      if (done == launcher) {
        launcher = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  ~HeldJob() {
    if (launcher > 0) {
      ::kill(launcher, SIGKILL);
      ::waitpid(launcher, nullptr, 0);
    }
    for (pid_t w : workers)
      if (alive(w)) ::kill(w, SIGKILL);
    std::remove(log.c_str());
    ::rmdir(dir.c_str());
  }
};

TEST(Launcher, SignalStopsEveryWorker) {
  HeldJob job;
  ASSERT_GT(job.launcher, 0);
  ASSERT_EQ(job.workers.size(), 2u) << "workers never reported";
  ::kill(job.launcher, SIGTERM);
  const auto status = job.wait_launcher(60);
  ASSERT_TRUE(status) << "launcher did not stop after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 128 + SIGTERM);
  // The launcher reaped its workers before exiting: they no longer exist.
  for (pid_t w : job.workers) EXPECT_EQ(::kill(w, 0), -1) << "worker " << w << " still running";
}

// A launcher killed outright (no chance to stop anyone) still takes its workers with it.
TEST(Launcher, WorkersDieWithTheirLauncher) {
  HeldJob job;
  ASSERT_GT(job.launcher, 0);
  ASSERT_EQ(job.workers.size(), 2u) << "workers never reported";
  ::kill(job.launcher, SIGKILL);
  ASSERT_TRUE(job.wait_launcher(30));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto any_alive = [&] {
    for (pid_t w : job.workers)
      if (alive(w)) return true;
    return false;
  };
  while (any_alive() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (pid_t w : job.workers) EXPECT_FALSE(alive(w)) << "worker " << w << " outlived its launcher";
}

// A worker whose launcher ended before the worker could bind itself to it does not start.
TEST(Launcher, WorkerOfAnEndedLauncherDoesNotStart) {
  std::string out;
  // Pid 1 is never this worker's parent: as if its launcher had died and it had been re-parented.
  EXPECT_EQ(run({"selftest-ranks"}, &out, job_env({"VORLEN_LAUNCHED=1"})), 1) << out;
  EXPECT_NE(out.find("the launcher (pid 1) has ended"), std::string::npos) << out;
  EXPECT_EQ(out.find("sum of ranks"), std::string::npos) << out;
}

TEST(Launcher, JoinsJobsTheEnvironmentDescribes) {
  // Names of the variables through which one kind of job starter gives a process its rank and the
  // world size.
  struct Family {
    const char* name;
    const char* rank;
    const char* size;
  };
  const Family families[] = {{"torch", "RANK", "WORLD_SIZE"},
                             {"slurm", "SLURM_PROCID", "SLURM_NTASKS"},
                             {"openmpi", "OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE"}};
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    const std::string port = std::to_string(vorlen::testing::free_port());
    std::string out[2];
    int rc[2] = {-1, -1};
    std::vector<std::thread> procs;
    // run() blocks until its process ends and the two ranks need each other to finish, so each
    // gets a thread. A thread writes only its own slots of rc and out, which are read after the
    // join.
    for (int r = 0; r < 2; ++r)
      procs.emplace_back([&, r] {
        rc[r] = run({"selftest-ranks"}, &out[r],
                    job_env({std::string(f.rank) + "=" + std::to_string(r), std::string(f.size) + "=2",
                             "MASTER_ADDR=127.0.0.1", "MASTER_PORT=" + port}));
      });
    for (auto& p : procs) p.join();
    for (int r = 0; r < 2; ++r) {
      EXPECT_EQ(rc[r], 0) << out[r];
      EXPECT_NE(out[r].find("rank " + std::to_string(r) + " of 2: sum of ranks 1"), std::string::npos) << out[r];
      EXPECT_EQ(out[r].find("[rank"), std::string::npos) << "an external launcher's ranks get no prefix:\n" << out[r];
    }
  }
}

TEST(Launcher, RejectsIncompleteEnvironments) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int rc;
    std::string message;  // empty: success
  };
  const Case cases[] = {
      {{}, {"RANK=0", "WORLD_SIZE=2"}, 1, "MASTER_PORT is not set"},
      {{}, {"RANK=0"}, 1, "RANK is set but WORLD_SIZE is not"},
      {{}, {"RANK=5", "WORLD_SIZE=2", "MASTER_PORT=29999"}, 1, "outside the world"},
      {{}, {"RANK=x", "WORLD_SIZE=2", "MASTER_PORT=29999"}, 1, "RANK='x'"},
      {{},
       {"RANK=1", "WORLD_SIZE=2", "MASTER_ADDR=no-such-host.invalid", "MASTER_PORT=29999"},
       1,
       "MASTER_ADDR 'no-such-host.invalid' does not resolve"},
      {{"--nproc", "0"}, {}, 2, "--nproc"},
      {{"--fail-rank"}, {}, 2, "--fail-rank needs a value"},
      // A world of one needs no rendezvous port.
      {{}, {"RANK=0", "WORLD_SIZE=1"}, 0, "rank 0 of 1: sum of ranks 0"},
      {{}, {}, 0, "rank 0 of 1: sum of ranks 0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"selftest-ranks"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out;
    const int rc = run(args, &out, job_env(c.env));
    EXPECT_EQ(rc, c.rc) << c.message << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

// ---------------------------------------------------------------------------------------
// Failures of a job: every case ends in bounded time with the launcher naming the rank that
// failed first, the others' one-line reports and exit status 3 for a communication failure.

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The monotonic time a selftest rank printed with its fault ("fault at step N: KIND
// (monotonic S)"); steady_clock reads the same clock.
std::optional<Clock::time_point> fault_time(const std::string& out) {
  static const std::regex re(R"(fault at step \d+: \w+ \(monotonic (\d+)\.(\d+)\))");
  std::smatch m;
  if (!std::regex_search(out, m, re)) return std::nullopt;
  return Clock::time_point(std::chrono::seconds(std::stoll(m[1])) + std::chrono::nanoseconds(std::stoll(m[2])));
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// No report of a failure carries a C++ backtrace or the back end's raw text.
void expect_no_backtrace(const std::string& out) {
  for (const char* raw : {"frame #", "Exception raised from", "terminate called", "c10::Error"})
    EXPECT_EQ(out.find(raw), std::string::npos) << raw << " in:\n" << out;
}

const std::string kSecret = "VORLEN_JOB_SECRET=0123456789abcdef-shared-by-the-nodes";

TEST(Launcher, PeerFailuresMidStepAreNamedAndBounded) {
  const int timeout_s = 3;
  struct Case {
    std::string name, fault;
    int rc;
    std::string first;                 // the launcher's line
    std::vector<std::string> reports;  // lines of the surviving ranks (regular expressions)
  };
  const Case cases[] = {
      {"dead peer",
       "die",
       128 + SIGKILL,
       "vorlen: rank 1 failed first: killed by signal 9",
       {R"(\[rank 0\] vorlen selftest-ranks \(rank 0\): error: all_reduce in the tensor group \(ranks 0, 1\) at step )"
        R"(\d+ failed: rank 1 has exited)",
        R"(\[rank 3\] vorlen selftest-ranks \(rank 3\): error: all_reduce in the data group \(ranks 1, 3\) at step )"
        R"(\d+ failed: rank 1 has exited)"}},
      {"stalled peer",
       "stop",
       3,
       "failed first: exited with status 3 (a communication failure",
       {R"(\[rank 0\] vorlen selftest-ranks \(rank 0\): error: all_reduce in the tensor group \(ranks 0, 1\) at step )"
        R"(\d+ timed out after 3 s: rank 1 is stopped)",
        R"(\[rank 3\] vorlen selftest-ranks \(rank 3\): error: all_reduce in the data group \(ranks 1, 3\) at step )"
        R"(\d+ timed out after 3 s: rank 1 is stopped)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const int rc = run({"selftest-ranks", "--nproc", "4", "--tp", "2", "--steps", "100000", "--fail-rank", "1",
                        "--fault", c.fault, "--timeout", std::to_string(timeout_s)},
                       &out, job_env({}));
    const auto ended = Clock::now();
    EXPECT_EQ(rc, c.rc) << out;
    EXPECT_NE(out.find(c.first), std::string::npos) << out;
    for (const auto& line : c.reports)
      EXPECT_TRUE(std::regex_search(out, std::regex(line))) << line << "\nin:\n" << out;
    EXPECT_NE(out.find("also failed to communicate (exit status 3)"), std::string::npos) << out;
    EXPECT_EQ(count(out, "error: all_reduce"), 3u) << "one line per surviving rank:\n" << out;
    expect_no_backtrace(out);
    const auto fault = fault_time(out);
    ASSERT_TRUE(fault) << out;
    const double took = std::chrono::duration<double>(ended - *fault).count();
    std::printf("[ figures  ] %s: fault to launcher exit %.2f s (timeout %d s)\n", c.name.c_str(), took, timeout_s);
    // Bounded: the timeout, the launcher's two seconds for the others' reports, start-up slack.
    EXPECT_LT(took, timeout_s + 20) << out;
  }
}

TEST(Launcher, RendezvousFailuresAreNamedAndBounded) {
  // A job holds a port; a second job on it is turned away at once, and the first goes on.
  const int port = vorlen::testing::free_port();
  HeldJob first({"--master-port", std::to_string(port), "--job-id", "first-job"});
  ASSERT_EQ(first.workers.size(), 2u) << first.output();
  std::string out;
  auto start = Clock::now();
  int rc = run({"selftest-ranks", "--nproc", "2", "--master-port", std::to_string(port), "--rdzv-timeout", "60"}, &out,
               job_env({}));
  double took = seconds_since(start);
  EXPECT_EQ(rc, 3) << out;
  EXPECT_NE(out.find("port " + std::to_string(port) + " on 127.0.0.1 belongs to another job (job id first-job)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("sum of ranks"), std::string::npos) << out;
  std::printf("[ figures  ] second job on the port: refused after %.2f s (rendezvous timeout 60 s)\n", took);
  EXPECT_LT(took, 30) << "not at once:\n" << out;
  EXPECT_TRUE(alive(first.launcher)) << first.output();
  for (pid_t w : first.workers) EXPECT_TRUE(alive(w)) << first.output();

  // Node 1 never comes: node 0's ranks name the missing ranks within --rdzv-timeout.
  const int rdzv_s = 3;
  start = Clock::now();
  rc = run({"selftest-ranks", "--nnodes", "2", "--node-rank", "0", "--master-addr", "127.0.0.1", "--master-port",
            std::to_string(vorlen::testing::free_port()), "--nproc", "2", "--rdzv-timeout", std::to_string(rdzv_s)},
           &out, job_env({kSecret}));
  took = seconds_since(start);
  EXPECT_EQ(rc, 3) << out;
  EXPECT_NE(out.find("[rank 0] vorlen selftest-ranks (rank 0): error: rendezvous: 2 of 4 ranks joined within 3 s; "
                     "missing ranks 2, 3"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("failed first: exited with status 3"), std::string::npos) << out;
  expect_no_backtrace(out);
  std::printf("[ figures  ] missing node: launcher exit after %.2f s (rendezvous timeout %d s)\n", took, rdzv_s);
  EXPECT_LT(took, rdzv_s + 20) << out;
}

// The local job's secret lives in the workers' environment only, and its rendezvous
// listens on loopback only.
TEST(Launcher, LocalJobKeepsItsSecretAndItsPortToItself) {
  HeldJob job;
  ASSERT_EQ(job.workers.size(), 2u) << job.output();
  std::string secret;
  for (pid_t w : job.workers) {
    std::ifstream env_file("/proc/" + std::to_string(w) + "/environ");
    std::string entry, found;
    while (std::getline(env_file, entry, '\0'))
      if (entry.rfind("VORLEN_JOB_SECRET=", 0) == 0) found = entry.substr(18);
    EXPECT_TRUE(std::regex_match(found, std::regex("[0-9a-f]{64}"))) << "worker " << w << ": '" << found << "'";
    if (secret.empty()) secret = found;
    EXPECT_EQ(found, secret) << "the workers of one job share its secret";
    std::ifstream cmd_file("/proc/" + std::to_string(w) + "/cmdline");
    std::stringstream cmdline;
    cmdline << cmd_file.rdbuf();
    EXPECT_EQ(cmdline.str().find(found), std::string::npos) << "secret on the command line";
  }
  ASSERT_FALSE(secret.empty());
  EXPECT_EQ(job.output().find(secret), std::string::npos) << "secret in the log";
  // Every listener on the rendezvous port is bound to 127.0.0.1 (in /proc/net/tcp: 0100007F).
  std::smatch m;
  const std::string log = job.output();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(@127\.0\.0\.1:(\d+): 2 ranks)"))) << log;
  char port_hex[8];
  std::snprintf(port_hex, sizeof(port_hex), "%04X", std::stoi(m[1]));
  int listeners = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state != "0A" || local.substr(local.find(':') + 1) != port_hex) continue;  // listening on the port
      ++listeners;
      EXPECT_EQ(local, std::string("0100007F:") + port_hex) << table << ": " << line;
    }
  }
  EXPECT_EQ(listeners, 1);
}

// Two launchers on one machine as node 0 and node 1 of one job.
TEST(Launcher, SeveralNodesFormOneJob) {
  const std::string port = std::to_string(vorlen::testing::free_port());
  std::string out[2];
  int rc[2] = {-1, -1};
  std::vector<std::thread> nodes;
  for (int n = 0; n < 2; ++n)
    nodes.emplace_back([&, n] {
      rc[n] = run({"selftest-ranks", "--nnodes", "2", "--node-rank", std::to_string(n), "--master-addr", "127.0.0.1",
                   "--master-port", port, "--nproc", "2", "--rdzv-timeout", "60"},
                  &out[n], job_env({kSecret}));
    });
  for (auto& t : nodes) t.join();
  for (int n = 0; n < 2; ++n) {
    EXPECT_EQ(rc[n], 0) << out[n];
    for (int local = 0; local < 2; ++local) {
      const std::string r = std::to_string(2 * n + local);
      EXPECT_NE(out[n].find("[rank " + r + "] rank " + r + " of 4: sum of ranks 6"), std::string::npos) << out[n];
    }
  }
}

TEST(Launcher, SeveralNodesUsageErrors) {
  const std::string port = std::to_string(vorlen::testing::free_port());
  const std::vector<std::string> node0 = {"selftest-ranks", "--nnodes", "2", "--node-rank", "0", "--nproc", "1",
                                          "--master-port",  port};
  struct Case {
    std::vector<std::string> args, env;
    std::string message;
  };
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = node0;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const Case cases[] = {
      {with({"--master-addr", "127.0.0.1"}), {}, "needs VORLEN_JOB_SECRET in the environment"},
      {with({"--master-addr", "127.0.0.1"}), {"VORLEN_JOB_SECRET=short"}, "VORLEN_JOB_SECRET is too short"},
      {with({}), {kSecret}, "--nnodes 2 needs --master-addr"},
      {{"selftest-ranks", "--nnodes", "2", "--node-rank", "2", "--nproc", "1", "--master-addr", "127.0.0.1"},
       {kSecret},
       "--node-rank 2 is outside the 2 nodes"},
      {{"selftest-ranks", "--node-rank", "1", "--nproc", "1"}, {}, "--node-rank 1 needs --nnodes"},
      {{"selftest-ranks", "--master-addr", "127.0.0.1", "--nproc", "1"}, {}, "--master-addr needs --nnodes"},
      {{"selftest-ranks", "--nnodes", "2"}, {}, "--nnodes needs --nproc"},
      {{"selftest-ranks", "--master-port", port}, {}, "--master-port needs --nproc"},
      // Node 0 serves the rendezvous: its address must be one of this machine's.
      {with({"--master-addr", "192.0.2.1"}), {kSecret}, "--master-addr 192.0.2.1"},
      {{"selftest-ranks", "--nproc", "1", "--timeout", "0"}, {}, "--timeout"},
      {{"selftest-ranks", "--nproc", "2", "--job-id", "two words"}, {}, "job id 'two words' (--job-id) must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string out;
    EXPECT_EQ(run(c.args, &out, job_env(c.env)), 2) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("sum of ranks"), std::string::npos) << out;
  }
}

// The network flags reach every rank, over their environment forms.
TEST(Launcher, NetworkFlagsOverTheirEnvironmentForms) {
  std::string out;
  // A bad environment value is overridden by the flag...
  EXPECT_EQ(
      run({"selftest-ranks", "--nproc", "2", "--timeout", "30", "--rdzv-timeout", "30", "--iface", "lo", "--job-id",
           "flag-job"},
          &out,
          job_env({"VORLEN_TIMEOUT_S=x", "VORLEN_RDZV_TIMEOUT_S=x", "VORLEN_IFACE=nosuch0", "VORLEN_JOB_ID=env-job"})),
      0)
      << out;
  EXPECT_NE(out.find("job flag-job: 2 ranks"), std::string::npos) << out;
  // ...and used without it, named when it is wrong.
  const struct {
    std::string env, message;
  } cases[] = {
      {"VORLEN_TIMEOUT_S=x", "VORLEN_TIMEOUT_S='x' is not a positive number of seconds"},
      {"VORLEN_RDZV_TIMEOUT_S=0", "VORLEN_RDZV_TIMEOUT_S='0' is not a positive number of seconds"},
      {"VORLEN_IFACE=nosuch0", "nosuch0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    EXPECT_NE(run({"selftest-ranks", "--nproc", "2"}, &out, job_env({c.env})), 0) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  EXPECT_EQ(run({"selftest-ranks", "--nproc", "2"}, &out, job_env({"VORLEN_JOB_ID=env-job"})), 0) << out;
  EXPECT_NE(out.find("job env-job: 2 ranks"), std::string::npos) << out;
}

// The JSON log's per-step losses (objects without "event"), as written.
std::vector<std::string> logged_losses(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  static const std::regex loss_re(R"("loss":([-0-9.eE+]+))");
  for (std::string line; std::getline(f, line);) {
    std::smatch m;
    if (line.find("\"event\"") == std::string::npos && std::regex_search(line, m, loss_re)) out.push_back(m[1]);
  }
  return out;
}

// Training on two nodes (two launchers on this machine, tp within a node and pp across)
// gives the losses of the same layout started by one --nproc launcher, bit for bit.
TEST(Launcher, TrainingOnTwoNodesMatchesOneLauncher) {
  char tmpl[] = "/tmp/vorlen_nodes_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    std::ofstream corpus(dir + "/corpus.txt");
    const char* words[] = {"the ", "cat ", "sat ", "on ", "a ", "mat ", "and ", "dog ", "ran\n"};
    uint64_t x = 7;
    for (int i = 0; i < 40000; ++i) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      corpus << words[(x >> 33) % 9];
    }
  }
  std::string out;
  int rc_one = -1;
  ASSERT_EQ(run({"init", "--preset", "tiny", "--out", dir + "/T", "--seed", "0"}, &out), 0) << out;
  auto train = [&](const std::string& name, std::vector<std::string> launch) {
    std::vector<std::string> a = {"train",
                                  "--model",
                                  dir + "/T",
                                  "--data",
                                  dir + "/corpus.txt",
                                  "--cache-dir",
                                  dir + "/cache-" + name,
                                  "--json-log",
                                  dir + "/" + name + ".jsonl",
                                  "--steps",
                                  "4",
                                  "--grad-accum",
                                  "2",
                                  "--seq-len",
                                  "48",
                                  "--micro-batch",
                                  "2",
                                  "--tp",
                                  "2",
                                  "--pp",
                                  "2",
                                  "--rdzv-timeout",
                                  "60",
                                  "--timeout",
                                  "60"};
    a.insert(a.end(), launch.begin(), launch.end());
    return a;
  };
  // Every rank gets one thread either way (a rank's share of the cores it may use), so both
  // jobs reduce in the same order: one launcher on cores 0-3, each node on two of them.
  if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "needs 4 cores";
  auto pin = [](int first, int n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = first; c < first + n; ++c) CPU_SET(c, &set);
    return ::sched_setaffinity(0, sizeof(set), &set) == 0;  // this thread, inherited by what it starts
  };
  std::thread one([&] {
    if (!pin(0, 4)) return;
    rc_one = run(train("one", {"--nproc", "4"}), &out, job_env({}));
  });
  one.join();
  ASSERT_EQ(rc_one, 0) << out;
  const auto expected = logged_losses(dir + "/one.jsonl");
  ASSERT_EQ(expected.size(), 4u) << out;

  const std::string port = std::to_string(vorlen::testing::free_port());
  std::string node_out[2];
  int rc[2] = {-1, -1};
  std::vector<std::thread> nodes;
  for (int n = 0; n < 2; ++n)
    nodes.emplace_back([&, n] {
      if (!pin(2 * n, 2)) return;
      rc[n] = run(train("node" + std::to_string(n), {"--nnodes", "2", "--node-rank", std::to_string(n), "--nproc", "2",
                                                     "--master-addr", "127.0.0.1", "--master-port", port}),
                  &node_out[n], job_env({kSecret}));
    });
  for (auto& t : nodes) t.join();
  ASSERT_EQ(rc[0], 0) << node_out[0] << node_out[1];
  ASSERT_EQ(rc[1], 0) << node_out[1];
  EXPECT_NE(node_out[0].find("4 ranks on 1 host"), std::string::npos) << node_out[0];
  EXPECT_EQ(logged_losses(dir + "/node0.jsonl"), expected) << node_out[0];
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

namespace {

// Each process's intra-op threads: --threads, else OMP_NUM_THREADS, else the cores shared by
// the local processes; the first process on the machine says which, before anything else.
TEST(Launcher, ThreadsPerProcess) {
  std::string out;
  ASSERT_EQ(run({"selftest-ranks", "--nproc", "2"}, &out, job_env({"OMP_NUM_THREADS="})), 0) << out;
  std::smatch m;
  // An odd core goes to local rank 0.
  const std::regex share(
      R"(\[rank 0\] threads: (\d+) per process(?: on local rank 0, (\d+) on local rank 1)? \((\d+) cores? / 2 local processes\))");
  ASSERT_TRUE(std::regex_search(out, m, share)) << out;
  const int cores = std::stoi(m[3]);
  EXPECT_EQ(std::stoi(m[1]), std::max(1, (cores + 1) / 2)) << out;
  EXPECT_EQ(m[2].matched ? std::stoi(m[2]) : std::stoi(m[1]), std::max(1, cores / 2)) << out;
  EXPECT_EQ(out.find("[rank 1] threads:"), std::string::npos) << "one line per machine:\n" << out;

  struct Case {
    std::vector<std::string> args, env;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"selftest-ranks", "--nproc", "2"}, {"OMP_NUM_THREADS=3"}, "[rank 0] threads: 3 per process (OMP_NUM_THREADS)"},
      {{"selftest-ranks", "--nproc", "2", "--threads", "2"},
       {"OMP_NUM_THREADS=3"},
       "[rank 0] threads: 2 per process (--threads)"},
      {{"selftest-ranks"}, {"OMP_NUM_THREADS=1"}, "threads: 1 per process (OMP_NUM_THREADS)"},
      // The count is the one set: the benchmark reports LibTorch's.
      {{"bench", "gemm", "--size", "16", "--runs", "1"}, {"OMP_NUM_THREADS=3"}, "threads=3 "},
      {{"bench", "gemm", "--size", "16", "--runs", "1", "--threads", "2"}, {"OMP_NUM_THREADS=3"}, "threads=2 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 3 ? c.args[3] : c.args[0]);
    ASSERT_EQ(run(c.args, &out, job_env(c.env)), 0) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }
  // A malformed variable is an error naming it, not a silent default.
  EXPECT_NE(run({"selftest-ranks"}, &out, job_env({"OMP_NUM_THREADS=many"})), 0) << out;
  EXPECT_NE(out.find("OMP_NUM_THREADS='many' is not a thread count"), std::string::npos) << out;
}

}  // namespace
