// How a job starts, fails and reports, with real rank processes on 127.0.0.1: missing ranks
// at the rendezvous, a second job on the same port, a port held by another program, a wrong
// job secret, a peer that dies or stalls mid-collective, ranks whose shared-memory
// directories differ. Each rank runs ClusterWorker.DISABLED_Run (this binary re-executed)
// with its own environment and prints one RESULT line; every job is bounded by small
// timeouts, and the time from fault to error is printed for each case.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <torch/torch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/core/foreign_listener.h"
#include "tests/support/multirank.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/threads.h"

namespace ps = vorlen::core::parallel_state;
using Clock = std::chrono::steady_clock;

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

int env_int(const char* name, int fallback) { return env(name) ? std::atoi(env(name)) : fallback; }

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string joined(const std::vector<int>& v) {
  std::string s;
  for (int x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

void result(const std::string& fields) { std::printf("RESULT %s\n", fields.c_str()); }

// Every group of the current layout sums its members' global ranks.
bool groups_sum_correctly() {
  bool ok = true;
  for (const auto& g : {ps::get_world_group(), ps::get_tensor_model_parallel_group(), ps::get_data_parallel_group(),
                        ps::get_pipeline_model_parallel_group()}) {
    auto t = torch::full({1000}, static_cast<float>(ps::get_rank()));
    g->all_reduce(t);
    int expected = 0;
    for (int r : g->ranks()) expected += r;
    ok = ok && t.eq(static_cast<float>(expected)).all().item<bool>();
  }
  return ok;
}

// How long into the collective the victim dies or stops.
constexpr int kFaultDelayMs = 200;

// The scenarios a rank can play; VORLEN_TEST_VICTIM names the rank that misbehaves.
void play(const std::string& scenario) {
  const int victim = env_int("VORLEN_TEST_VICTIM", -1);
  const int rank = ps::get_rank();
  if (scenario == "join") {
    ps::initialize_model_parallel(env_int("VORLEN_TEST_TP", 1), env_int("VORLEN_TEST_PP", 1));
    result(groups_sum_correctly() ? "ok" : "wrong-sum");
    return;
  }
  if (scenario == "hold") {  // stay in the job, reducing, until the stop file appears
    if (rank == 0) std::ofstream(env("VORLEN_TEST_READY")) << "up\n";
    bool ok = true;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      auto t = torch::ones({4});
      ps::get_world_group()->all_reduce(t);
      ok = ok && t[0].item<float>() == static_cast<float>(ps::get_world_size());
      at::Tensor stop = torch::full({1}, access(env("VORLEN_TEST_STOP"), F_OK) == 0 ? 1.0f : 0.0f);
      ps::get_world_group()->all_reduce(stop, vorlen::core::ReduceOp::MAX);
      if (stop.item<float>() > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    result(ok && ps::get_world_size() == env_int("WORLD_SIZE", 0) ? "ok" : "wrong-sum");
    return;
  }
  if (scenario == "die" || scenario == "stall") {
    auto g = ps::get_world_group();
    auto pids = g->all_gather(torch::full({1}, static_cast<int64_t>(getpid()), torch::kLong));
    g->barrier();
    if (rank == victim) {
      // Let the others enter the collective first: the fault comes while they wait in it.
      std::this_thread::sleep_for(std::chrono::milliseconds(kFaultDelayMs));
      if (scenario == "die") _exit(0);
      raise(SIGSTOP);
      _exit(0);  // continued by the survivor once it has its error
    }
    const auto t0 = Clock::now();
    const double cpu0 = cpu_seconds();
    try {
      auto t = torch::ones({256 * 1024});
      for (int i = 0; i < 200; ++i) g->all_reduce(t);
      result("no-error");
    } catch (const vorlen::CommError& e) {
      const double wall = since(t0), cpu = cpu_seconds() - cpu0;
      if (scenario == "stall") kill(static_cast<pid_t>(pids[victim].item<int64_t>()), SIGCONT);
      std::ostringstream os;
      os << "comm_error ms=" << static_cast<int>(wall * 1000) << " cpu_ratio=" << cpu / wall << " op=" << e.operation
         << " group=" << e.group << " peers=" << joined(e.peers) << " timed_out=" << e.timed_out;
      result(os.str());
      std::printf("MESSAGE %s\n", e.what());
    }
    std::fflush(stdout);
    _exit(0);  // the world group is broken: leave without tearing it down
  }
  result("unknown-scenario");
}

}  // namespace

// The rank side: started by run_job below, never on its own.
TEST(ClusterWorker, DISABLED_Run) {
  const char* scenario = env("VORLEN_TEST_SCENARIO");
  if (!scenario) GTEST_SKIP();
  const auto t0 = Clock::now();
  try {
    auto o = ps::options_from_env();
    vorlen::core::configure_threads(o.world_size);
    ps::init_distributed(o);
    play(scenario);
    ps::destroy_distributed();
  } catch (const vorlen::CommError& e) {
    result(vorlen::str_cat("comm_error ms=", static_cast<int>(since(t0) * 1000), " op=", e.operation,
                           " group=", e.group, " peers=", joined(e.peers), " timed_out=", e.timed_out));
    std::printf("MESSAGE %s\n", e.what());
  } catch (const std::exception& e) {
    result(vorlen::str_cat("error ms=", static_cast<int>(since(t0) * 1000)));
    std::printf("MESSAGE %s\n", e.what());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

namespace {

struct RankRun {
  int status = -1;
  std::string output;
  std::map<std::string, std::string> result;  // fields of the RESULT line; "what" = its first word
  std::string message;                        // the MESSAGE line
};

// Starts one process per entry of `ranks` (each a rank number and extra environment) in a
// job of `world` ranks on `port`, all at once, and collects them (killed after timeout_s).
std::vector<RankRun> run_job(int world, int port, const std::vector<std::pair<int, std::vector<std::string>>>& ranks,
                             const std::vector<std::string>& common, int timeout_s = 60) {
  std::vector<RankRun> runs(ranks.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ranks.size(); ++i)
    threads.emplace_back([&, i] {
      std::vector<std::string> e{"RANK=" + std::to_string(ranks[i].first), "WORLD_SIZE=" + std::to_string(world),
                                 "LOCAL_RANK=" + std::to_string(ranks[i].first), "MASTER_ADDR=127.0.0.1",
                                 "MASTER_PORT=" + std::to_string(port)};
      e.insert(e.end(), common.begin(), common.end());
      e.insert(e.end(), ranks[i].second.begin(), ranks[i].second.end());
      runs[i].status = vorlen::testing::run_command(
          {"/proc/self/exe", "--gtest_filter=ClusterWorker.DISABLED_Run", "--gtest_also_run_disabled_tests"},
          &runs[i].output, timeout_s, e);
    });
  for (auto& t : threads) t.join();
  for (auto& r : runs) {
    std::istringstream is(r.output);
    std::string line;
    while (std::getline(is, line)) {
      if (line.rfind("RESULT ", 0) == 0) {
        std::istringstream f(line.substr(7));
        std::string word;
        f >> r.result["what"];
        while (f >> word)
          if (auto eq = word.find('='); eq != std::string::npos) r.result[word.substr(0, eq)] = word.substr(eq + 1);
      }
      if (line.rfind("MESSAGE ", 0) == 0) r.message = line.substr(8);
    }
  }
  return runs;
}

std::vector<std::pair<int, std::vector<std::string>>> plain(std::initializer_list<int> ranks) {
  std::vector<std::pair<int, std::vector<std::string>>> v;
  for (int r : ranks) v.push_back({r, {}});
  return v;
}

double seconds_of(const RankRun& r) {
  return std::atof(r.result.count("ms") ? r.result.at("ms").c_str() : "-1") / 1000;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string host_name() {
  char name[256] = {0};
  gethostname(name, sizeof(name) - 1);
  return name;
}

std::string temp_dir() {
  char tmpl[] = "/tmp/vorlen-cluster-XXXXXX";
  return mkdtemp(tmpl);
}

}  // namespace

// Ranks that never come: every rank that did fails within the rendezvous timeout (plus
// process start-up), naming the missing ranks and the hosts of those that joined.
TEST(Cluster, RendezvousNamesMissingRanks) {
  struct Case {
    int world;
    std::initializer_list<int> started;
    std::string missing;  // peers field
    std::string says;
  };
  const int timeout_s = 3;
  const Case cases[] = {
      {3, {0, 1}, "2", "2 of 3 ranks joined within 3 s; missing rank 2 (joined: ranks 0, 1 on " + host_name()},
      {4, {0, 1}, "2,3", "2 of 4 ranks joined within 3 s; missing ranks 2, 3"},
      {3, {1, 2}, "0", "rank 0's rendezvous at 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const int port = vorlen::testing::free_port();
    const auto runs = run_job(c.world, port, plain(c.started),
                              {"VORLEN_TEST_SCENARIO=join", "VORLEN_RDZV_TIMEOUT_S=" + std::to_string(timeout_s)});
    for (const auto& r : runs) {
      EXPECT_EQ(r.result.count("what") ? r.result.at("what") : "", "comm_error") << r.output;
      EXPECT_EQ(r.result.count("op") ? r.result.at("op") : "", "rendezvous") << r.output;
      EXPECT_EQ(r.result.count("peers") ? r.result.at("peers") : "", c.missing) << r.output;
      EXPECT_TRUE(contains(r.message, c.says)) << r.message;
      EXPECT_GE(seconds_of(r), timeout_s * 0.9);
      EXPECT_LT(seconds_of(r), timeout_s + 3.0) << "bounded by the rendezvous timeout";
      std::printf("[ timing   ] missing %s at the rendezvous: error after %.2f s (rendezvous timeout %d s)\n",
                  c.missing.c_str(), seconds_of(r), timeout_s);
    }
  }
}

// A second job on a port in use is turned away at once, whatever it shares with the first
// (job id, secret), and the first job goes on undisturbed.
TEST(Cluster, SecondJobOnTheSamePortNeverJoins) {
  const int port = vorlen::testing::free_port();
  const std::string dir = temp_dir();
  const std::string ready = dir + "/ready", stop = dir + "/stop";
  std::vector<RankRun> first;
  std::thread job_a([&] {
    first = run_job(2, port, plain({0, 1}),
                    {"VORLEN_TEST_SCENARIO=hold", "VORLEN_JOB_SECRET=alpha-secret", "VORLEN_TEST_READY=" + ready,
                     "VORLEN_TEST_STOP=" + stop, "VORLEN_RDZV_TIMEOUT_S=60"},
                    120);
  });
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (access(ready.c_str(), F_OK) != 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "the first job did not start";

  const std::string first_id = "127.0.0.1:" + std::to_string(port) + "/2";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string rank0_says, rank1_says;
  };
  const Case cases[] = {
      {"same job id and secret (started twice)",
       {"VORLEN_JOB_SECRET=alpha-secret"},
       "already serves the rendezvous of this job (job id " + first_id,
       "rank 1 of job " + first_id + " has already joined"},
      {"same job id, another secret",
       {"VORLEN_JOB_SECRET=beta-secret"},
       "belongs to another job (same job id " + first_id + ", another job secret)",
       "job secret does not match"},
      {"another job id",
       {"VORLEN_JOB_ID=job-b"},
       "belongs to another job (job id " + first_id + ")",
       "belongs to another job (job id " + first_id + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> common{"VORLEN_TEST_SCENARIO=join", "VORLEN_RDZV_TIMEOUT_S=30"};
    common.insert(common.end(), c.env.begin(), c.env.end());
    const auto second = run_job(2, port, plain({0, 1}), common);
    for (int r = 0; r < 2; ++r) {
      EXPECT_EQ(second[r].result.count("what") ? second[r].result.at("what") : "", "comm_error") << second[r].output;
      EXPECT_TRUE(contains(second[r].message, r == 0 ? c.rank0_says : c.rank1_says)) << second[r].message;
      EXPECT_LT(seconds_of(second[r]), 5.0) << "at once, not after the 30 s rendezvous timeout";
      EXPECT_FALSE(contains(second[r].output, "alpha-secret") || contains(second[r].output, "beta-secret"))
          << second[r].output;
      std::printf("[ timing   ] second job (%s), rank %d: error after %.2f s (rendezvous timeout 30 s)\n", c.name, r,
                  seconds_of(second[r]));
    }
  }
  std::ofstream(stop) << "stop\n";
  job_a.join();
  for (const auto& r : first) EXPECT_EQ(r.result.count("what") ? r.result.at("what") : "", "ok") << r.output;
  EXPECT_FALSE(contains(first[0].output, "alpha-secret")) << first[0].output;
  std::remove(ready.c_str());
  std::remove(stop.c_str());
  rmdir(dir.c_str());
}

// Another program holds the port: rank 0 says so at once, the others within the rendezvous
// timeout, instead of hanging.
TEST(Cluster, ForeignListenerOnThePort) {
  vorlen::testing::ForeignListener foreign(vorlen::testing::ForeignListener::kSilent);
  const auto runs =
      run_job(3, foreign.port(), plain({0, 1, 2}), {"VORLEN_TEST_SCENARIO=join", "VORLEN_RDZV_TIMEOUT_S=4"});
  EXPECT_TRUE(contains(runs[0].message, "is in use by another program; choose another MASTER_PORT")) << runs[0].output;
  EXPECT_LT(seconds_of(runs[0]), 4.0);
  for (int r = 1; r < 3; ++r) {
    EXPECT_TRUE(contains(runs[r].message, "did not answer the rendezvous handshake")) << runs[r].output;
    EXPECT_LT(seconds_of(runs[r]), 4.0 + 3.0);
  }
  for (int r = 0; r < 3; ++r)
    std::printf("[ timing   ] foreign listener, rank %d: error after %.2f s (rendezvous timeout 4 s)\n", r,
                seconds_of(runs[r]));
}

// A rank with the wrong secret is rejected at once and learns nothing; rank 0 logs the
// rejection and reports the rank as missing at the rendezvous timeout.
TEST(Cluster, WrongSecretIsRejected) {
  const int port = vorlen::testing::free_port();
  const auto runs = run_job(2, port, {{0, {"VORLEN_JOB_SECRET=right-one"}}, {1, {"VORLEN_JOB_SECRET=wrong-one"}}},
                            {"VORLEN_TEST_SCENARIO=join", "VORLEN_RDZV_TIMEOUT_S=3"});
  EXPECT_TRUE(contains(runs[1].message, "rejected this rank: its job secret does not match")) << runs[1].output;
  EXPECT_LT(seconds_of(runs[1]), 2.0);
  EXPECT_TRUE(contains(runs[0].message, "missing rank 1")) << runs[0].output;
  EXPECT_TRUE(contains(runs[0].output, "rejected a connection from 127.0.0.1:")) << runs[0].output;
  for (const auto& r : runs) {
    EXPECT_FALSE(contains(r.output, "right-one")) << r.output;
    EXPECT_FALSE(contains(r.output, "wrong-one")) << r.output;
  }
  std::printf(
      "[ timing   ] wrong secret: rank 1 rejected after %.2f s; rank 0 reports it missing after %.2f s "
      "(rendezvous timeout 3 s)\n",
      seconds_of(runs[1]), seconds_of(runs[0]));
}

// A peer that dies mid-collective: the survivor fails at once, naming the group, the
// operation and the dead rank, without a backtrace; through shared memory and over Gloo,
// for an ordinary rank and for rank 0 (which also serves the store).
TEST(Cluster, DeadPeerMidCollectiveIsNamed) {
  struct Case {
    int victim;
    bool shm;
  };
  for (const Case c : {Case{1, true}, Case{1, false}, Case{0, false}}) {
    SCOPED_TRACE(vorlen::str_cat("victim ", c.victim, c.shm ? " shm" : " gloo"));
    const int port = vorlen::testing::free_port();
    const auto runs = run_job(2, port, plain({0, 1}),
                              {"VORLEN_TEST_SCENARIO=die", "VORLEN_TEST_VICTIM=" + std::to_string(c.victim),
                               "VORLEN_TIMEOUT_S=30", std::string("VORLEN_SHM_ALLREDUCE=") + (c.shm ? "1" : "0")});
    const RankRun& r = runs[1 - c.victim];
    ASSERT_EQ(r.result.count("what") ? r.result.at("what") : "", "comm_error") << r.output;
    EXPECT_EQ(r.result.at("op"), "all_reduce");
    EXPECT_EQ(r.result.at("group"), "world");
    EXPECT_EQ(r.result.at("peers"), std::to_string(c.victim)) << r.message;
    EXPECT_EQ(r.result.at("timed_out"), "0");
    EXPECT_TRUE(
        contains(r.message, "all_reduce in the world group (ranks 0, 1) failed: rank " + std::to_string(c.victim)))
        << r.message;
    EXPECT_FALSE(contains(r.output, "frame #")) << "no C++ backtrace: " << r.output;
    const double after_fault = seconds_of(r) - kFaultDelayMs / 1000.0;
    EXPECT_LT(after_fault, 5.0) << "at once, not after the 30 s timeout";
    std::printf("[ timing   ] rank %d died mid-collective (%s): error %.2f s after its death (timeout 30 s): %s\n",
                c.victim, c.shm ? "shared memory" : "Gloo", after_fault, r.message.c_str());
  }
}

// A stopped peer (SIGSTOP): the waiting rank gives up after the timeout, says the peer is
// stopped, and sleeps meanwhile: its CPU time stays a small part of the wall time (a loose
// bound against spinning, not a speed check).
TEST(Cluster, StalledPeerIsNamedAndNotSpunOn) {
  const int timeout_s = 3;
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "shm" : "gloo");
    const int port = vorlen::testing::free_port();
    const auto runs =
        run_job(2, port, plain({0, 1}),
                {"VORLEN_TEST_SCENARIO=stall", "VORLEN_TEST_VICTIM=1", "VORLEN_TIMEOUT_S=" + std::to_string(timeout_s),
                 std::string("VORLEN_SHM_ALLREDUCE=") + (shm ? "1" : "0")});
    const RankRun& r = runs[0];
    ASSERT_EQ(r.result.count("what") ? r.result.at("what") : "", "comm_error") << r.output;
    EXPECT_EQ(r.result.at("timed_out"), "1");
    EXPECT_EQ(r.result.at("peers"), "1");
    EXPECT_TRUE(contains(r.message, "timed out after 3 s: rank 1 is stopped (process ")) << r.message;
    EXPECT_GE(seconds_of(r), timeout_s * 0.9);
    EXPECT_LT(seconds_of(r), timeout_s + 4.0);
    const double ratio = std::atof(r.result.at("cpu_ratio").c_str());
    EXPECT_LT(ratio, 0.3) << "the waiting rank spins";
    EXPECT_EQ(runs[1].status, 0) << "the stopped rank was continued and left";
    std::printf(
        "[ timing   ] stopped peer (%s): error %.2f s into the collective, %.2f s after the stop (timeout "
        "%d s), CPU/wall %.3f: %s\n",
        shm ? "shared memory" : "Gloo", seconds_of(r), seconds_of(r) - kFaultDelayMs / 1000.0, timeout_s, ratio,
        r.message.c_str());
  }
}

// Same host name and boot id, different shared-memory directories (as two containers on
// one machine): the groups spanning them reduce over Gloo and say why; rank 0 says which
// interface every rank uses.
TEST(Cluster, SharedMemoryNeedsOneShmDirectory) {
  const std::string other = temp_dir();  // on /tmp, not the /dev/shm file system
  struct Case {
    const char* name;
    int world, tp, pp;
    std::vector<std::pair<int, std::vector<std::string>>> ranks;
    std::vector<std::string> says;
  };
  const std::string dir = "VORLEN_SHM_DIR=" + other;
  const Case cases[] = {
      {"rank 1 elsewhere", 2, 2, 1, {{0, {}}, {1, {dir}}}, {"all-reduce in the world group: Gloo: members on 2 hosts"}},
      {"both elsewhere", 2, 2, 1, {{0, {dir}}, {1, {dir}}}, {"all-reduce in the world group: shared memory, 2 x 1 MB"}},
      {"tp 2 x pp 2, rank 3 elsewhere",
       4,
       2,
       2,
       {{0, {}}, {1, {}}, {2, {}}, {3, {dir}}},
       {"all-reduce paths (tp 2, pp 2, dp 1): tensor: shared memory, 2 x 8 MB (1 group), Gloo: members on 2 hosts (1 "
        "group); pipeline: shared memory, 2 x 2 MB (1 group), Gloo: members on 2 hosts (1 group)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = vorlen::testing::free_port();
    const auto runs = run_job(c.world, port, c.ranks,
                              {"VORLEN_TEST_SCENARIO=join", "VORLEN_TEST_TP=" + std::to_string(c.tp),
                               "VORLEN_TEST_PP=" + std::to_string(c.pp)});
    for (const auto& r : runs) EXPECT_EQ(r.result.count("what") ? r.result.at("what") : "", "ok") << r.output;
    const auto at = runs[0].output.find("vorlen: ");  // the library's first line
    const std::string first = runs[0].output.substr(at, runs[0].output.find('\n', at) - at);
    EXPECT_TRUE(contains(first, vorlen::str_cat("vorlen: job 127.0.0.1:", port, "/", c.world, ": ", c.world,
                                                " ranks on 1 host joined in ")))
        << runs[0].output;
    EXPECT_TRUE(contains(first, vorlen::str_cat("s; Gloo on lo 127.0.0.1 (ranks 0", c.world == 2 ? ", 1)" : "-3)")))
        << first;
    for (const auto& s : c.says) EXPECT_TRUE(contains(runs[0].output, s)) << runs[0].output;
  }
  rmdir(other.c_str());
}
