// The vorlen launcher, through the hidden `vorlen selftest-ranks` command: local workers with
// --nproc, a failing rank, a stop signal, and jobs described by the environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/multirank.h"

extern char** environ;

namespace {

using vorlen::testing::run_command;

// VORLEN_BIN (CTest sets it), else the binary of the build this test belongs to.
std::string vorlen_bin() {
  const char* bin = std::getenv("VORLEN_BIN");
  return bin && *bin ? bin : VORLEN_CLI_PATH;
}

int run(const std::vector<std::string>& args, std::string* out, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {vorlen_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, out, 120, env);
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

  HeldJob() {
    char tmpl[] = "/tmp/vorlen_launcher_XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir = tmpl;
    log = dir + "/out.txt";
    const std::string bin = vorlen_bin();
    std::vector<std::string> args = {bin, "selftest-ranks", "--nproc", "2", "--hold-s", "300"};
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
      std::ifstream f(log);
      std::stringstream ss;
      ss << f.rdbuf();
      const std::string text = ss.str();
      workers.clear();
      static const std::regex pid_re("\\(pid (\\d+)\\)");
      for (std::sregex_iterator it(text.begin(), text.end(), pid_re), end; it != end; ++it)
        workers.push_back(std::stoi((*it)[1]));
    }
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

}  // namespace
