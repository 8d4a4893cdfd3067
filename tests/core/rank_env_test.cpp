// The rank environment: which launcher's variables describe the job when several are set, the
// local sizes, and the refusals that name the variable.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vorlen/common/errors.h"
#include "vorlen/core/rank_env.h"

namespace {

using Env = std::map<std::string, std::string>;

// Stands in for getenv: an absent name gives null, a name set to "" gives an empty string, and the
// "empty counts as unset" row depends on that difference. The closure holds the map by reference
// and returns pointers into its strings, so the map must outlive every call. A temporary map
// passed straight to lookup lives until the full expression ends, which is long enough only when
// the lookup is used within that expression.
vorlen::core::EnvLookup lookup(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

struct Case {
  std::string name;
  Env env;
  // Without local variables the expected local values fall back to the global ones: RANK=3 with
  // WORLD_SIZE=8 gives local rank 3 of 8.
  int rank, world, local_rank, local_world;
  // The pair of variable names that supplied rank and world, or empty when no launcher's variables
  // are set and the job is rank 0 of 1.
  std::string source;
};

TEST(RankEnvironment, PrecedenceAndLocalSizes) {
  const std::vector<Case> cases = {
      {"plain", {}, 0, 1, 0, 1, ""},
      {"torchrun",
       {{"RANK", "3"}, {"WORLD_SIZE", "8"}, {"LOCAL_RANK", "1"}, {"LOCAL_WORLD_SIZE", "2"}},
       3,
       8,
       1,
       2,
       "RANK/WORLD_SIZE"},
      {"torchrun without local variables", {{"RANK", "3"}, {"WORLD_SIZE", "8"}}, 3, 8, 3, 8, "RANK/WORLD_SIZE"},
      {"slurm",
       {{"SLURM_PROCID", "5"}, {"SLURM_NTASKS", "6"}, {"SLURM_LOCALID", "2"}, {"SLURM_NTASKS_PER_NODE", "3"}},
       5,
       6,
       2,
       3,
       "SLURM_PROCID/SLURM_NTASKS"},
      {"open mpi",
       {{"OMPI_COMM_WORLD_RANK", "1"},
        {"OMPI_COMM_WORLD_SIZE", "4"},
        {"OMPI_COMM_WORLD_LOCAL_RANK", "1"},
        {"OMPI_COMM_WORLD_LOCAL_SIZE", "4"}},
       1,
       4,
       1,
       4,
       "OMPI_COMM_WORLD_RANK/OMPI_COMM_WORLD_SIZE"},
      // torchrun inside an allocation: its own variables win over Slurm's, and Slurm's over Open MPI's.
      {"torchrun over slurm",
       {{"RANK", "1"}, {"WORLD_SIZE", "2"}, {"SLURM_PROCID", "7"}, {"SLURM_NTASKS", "9"}},
       1,
       2,
       1,
       2,
       "RANK/WORLD_SIZE"},
      {"slurm over open mpi",
       {{"SLURM_PROCID", "0"}, {"SLURM_NTASKS", "2"}, {"OMPI_COMM_WORLD_RANK", "1"}, {"OMPI_COMM_WORLD_SIZE", "2"}},
       0,
       2,
       0,
       2,
       "SLURM_PROCID/SLURM_NTASKS"},
      // A family without a local size takes another launcher's, then the world.
      {"local size from another family",
       {{"RANK", "0"}, {"WORLD_SIZE", "4"}, {"SLURM_NTASKS_PER_NODE", "2"}},
       0,
       4,
       0,
       2,
       "RANK/WORLD_SIZE"},
      {"empty counts as unset",
       {{"RANK", ""}, {"WORLD_SIZE", ""}, {"SLURM_PROCID", "1"}, {"SLURM_NTASKS", "2"}},
       1,
       2,
       1,
       2,
       "SLURM_PROCID/SLURM_NTASKS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup refers to the map inside the table row, which outlives this call.
    const auto job = vorlen::core::rank_environment(lookup(c.env));
    EXPECT_EQ(job.rank, c.rank);
    EXPECT_EQ(job.world_size, c.world);
    EXPECT_EQ(job.local_rank, c.local_rank);
    EXPECT_EQ(job.local_world_size, c.local_world);
    EXPECT_EQ(job.source, c.source);
  }
}

TEST(RankEnvironment, RefusalsNameTheVariable) {
  // Each environment is paired with a fragment of the expected message. Half a pair is refused in
  // either direction, and a rank must lie below the world size, so rank 5 of 2 fails. A malformed
  // LOCAL_RANK is refused too, although leaving it out would be accepted.
  const std::vector<std::pair<Env, std::string>> cases = {
      {{{"RANK", "0"}}, "RANK is set but WORLD_SIZE is not"},
      {{{"SLURM_NTASKS", "2"}}, "SLURM_NTASKS is set but SLURM_PROCID is not"},
      {{{"RANK", "x"}, {"WORLD_SIZE", "2"}}, "environment variable RANK='x' is not a non-negative integer"},
      {{{"RANK", "-1"}, {"WORLD_SIZE", "2"}}, "RANK='-1'"},
      {{{"RANK", "0"}, {"WORLD_SIZE", "99999999999999999999"}}, "WORLD_SIZE='99999999999999999999'"},
      {{{"RANK", "0"}, {"WORLD_SIZE", "0"}}, "WORLD_SIZE must be at least 1, got 0"},
      {{{"RANK", "5"}, {"WORLD_SIZE", "2"}}, "RANK=5 is outside the world of WORLD_SIZE=2"},
      {{{"RANK", "0"}, {"WORLD_SIZE", "2"}, {"LOCAL_RANK", "one"}}, "LOCAL_RANK='one'"},
  };
  for (const auto& [env, message] : cases) {
    try {
      vorlen::core::rank_environment(lookup(env));
      // Reached only when nothing was thrown. An exception that is not a ValueError passes the
      // handler below and fails the test as well.
      ADD_FAILURE() << message << ": accepted";
    } catch (const vorlen::ValueError& e) {
      // A substring search, because some rows give only the part that names the variable and its
      // value, such as RANK='-1'.
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

// torchrun's static mode serves the store itself; its c10d mode and other launchers do not.
TEST(RankEnvironment, TorchrunsOwnStore) {
  const Env base = {{"RANK", "1"}, {"WORLD_SIZE", "2"}};
  // Takes the map by value so it can be completed here. Map insertion keeps existing keys, so base
  // only fills in what a case has not set itself.
  auto with = [&](Env extra) {
    extra.insert(base.begin(), base.end());
    return vorlen::core::rank_environment(lookup(extra));
  };
  const auto stat = with(
      {{"TORCHELASTIC_USE_AGENT_STORE", "True"}, {"TORCHELASTIC_RESTART_COUNT", "2"}, {"TORCHELASTIC_RUN_ID", "none"}});
  EXPECT_TRUE(stat.agent_store);
  EXPECT_EQ(stat.restart_count, 2);
  EXPECT_EQ(stat.elastic_run_id, "none");
  // The value counts, not mere presence: "False" gives the same result as leaving the variable
  // out.
  EXPECT_FALSE(with({{"TORCHELASTIC_USE_AGENT_STORE", "False"}}).agent_store);
  EXPECT_FALSE(with({}).agent_store);
  // Only beside torchrun's own rank variables.
  EXPECT_FALSE(vorlen::core::rank_environment(
                   lookup({{"SLURM_PROCID", "0"}, {"SLURM_NTASKS", "2"}, {"TORCHELASTIC_USE_AGENT_STORE", "True"}}))
                   .agent_store);
}

TEST(RankEnvironment, LocalProcessesForSharingTheMachine) {
  // The first argument is the world size, which is the answer when no launcher gives a local size.
  EXPECT_EQ(vorlen::core::local_processes(8, lookup({})), 8);
  EXPECT_EQ(vorlen::core::local_processes(8, lookup({{"LOCAL_WORLD_SIZE", "2"}})), 2);
  EXPECT_EQ(vorlen::core::local_processes(2, lookup({{"OMPI_COMM_WORLD_LOCAL_SIZE", "16"}})), 2);  // at most the world
  // A local size of 0 is passed over and the next family's 3 is used, within the world of 4. This
  // differs from WORLD_SIZE=0, which rank_environment refuses.
  EXPECT_EQ(vorlen::core::local_processes(4, lookup({{"LOCAL_WORLD_SIZE", "0"}, {"SLURM_NTASKS_PER_NODE", "3"}})), 3);
}

}  // namespace
