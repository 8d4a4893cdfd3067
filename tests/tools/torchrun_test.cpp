// vorlen under Debian's torchrun (/usr/bin/python3 -m torch.distributed.run), in its default
// static mode (torchrun serves the store at MASTER_PORT itself and the ranks join it as
// clients) and with its c10d rendezvous (the ranks' own store on a port torchrun picks): the
// training losses are those of vorlen's own launcher at the same layout. Skips with a
// message where that Python has no torch.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/multirank.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using vorlen::testing::vorlen_bin;

// The environment of a launcher started by the test: no job variables of ours.
const std::vector<std::string> kCleanEnv = {
    "RANK=",           "WORLD_SIZE=",      "LOCAL_RANK=",        "LOCAL_WORLD_SIZE=", "MASTER_ADDR=",
    "MASTER_PORT=",    "VORLEN_LAUNCHED=", "VORLEN_JOB_SECRET=", "VORLEN_JOB_ID=",    "TORCHELASTIC_USE_AGENT_STORE=",
    "OMP_NUM_THREADS="};

std::map<int, double> logged_losses(const fs::path& p) {
  std::ifstream f(p);
  std::map<int, double> out;
  for (std::string line; std::getline(f, line);) {
    const auto j = nlohmann::json::parse(line);
    if (!j.contains("event")) out[j["step"].get<int>()] = j["loss"].get<double>();
  }
  return out;
}

bool torchrun_available() {
  std::string out;
  return vorlen::testing::run_command({"/usr/bin/python3", "-c", "import torch.distributed.run"}, &out, 60,
                                      {"VORLEN_LAUNCHED="}) == 0;
}

TEST(Torchrun, StaticAndC10dModesGiveTheLossesOfTheOwnLauncher) {
  if (!torchrun_available()) GTEST_SKIP() << "/usr/bin/python3 has no torch.distributed.run (python3-torch)";
  char tmpl[] = "/tmp/vorlen_torchrun_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::string out;
  {
    std::ofstream f(dir / "corpus.txt");
    for (int i = 0; i < 400; ++i) f << "the cat sat on the mat, and then the dog ran to the big red house. ";
  }
  ASSERT_EQ(vorlen::testing::run_vorlen({"init", "--preset", "tiny", "--out", (dir / "T").string()}, &out), 0) << out;
  auto train_args = [&](const std::string& log) {
    return Args{"train",
                "--model",
                (dir / "T").string(),
                "--data",
                (dir / "corpus.txt").string(),
                "--pp",
                "2",
                "--seq-len",
                "32",
                "--micro-batch",
                "2",
                "--grad-accum",
                "2",
                "--steps",
                "4",
                "--threads",
                "1",
                "--json-log",
                (dir / log).string()};
  };
  Args own = train_args("own.jsonl");
  own.insert(own.end(), {"--nproc", "2"});
  ASSERT_EQ(vorlen::testing::run_vorlen(own, &out, 300, kCleanEnv), 0) << out;
  const auto expected = logged_losses(dir / "own.jsonl");
  ASSERT_EQ(expected.size(), 4u) << out;

  struct Mode {
    const char* name;
    Args rendezvous;   // torchrun's flags
    const char* says;  // what rank 0 logs about the store
  };
  const int port = vorlen::testing::free_port();
  const Mode modes[] = {
      {"static",
       {"--master_addr", "127.0.0.1", "--master_port", std::to_string(port)},
       "joined the launcher's store at 127.0.0.1:"},
      {"c10d",
       {"--rdzv_backend", "c10d", "--rdzv_endpoint", "127.0.0.1:" + std::to_string(vorlen::testing::free_port())},
       "VORLEN_JOB_SECRET is not set"},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    const std::string log = std::string(m.name) + ".jsonl";
    // -r 1 -t 1: Debian's Python 3.11 needs its output redirected and teed.
    Args argv = {"/usr/bin/python3", "-m", "torch.distributed.run", "-r", "1", "-t", "1",
                 "--nnodes",         "1",  "--nproc_per_node",      "2"};
    argv.insert(argv.end(), m.rendezvous.begin(), m.rendezvous.end());
    argv.insert(argv.end(), {"--no_python", vorlen_bin()});
    const Args a = train_args(log);
    argv.insert(argv.end(), a.begin(), a.end());
    ASSERT_EQ(vorlen::testing::run_command(argv, &out, 300, kCleanEnv), 0) << out;
    EXPECT_NE(out.find(m.says), std::string::npos) << out;
    EXPECT_EQ(out.find("choose another MASTER_PORT"), std::string::npos) << out;
    const auto losses = logged_losses(dir / log);
    ASSERT_EQ(losses.size(), 4u) << out;
    for (const auto& [step, loss] : losses) {
      EXPECT_EQ(loss, expected.at(step)) << "step " << step;
      std::printf("[ figures  ] torchrun %s: step %d loss %.6f (vorlen --nproc: %.6f)\n", m.name, step, loss,
                  expected.at(step));
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
