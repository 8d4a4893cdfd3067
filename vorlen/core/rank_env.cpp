/*
 * Turns the launcher's environment variables into one RankEnvironment, reading them through the
 * EnvLookup it is given, so a caller can supply another source than the process environment.
 * rank_environment walks a table of families and returns from inside the loop at the first one
 * present, so variables of a later family matter only as a fallback for the local size. Values
 * that place the process in the job go through non_negative, which throws on bad text, while local
 * sizes go through first_positive, which skips it.
 */
#include "vorlen/core/rank_env.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "vorlen/common/errors.h"

namespace vorlen::core {

namespace {

struct Family {
  const char* rank;
  const char* size;
  const char* local_rank;
  const char* local_size;
};

// The RANK family must stay first: rank_environment recognises torchrun by comparing addresses
// with entry 0.
constexpr Family kFamilies[] = {
    {"RANK", "WORLD_SIZE", "LOCAL_RANK", "LOCAL_WORLD_SIZE"},
    {"SLURM_PROCID", "SLURM_NTASKS", "SLURM_LOCALID", "SLURM_NTASKS_PER_NODE"},
    {"OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE", "OMPI_COMM_WORLD_LOCAL_RANK", "OMPI_COMM_WORLD_LOCAL_SIZE"},
};

const char* lookup(const EnvLookup& env, const char* name) {
  const char* v = env(name);
  return (v && *v) ? v : nullptr;
}

std::optional<long long> parse_int(const char* text) {
  char* end = nullptr;
  // strtoll reports overflow through errno but does not reset it on success, so an old ERANGE
  // would reject a good value.
  errno = 0;
  const long long x = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE) return std::nullopt;
  return x;
}

// The variable must be set, as parse_int cannot take null. The upper bound of 2^30 keeps the cast
// to int in range.
int non_negative(const EnvLookup& env, const char* name) {
  const char* v = lookup(env, name);
  const auto x = parse_int(v);
  if (!x || *x < 0 || *x > (1 << 30))
    throw ValueError(str_cat("environment variable ", name, "='", v, "' is not a non-negative integer"));
  return static_cast<int>(*x);
}

// The first of `names` set to a positive integer.
std::optional<int> first_positive(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = lookup(env, name);
    if (!v) continue;
    const auto x = parse_int(v);
    // Text such as "4(x2)" fails to parse and moves on to the next name instead of throwing.
    if (x && *x >= 1 && *x <= (1 << 30)) return static_cast<int>(*x);
  }
  return std::nullopt;
}

}  // namespace

const char* process_env(const char* name) { return std::getenv(name); }

RankEnvironment rank_environment(const EnvLookup& env) {
  RankEnvironment job;
  for (const Family& f : kFamilies) {
    // Either variable selects the family, so a half-set one throws below rather than passing for a
    // single process.
    if (!lookup(env, f.rank) && !lookup(env, f.size)) continue;
    if (!lookup(env, f.rank)) throw ValueError(str_cat(f.size, " is set but ", f.rank, " is not"));
    if (!lookup(env, f.size)) throw ValueError(str_cat(f.rank, " is set but ", f.size, " is not"));
    job.rank = non_negative(env, f.rank);
    job.world_size = non_negative(env, f.size);
    job.source = str_cat(f.rank, "/", f.size);
    if (job.world_size < 1) throw ValueError(str_cat(f.size, " must be at least 1, got ", job.world_size));
    if (job.rank >= job.world_size)
      throw ValueError(str_cat(f.rank, "=", job.rank, " is outside the world of ", f.size, "=", job.world_size));
    job.local_rank = lookup(env, f.local_rank) ? non_negative(env, f.local_rank) : job.rank;
    job.local_world_size =
        first_positive(env, {f.local_size, "LOCAL_WORLD_SIZE", "SLURM_NTASKS_PER_NODE", "OMPI_COMM_WORLD_LOCAL_SIZE"})
            .value_or(job.world_size);
    if (&f == &kFamilies[0]) {  // torchrun's own variables beside its RANK and WORLD_SIZE
      if (const char* v = lookup(env, "TORCHELASTIC_USE_AGENT_STORE")) job.agent_store = std::string(v) == "True";
      if (lookup(env, "TORCHELASTIC_RESTART_COUNT"))
        job.restart_count = non_negative(env, "TORCHELASTIC_RESTART_COUNT");
      if (const char* v = lookup(env, "TORCHELASTIC_RUN_ID")) job.elastic_run_id = v;
    }
    return job;
  }
  return job;
}

int local_processes(int world_size, const EnvLookup& env) {
  const auto n = first_positive(env, {"LOCAL_WORLD_SIZE", "SLURM_NTASKS_PER_NODE", "OMPI_COMM_WORLD_LOCAL_SIZE"});
  // A local size of 8 in a world of 4 gives 4.
  return n ? std::min(*n, world_size) : world_size;
}

}  // namespace vorlen::core
