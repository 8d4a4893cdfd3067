// A job on two simulated hosts: two network namespaces joined by a veth pair, each launcher
// in its own UTS namespace (both hosts named "node") and mount namespace with a private
// /dev/shm, started through vorlen's own multi-node launcher. Training with tp within a host
// and pp across gives the losses of one launcher; a host cut off mid-run (its link taken
// down) ends every rank within the timeout plus a margin, naming the group and the peer.
// Needs root (network namespaces); skips with a message otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/multirank.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

template <class... A>
std::string str(const A&... parts) {
  std::ostringstream s;
  (s << ... << parts);
  return s.str();
}

using vorlen::testing::vorlen_bin;

const std::string kNodeSecret = "VORLEN_JOB_SECRET=9f8e7d6c5b4a39281706-two-hosts";

// The environment of a launcher: ours without job variables, plus `extra`.
Strings launcher_env(const Strings& extra) {
  Strings out;
  for (const char* name : {"RANK", "WORLD_SIZE", "LOCAL_RANK", "LOCAL_WORLD_SIZE", "MASTER_ADDR", "MASTER_PORT",
                           "SLURM_PROCID", "SLURM_NTASKS", "OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE",
                           "VORLEN_LAUNCHED", "VORLEN_JOB_SECRET", "VORLEN_JOB_ID", "VORLEN_IFACE"})
    out.push_back(std::string(name) + "=");
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The path of a system tool (the commands below are started without a PATH search).
std::string tool(const std::string& name) {
  for (const char* d : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
    if (::access((d + name).c_str(), X_OK) == 0) return d + name;
  return name;
}

int sh(const Strings& argv, std::string* out = nullptr) {
  std::string ignored;
  return vorlen::testing::run_command(argv, out ? out : &ignored, 30, {"VORLEN_LAUNCHED="});
}

// Two namespaces, hosts A (10.231.N.1) and B (10.231.N.2) over one veth pair; removed at the end.
class TwoHosts {
 public:
  TwoHosts() {
    const int id = static_cast<int>(::getpid());
    tag_ = std::to_string(id);
    ns_[0] = "vorlenA" + tag_;
    ns_[1] = "vorlenB" + tag_;
    link_[0] = "vla" + tag_;
    link_[1] = "vlb" + tag_;
    const std::string net = "10.231." + std::to_string(id % 250) + ".";
    addr_[0] = net + "1";
    addr_[1] = net + "2";
    if (::geteuid() != 0) {
      why_ = "not root: network namespaces cannot be created";
      return;
    }
    std::string out;
    const std::string ip = tool("ip");
    const std::vector<Strings> steps = {
        {ip, "netns", "add", ns_[0]},
        {ip, "netns", "add", ns_[1]},
        {ip, "link", "add", link_[0], "type", "veth", "peer", "name", link_[1]},
        {ip, "link", "set", link_[0], "netns", ns_[0]},
        {ip, "link", "set", link_[1], "netns", ns_[1]},
        {ip, "-n", ns_[0], "addr", "add", addr_[0] + "/24", "dev", link_[0]},
        {ip, "-n", ns_[1], "addr", "add", addr_[1] + "/24", "dev", link_[1]},
        {ip, "-n", ns_[0], "link", "set", link_[0], "up"},
        {ip, "-n", ns_[1], "link", "set", link_[1], "up"},
        {ip, "-n", ns_[0], "link", "set", "lo", "up"},
        {ip, "-n", ns_[1], "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      if (sh(step, &out) != 0) {
        why_ = "cannot set up network namespaces ('ip " + step[1] + " " + step[2] + " ...': " + out + ")";
        return;
      }
    }
    // A host of its own name space for names and /dev/shm must be possible too.
    if (const int rc = sh(host_argv(0, {tool("true")}), &out); rc != 0)
      why_ = "cannot create UTS and mount namespaces (status " + std::to_string(rc) + "): " + out;
  }
  ~TwoHosts() {
    for (const auto& ns : ns_) sh({tool("ip"), "netns", "del", ns});  // takes the veth pair with it
  }
  // Empty when the hosts are up, else why not.
  const std::string& why_not() const { return why_; }
  const std::string& address(int host) const { return addr_[host]; }
  const std::string& link(int host) const { return link_[host]; }

  // `command` run on host `h`: its network namespace, a UTS namespace named "node" and a
  // mount namespace with a private /dev/shm.
  Strings host_argv(int h, const Strings& command) const {
    const std::string script = "hostname node && mount -t tmpfs -o size=256m tmpfs /dev/shm && exec \"$@\"";
    Strings a = {tool("ip"),      "netns",   "exec",    ns_[h], tool("unshare"), "--uts", "--mount",
                 "--propagation", "private", "/bin/sh", "-c",   script,          "sh"};
    a.insert(a.end(), command.begin(), command.end());
    return a;
  }
  // Takes host `h`'s link down: the other host stops hearing from it.
  bool cut(int h) const { return sh({tool("ip"), "-n", ns_[h], "link", "set", link_[h], "down"}) == 0; }

 private:
  std::string tag_, ns_[2], link_[2], addr_[2], why_;
};

// A command started in the background, its output in a file.
class Background {
 public:
  Background(const Strings& argv, const Strings& env_overrides) {
    char tmpl[] = "/tmp/vorlen_multihost_XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return;
    ::close(fd);
    log_ = tmpl;
    Strings env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& o : env_overrides)
        if (entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) replaced = true;
      if (!replaced) env.push_back(entry);
    }
    for (const auto& o : env_overrides)
      if (o.back() != '=') env.push_back(o);
    std::vector<char*> cargv, cenv;
    Strings args = argv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawnp(&pid_, args[0].c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!log_.empty()) std::remove(log_.c_str());
  }
  bool started() const { return pid_ > 0; }
  std::string output() const {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Waits until the output holds `text` `times` times, or the process ends, or `seconds` pass.
  bool wait_for(const std::string& text, int times, int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until && !ended_) {
      const std::string out = output();
      int n = 0;
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
      if (n >= times) return true;
      poll_exit();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The exit status once ended (waiting up to `seconds`), with the moment it was seen.
  std::optional<int> wait_exit(int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (!ended_ && Clock::now() < until) {
      poll_exit();
      if (!ended_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended_) return std::nullopt;
    return status_;
  }
  Clock::time_point ended_at() const { return ended_at_; }

 private:
  void poll_exit() {
    int status = 0;
    if (!ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      ended_at_ = Clock::now();
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  std::string log_;
  bool ended_ = false;
  int status_ = -1;
  Clock::time_point ended_at_;
};

// Pins the calling thread (and what it starts) to cores first .. first + n - 1.
bool pin(int first, int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = first; c < first + n; ++c) CPU_SET(c, &set);
  return ::sched_setaffinity(0, sizeof(set), &set) == 0;
}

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

TEST(MultiHost, TrainLikeOneHostAndEndBoundedWhenOneIsCutOff) {
  if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "needs 4 cores";
  TwoHosts hosts;
  if (!hosts.why_not().empty()) GTEST_SKIP() << "multi-host test skipped: " << hosts.why_not();
  const std::string bin = vorlen_bin();
  char tmpl[] = "/tmp/vorlen_multihost_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    std::ofstream corpus(dir + "/corpus.txt");
    const char* words[] = {"the ", "cat ", "sat ", "on ", "a ", "mat ", "and ", "dog ", "ran\n"};
    uint64_t x = 11;
    for (int i = 0; i < 40000; ++i) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      corpus << words[(x >> 33) % 9];
    }
  }
  std::string out;
  ASSERT_EQ(
      vorlen::testing::run_command({bin, "init", "--preset", "tiny", "--out", dir + "/T", "--seed", "0"}, &out, 120), 0)
      << out;
  auto train = [&](const std::string& name, const Strings& launch) {
    Strings a = {bin,
                 "train",
                 "--model",
                 dir + "/T",
                 "--data",
                 dir + "/corpus.txt",
                 "--cache-dir",
                 dir + "/c-" + name,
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

  // One launcher, one thread per rank (4 cores for 4 ranks).
  int rc_one = -1;
  std::thread one([&] {
    if (pin(0, 4)) rc_one = vorlen::testing::run_command(train("one", {"--nproc", "4"}), &out, 300, launcher_env({}));
  });
  one.join();
  ASSERT_EQ(rc_one, 0) << out;
  const auto expected = logged_losses(dir + "/one.jsonl");
  ASSERT_EQ(expected.size(), 4u) << out;

  // Node R on host R: ranks 2R, 2R + 1 (one tensor group per host, the pipeline across).
  std::string node_out[2];
  int rc[2] = {-1, -1};
  std::vector<std::thread> nodes;
  for (int n = 0; n < 2; ++n)
    nodes.emplace_back([&, n] {
      if (!pin(2 * n, 2)) return;
      const Strings argv = hosts.host_argv(
          n, train("node" + std::to_string(n), {"--nnodes", "2", "--node-rank", std::to_string(n), "--nproc", "2",
                                                "--master-addr", hosts.address(0), "--master-port", "29500"}));
      rc[n] = vorlen::testing::run_command(argv, &node_out[n], 300, launcher_env({kNodeSecret}));
    });
  for (auto& t : nodes) t.join();
  ASSERT_EQ(rc[0], 0) << node_out[0];
  ASSERT_EQ(rc[1], 0) << node_out[1];
  const std::string& log0 = node_out[0];
  // Both hosts are called "node", yet are two hosts: separate /dev/shm and network stacks.
  EXPECT_NE(log0.find("4 ranks on 2 hosts"), std::string::npos) << log0;
  EXPECT_NE(log0.find(hosts.link(0) + " " + hosts.address(0) + " (ranks 0, 1)"), std::string::npos) << log0;
  EXPECT_NE(log0.find(hosts.link(1) + " " + hosts.address(1) + " (ranks 2, 3)"), std::string::npos) << log0;
  EXPECT_NE(log0.find("tensor: shared memory"), std::string::npos) << log0;
  EXPECT_NE(log0.find("pipeline: Gloo: members on 2 hosts"), std::string::npos) << log0;
  EXPECT_EQ(logged_losses(dir + "/node0.jsonl"), expected) << log0;
  std::error_code ec;
  fs::remove_all(dir, ec);

  // Host 1 cut off mid-run: every rank on both hosts ends within the timeout plus a margin,
  // naming the group and the peer that went silent.
  const int timeout_s = 5;
  std::vector<std::unique_ptr<Background>> job;
  for (int n = 0; n < 2; ++n) {
    const Strings selftest = {bin,
                              "selftest-ranks",
                              "--nnodes",
                              "2",
                              "--node-rank",
                              std::to_string(n),
                              "--nproc",
                              "2",
                              "--master-addr",
                              hosts.address(0),
                              "--master-port",
                              "29501",
                              "--tp",
                              "2",
                              "--steps",
                              "1000000",
                              "--timeout",
                              std::to_string(timeout_s),
                              "--rdzv-timeout",
                              "60"};
    job.push_back(std::make_unique<Background>(hosts.host_argv(n, selftest), launcher_env({kNodeSecret})));
    ASSERT_TRUE(job.back()->started());
  }
  for (auto& j : job) ASSERT_TRUE(j->wait_for("sum of ranks 6", 2, 90)) << j->output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well into the loop of all-reduces
  const auto cut_at = Clock::now();
  ASSERT_TRUE(hosts.cut(1));
  // Every rank reports one line; on each host, a rank waiting on the other host in its data
  // group names the group and that peer. (Its partner in the tensor group may instead see
  // it leave first.)
  auto rank_line = [](int rank) {
    return std::regex(str("\\[rank ", rank, "\\] vorlen selftest-ranks \\(rank ", rank,
                          "\\): error: all_reduce in the (tensor|data) group \\(ranks [0-9, ]+\\) at step \\d+ "
                          "(timed out after 5 s|failed): [^\n]*"));
  };
  const std::regex cut_off[2] = {
      std::regex(R"(error: all_reduce in the data group \(ranks (0, 2|1, 3)\) at step \d+ timed out after 5 s: )"
                 R"([^\n]*rank [23])"),
      std::regex(R"(error: all_reduce in the data group \(ranks (0, 2|1, 3)\) at step \d+ timed out after 5 s: )"
                 R"([^\n]*rank [01])")};
  for (int n = 0; n < 2; ++n) {
    const auto status = job[n]->wait_exit(timeout_s + 60);
    const std::string text = job[n]->output();
    ASSERT_TRUE(status) << "host " << n << " did not end:\n" << text;
    const double took = std::chrono::duration<double>(job[n]->ended_at() - cut_at).count();
    std::printf("[ figures  ] host %d cut off: launcher on host %d exited %.2f s after the cut (timeout %d s)\n", 1, n,
                took, timeout_s);
    EXPECT_EQ(*status, 3) << text;
    EXPECT_NE(text.find("failed first: exited with status 3"), std::string::npos) << text;
    for (int r = 0; r < 2; ++r)
      EXPECT_TRUE(std::regex_search(text, rank_line(2 * n + r))) << "rank " << 2 * n + r << "'s line missing in:\n"
                                                                 << text;
    EXPECT_TRUE(std::regex_search(text, cut_off[n])) << "no line names a peer on the other host:\n" << text;
    EXPECT_EQ(text.find("frame #"), std::string::npos) << text;
    EXPECT_LT(took, timeout_s + 15) << text;
  }
}

}  // namespace
