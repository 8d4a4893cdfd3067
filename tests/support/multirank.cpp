#include "tests/support/multirank.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "vorlen/core/parallel_state.h"
#include "vorlen/core/threads.h"

extern char** environ;

namespace vorlen::testing {
namespace {

namespace ps = vorlen::core::parallel_state;

// run_ranks calls are numbered within a test; a rank process runs only the call it was
// started for and skips the others.
int call_index = 0;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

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

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            const std::string& out_path) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& e : extra_env) {
    auto key = e.substr(0, e.find('=') + 1);
    envs.erase(std::remove_if(envs.begin(), envs.end(), [&](const std::string& x) { return x.rfind(key, 0) == 0; }),
               envs.end());
    envs.push_back(e);
  }
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Waits for all pids; returns exit statuses (128+signal for signals, -2 for killed on
// timeout). Once one fails, the others get a grace period and are then killed.
std::vector<int> wait_all(const std::vector<pid_t>& pids, int timeout_s) {
  using clock = std::chrono::steady_clock;
  std::vector<int> status(pids.size(), -3);
  size_t left = pids.size();
  auto deadline = clock::now() + std::chrono::seconds(timeout_s);
  bool failed = false;
  while (left > 0) {
    bool progressed = false;
    for (size_t i = 0; i < pids.size(); ++i) {
      if (status[i] != -3) continue;
      int st = 0;
      pid_t r = waitpid(pids[i], &st, WNOHANG);
      if (r == pids[i]) {
        status[i] = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (status[i] != 0 && !failed) {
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
          kill(-pids[i], SIGKILL);
          waitpid(pids[i], nullptr, 0);
          status[i] = -2;
        }
      break;
    }
    if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

}  // namespace

void reset_rank_calls() { call_index = 0; }

bool in_rank_process() { return env("VORLEN_TEST_RANK") != nullptr; }

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

void run_ranks(int world_size, const std::function<void()>& body, RankOptions options) {
  const std::string name = test_full_name();
  const int index = call_index++;

  if (in_rank_process()) {
    if (std::atoi(env("VORLEN_TEST_CALL")) != index) return;
    auto o = ps::options_from_env();
    vorlen::core::configure_threads(o.world_size);
    ps::init_distributed(o);
    body();
    ps::destroy_distributed();
    return;
  }

  const int port = free_port();
  char tmpl[] = "/tmp/vorlen-ranks-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::vector<pid_t> pids;
  for (int r = 0; r < world_size; ++r) {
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
    std::remove(log.c_str());
  }
  rmdir(dir.c_str());
}

void init_model_parallel(int tp, int pp) { ps::initialize_model_parallel(tp, pp); }

int run_command(const std::vector<std::string>& argv, std::string* output, int timeout_s,
                const std::vector<std::string>& extra_env) {
  char tmpl[] = "/tmp/vorlen-cmd-XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  pid_t pid = spawn(argv, extra_env, tmpl);
  if (pid <= 0) return -1;
  auto status = wait_all({pid}, timeout_s);
  if (output) *output = read_file(tmpl);
  std::remove(tmpl);
  return status[0];
}

}  // namespace vorlen::testing
