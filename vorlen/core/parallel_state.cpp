#include "vorlen/core/parallel_state.h"

#include <torch/cuda.h>
#include <torch/csrc/distributed/c10d/PrefixStore.hpp>
#include <torch/csrc/distributed/c10d/ProcessGroupGloo.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "vorlen/common/errors.h"
#include "vorlen/core/group_backend.h"
#include "vorlen/core/log.h"
#include "vorlen/core/process_group.h"
#include "vorlen/core/rendezvous.h"
#include "vorlen/core/shm_allreduce.h"
#include "vorlen/core/shm_p2p.h"

namespace vorlen::core::parallel_state {
namespace {

struct State {
  bool distributed = false;
  int rank = 0;
  int world_size = 1;
  std::chrono::milliseconds timeout{300000};
  std::string job_id;
  std::unique_ptr<StoreServer> server;  // rank 0
  c10::intrusive_ptr<JobStore> store;
  std::vector<RankRecord> roster;
  std::shared_ptr<const PeerMonitor> peers;
  std::shared_ptr<::gloo::transport::Device> device;
  GroupPtr world;
  int generation = 0;  // bumps on every rebuild so store prefixes never collide

  bool model_parallel = false;
  int tp = 1, pp = 1, dp = 1;
  GroupPtr tensor, pipeline, data;
  GroupPtr embedding;  // pp > 1, first and last stage only
};

State& state() {
  static State s;
  return s;
}

GroupPtr single_group() {
  int r = state().rank;
  return std::make_shared<Group>(std::vector<int>{r}, r, nullptr, state().timeout);
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string string_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string megabytes(uint64_t bytes) {
  std::ostringstream os;
  if (bytes >= (uint64_t{1} << 20))
    os << (bytes >> 20) << " MB";
  else
    os << (bytes >> 10) << " KB";
  return os.str();
}

// ---- which groups reduce through shared memory ----

// A group of the layout, as every rank enumerates it.
struct GroupSpec {
  std::string kind;  // "tensor", "data", "pipeline", "world"
  std::vector<int> ranks;
  std::string prefix;
};

// The shared-memory slot a group gets (0: Gloo, for `reason`).
struct ShmChoice {
  size_t slot = 0;
  std::string reason;
};

// Everything that rules shared memory out for a group, before any budget.
std::string shm_obstacle(const GroupSpec& g) {
  if (const char* v = std::getenv("VORLEN_SHM_ALLREDUCE"); v && std::string(v) == "0")
    return "turned off by VORLEN_SHM_ALLREDUCE=0";
  const auto& roster = state().roster;
  std::set<std::string> hosts;
  for (int r : g.ranks) hosts.insert(roster[r].shm_id);
  if (hosts.size() > 1) return str_cat("members on ", hosts.size(), " hosts");
  if (static_cast<int>(g.ranks.size()) > ShmAllReduce::kMaxMembers)
    return str_cat("more than ", ShmAllReduce::kMaxMembers, " members");
  return "";
}

// Shared memory is left to other users too: a quarter of the free space is never planned.
uint64_t shm_budget(uint64_t free_bytes) { return free_bytes / 4 * 3; }

// Group rank 0 creates the segment with the slot it planned and publishes its name and slot;
// every member maps it, and all agree over Gloo before using it: any member that cannot map
// it (or must not: VORLEN_SHM_ALLREDUCE=0 on that rank), or a creator that cannot reserve it,
// sends the whole group back to Gloo. The agreement runs in every group, so members never
// take different paths. The name is removed as soon as every member has mapped it, so
// nothing is left behind by a crash. Returns the outcome for the log.
std::string setup_shared_memory(c10d::Store& store, const Group& group, Group::Backend& backend,
                                const ShmChoice& choice) {
  std::shared_ptr<ShmAllReduce> shm;
  std::string why = choice.reason;
  if (group.rank() == 0) {
    static int counter = 0;
    const std::string name = str_cat("vorlen-", getpid(), "-", ++counter);
    if (choice.slot > 0) {
      try {
        shm = std::make_shared<ShmAllReduce>(name, true, 0, group.size(), choice.slot, group.timeout());
      } catch (const std::exception& e) {
        why = str_cat("segment could not be created: ", e.what());
      }
    }
    store.set("shm", bytes_of(shm ? str_cat(name, "\n", choice.slot) : "!" + why));
  } else if (why.empty()) {
    const std::string v = string_of(store.get("shm"));
    if (!v.empty() && v[0] == '!') {
      why = v.substr(1);
    } else {
      const auto nl = v.find('\n');
      try {
        shm = std::make_shared<ShmAllReduce>(v.substr(0, nl), false, group.rank(), group.size(),
                                             std::stoull(v.substr(nl + 1)), group.timeout());
      } catch (const std::exception& e) {
        why = str_cat("rank ", group.ranks()[group.rank()], " could not map the segment: ", e.what());
      }
    }
    if (!shm) store.set(str_cat("shm-failed/", group.rank()), bytes_of(why));
  } else {
    store.set(str_cat("shm-failed/", group.rank()), bytes_of(str_cat("rank ", group.ranks()[group.rank()], ": ", why)));
  }
  at::Tensor ok = at::full({1}, shm ? 1.0f : 0.0f);
  group.all_reduce(ok, ReduceOp::MIN);  // over Gloo; also: every member has mapped the segment
  if (shm) shm->unlink();
  if (ok.item<float>() > 0.5f) {
    backend.shm = shm;
    return str_cat("shared memory, ", group.size(), " x ", megabytes(shm->slot_bytes()));
  }
  if (group.rank() == 0 && shm)  // the creator succeeded: a member's reason
    for (int j = 1; j < group.size(); ++j)
      if (store.check({str_cat("shm-failed/", j)})) {
        why = string_of(store.get(str_cat("shm-failed/", j)));
        break;
      }
  return "Gloo: " + (why.empty() ? std::string("a member could not map the segment") : why);
}

// Pipeline groups wholly on one host send their activations and gradients between
// neighbouring stages through shared memory (VORLEN_SHM_P2P=0 keeps them on Gloo).
std::string p2p_obstacle(const GroupSpec& g) {
  if (const char* v = std::getenv("VORLEN_SHM_P2P"); v && std::string(v) == "0")
    return "turned off by VORLEN_SHM_P2P=0";
  const auto& roster = state().roster;
  std::set<std::string> hosts;
  for (int r : g.ranks) hosts.insert(roster[r].shm_id);
  if (hosts.size() > 1) return str_cat("members on ", hosts.size(), " hosts");
  if (static_cast<int>(g.ranks.size()) > ShmP2P::kMaxMembers)
    return str_cat("more than ", ShmP2P::kMaxMembers, " members");
  return "";
}

// Rings of this size per direction: a micro-batch's activations of a mid-sized model fit in
// two records; larger messages stream through.
constexpr size_t kP2PRingBytes = size_t{8} << 20;

// As setup_shared_memory: group rank 0 creates the segment (when a quarter of the free space
// holds it), every member maps it, all agree over Gloo, and the name is removed at once.
std::string setup_shared_p2p(c10d::Store& store, const Group& group, Group::Backend& backend, std::string why) {
  std::shared_ptr<ShmP2P> p2p;
  if (group.rank() == 0) {
    static int counter = 0;
    const std::string name = str_cat("vorlen-p2p-", getpid(), "-", ++counter);
    const uint64_t need = ShmP2P::segment_bytes(group.size(), kP2PRingBytes);
    if (why.empty() && shm_free_bytes() / 4 < need)
      why = str_cat("shared-memory budget: ", megabytes(shm_free_bytes()), " free in ", shm_directory());
    if (why.empty()) {
      try {
        p2p = std::make_shared<ShmP2P>(name, true, 0, group.size(), kP2PRingBytes, group.timeout());
      } catch (const std::exception& e) {
        why = str_cat("segment could not be created: ", e.what());
      }
    }
    store.set("shm-p2p", bytes_of(p2p ? name : "!" + why));
  } else if (why.empty()) {
    const std::string v = string_of(store.get("shm-p2p"));
    if (!v.empty() && v[0] == '!') {
      why = v.substr(1);
    } else {
      try {
        p2p = std::make_shared<ShmP2P>(v, false, group.rank(), group.size(), kP2PRingBytes, group.timeout());
      } catch (const std::exception& e) {
        why = str_cat("rank ", group.ranks()[group.rank()], " could not map the segment: ", e.what());
      }
    }
  }
  at::Tensor ok = at::full({1}, p2p ? 1.0f : 0.0f);
  group.all_reduce(ok, ReduceOp::MIN);  // also: every member has mapped the segment
  if (p2p) p2p->unlink();
  if (ok.item<float>() > 0.5f) {
    backend.p2p = p2p;
    return str_cat("shared memory, ", megabytes(kP2PRingBytes), " rings");
  }
  return "Gloo: " + (why.empty() ? std::string("a member could not use shared memory") : why);
}

// Builds the group of `spec` (only members call this, all with the same spec, in the same
// global order of groups). Returns the group and, on group rank 0, the path it takes.
GroupPtr make_group(const GroupSpec& spec, const ShmChoice& choice, std::string* outcome) {
  State& s = state();
  if (spec.ranks.size() == 1) return std::make_shared<Group>(spec.ranks, s.rank, nullptr, s.timeout);
  ProcessGroupOptions options;
  options.kind = backend_for(current_device());
  options.timeout = s.timeout;
  options.gloo_device = s.device;
  auto store = c10::make_intrusive<c10d::PrefixStore>(spec.prefix, s.store);
  const int my = static_cast<int>(std::find(spec.ranks.begin(), spec.ranks.end(), s.rank) - spec.ranks.begin());
  auto backend = std::make_shared<Group::Backend>();
  backend->name = spec.kind;
  backend->peers = s.peers;
  try {
    backend->pg = make_process_group(store, my, static_cast<int>(spec.ranks.size()), options);
  } catch (...) {
    raise_comm_error(*backend, spec.ranks, s.rank, "connect", -1, s.timeout);
  }
  auto group = std::make_shared<Group>(spec.ranks, s.rank, backend, s.timeout);
  const std::string path = setup_shared_memory(*store, *group, *backend, choice);
  if (spec.kind == "pipeline") {
    const std::string p2p = setup_shared_p2p(*store, *group, *backend, p2p_obstacle(spec));
    if (group->rank() == 0) s.store->set("p2p/" + spec.prefix, bytes_of(p2p));
  }
  if (group->rank() == 0) {
    s.store->set("paths/" + spec.prefix, bytes_of(path));
    if (outcome) *outcome = path;
  }
  return group;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// Longest timeout accepted from the environment (a year).
constexpr int64_t kMaxSeconds = 86400 * 365;

// A number of seconds from `name` when it is set.
std::optional<std::chrono::seconds> env_seconds(const char* name) {
  const char* v = env_value(name);
  if (!v) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long x = std::strtoll(v, &end, 10);
  if (end == v || *end != '\0' || errno == ERANGE || x < 1 || x > kMaxSeconds)
    throw ValueError(str_cat(name, "='", v, "' is not a positive number of seconds"));
  return std::chrono::seconds(x);
}

// Job ids go into store keys and messages: printable, no spaces.
void check_job_id(const std::string& id) {
  const bool ok = !id.empty() && id.size() <= 200 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string("._:/@+-[]").find(c) != std::string::npos;
  });
  if (!ok) throw ValueError(str_cat("job id '", id, "' must be 1 to 200 letters, digits or ._:/@+-[] characters"));
}

}  // namespace

DistributedOptions options_from_env(const GivenOptions& given) {
  const RankEnvironment job = rank_environment();
  DistributedOptions o;
  o.rank = job.rank;
  o.world_size = job.world_size;
  if (const char* addr = env_value("MASTER_ADDR")) o.master_addr = addr;
  if (job.world_size > 1) {
    const char* port = env_value("MASTER_PORT");
    if (!port)
      throw ValueError(str_cat("MASTER_PORT is not set: a job of ", job.world_size, " processes (", job.source,
                               ") needs the port of rank 0's rendezvous; set MASTER_PORT (and MASTER_ADDR on "
                               "several machines)"));
    char* end = nullptr;
    const long x = std::strtol(port, &end, 10);
    if (end == port || *end != '\0' || x < 1 || x > 65535)
      throw ValueError(str_cat("MASTER_PORT=", port, " is not a TCP port"));
    o.master_port = static_cast<int>(x);
  }
  if (given.timeout)
    o.timeout = *given.timeout;
  else if (auto t = env_seconds("VORLEN_TIMEOUT_S"))
    o.timeout = *t;
  if (given.rendezvous_timeout)
    o.rendezvous_timeout = *given.rendezvous_timeout;
  else if (auto t = env_seconds("VORLEN_RDZV_TIMEOUT_S"))
    o.rendezvous_timeout = *t;
  o.job_id = !given.job_id.empty() ? given.job_id : env_or_empty("VORLEN_JOB_ID");
  o.agent_store = job.agent_store;
  o.agent_attempt = job.restart_count;
  o.iface = !given.iface.empty() ? given.iface : env_or_empty("VORLEN_IFACE");
  return o;
}

void init_distributed(const DistributedOptions& o) {
  if (o.world_size < 1 || o.rank < 0 || o.rank >= o.world_size)
    throw ValueError(str_cat("invalid rank ", o.rank, " for world size ", o.world_size));
  if (o.master_port <= 0 || o.master_port > 65535) throw ValueError(str_cat("invalid master port ", o.master_port));
  if (o.timeout.count() <= 0 || o.rendezvous_timeout.count() <= 0)
    throw ValueError("the collective and rendezvous timeouts must be positive");
  std::string job_id = o.job_id;
  if (job_id.empty()) job_id = env_or_empty("VORLEN_JOB_ID");
  if (job_id.empty()) job_id = str_cat(o.master_addr, ":", o.master_port, "/", o.world_size);
  check_job_id(job_id);
  std::string iface = o.iface;
  if (iface.empty()) iface = env_or_empty("GLOO_SOCKET_IFNAME");
  if (auto comma = iface.find(','); comma != std::string::npos) iface.resize(comma);  // a list: the first

  destroy_distributed();
  State& s = state();
  s.rank = o.rank;
  s.world_size = o.world_size;
  s.timeout = o.timeout;
  s.job_id = job_id;
  if (o.world_size > 1) {
    JoinOptions j;
    j.rank = o.rank;
    j.world_size = o.world_size;
    j.master_addr = o.master_addr;
    j.master_port = o.master_port;
    j.job_id = job_id;
    j.secret = env_or_empty("VORLEN_JOB_SECRET");
    j.iface = iface;
    j.rendezvous_timeout = o.rendezvous_timeout;
    j.timeout = o.timeout;
    j.agent_store = o.agent_store;
    j.agent_attempt = o.agent_attempt;
    Joined joined = join(j);
    s.server = std::move(joined.server);
    s.store = joined.store;
    s.roster = std::move(joined.roster);
    s.peers = std::make_shared<PeerMonitor>(s.store, s.roster, s.rank);
    s.device = c10d::ProcessGroupGloo::createDeviceForHostname(s.roster[s.rank].gloo_address);
    if (s.rank == 0) {
      log_line(roster_summary(job_id, s.roster, joined.seconds));
      if (j.agent_store)
        log_line(str_cat("rendezvous: joined the launcher's store at ", o.master_addr, ":", o.master_port,
                         " as a client (torchrun's static rendezvous); that store checks no one: anyone who can "
                         "reach the port can read and write the job's keys. Keep MASTER_PORT on a private "
                         "network, or start the job with vorlen's --nproc or torchrun --rdzv-backend c10d and "
                         "VORLEN_JOB_SECRET"));
      else if (j.secret.empty())
        log_line(str_cat("rendezvous: VORLEN_JOB_SECRET is not set, so joining ranks are checked by job id (", job_id,
                         ") only and anyone who can reach port ", o.master_port,
                         " and guess it can join; set VORLEN_JOB_SECRET to the same random value of 16 or more "
                         "characters for every rank, e.g. export VORLEN_JOB_SECRET=$(head -c 32 /dev/urandom | od "
                         "-An -tx1 | tr -d ' \\n') before starting the launcher"));
    }
  }
  s.distributed = true;
  if (o.world_size == 1) return;
  GroupSpec world{"world", {}, "world/" + std::to_string(++s.generation)};
  for (int i = 0; i < o.world_size; ++i) world.ranks.push_back(i);
  // The world carries barriers and small reductions: a small slot, decided by its creator.
  ShmChoice choice;
  choice.reason = shm_obstacle(world);
  if (choice.reason.empty()) {
    const uint64_t free_bytes = s.rank == 0 ? shm_free_bytes() : 0;
    const auto slots = plan_segments(shm_budget(free_bytes) / 4, {SegmentRequest{0, o.world_size, size_t{1} << 20}});
    choice.slot = slots[0];  // members learn the slot from the creator
    if (s.rank == 0 && choice.slot == 0)
      choice.reason = str_cat("shared-memory budget: ", megabytes(free_bytes), " free in ", shm_directory());
  }
  std::string outcome;
  s.world = make_group(world, choice, &outcome);
  if (s.rank == 0) log_line(str_cat("all-reduce in the world group: ", outcome));
}

bool is_distributed_initialized() { return state().distributed; }

void destroy_distributed() {
  destroy_model_parallel();
  State& s = state();
  s.world.reset();
  s.peers.reset();
  s.device.reset();
  s.roster.clear();
  // Groups still held elsewhere keep the client object alive; its connection ends here, so
  // rank 0's server sees every rank leave.
  if (s.store) s.store->close();
  s.store.reset();
  s.server.reset();  // rank 0: serves until the other ranks have left (bounded)
  s.distributed = false;
  s.rank = 0;
  s.world_size = 1;
  s.job_id.clear();
}

int get_rank() { return state().rank; }
int get_world_size() { return state().world_size; }
const std::string& get_job_id() { return state().job_id; }
GroupPtr get_world_group() {
  if (!state().world) state().world = single_group();
  return state().world;
}
void barrier() { get_world_group()->barrier(); }

// Embedding groups, one per (data, model) pair when pp > 1: its first and last pipeline stage,
// which hold the two copies of a tied embedding. Only their members build them.
static void build_embedding_group(int pipe, int data, int model, int gen) {
  State& s = state();
  if (s.pp < 2 || (pipe != 0 && pipe != s.pp - 1)) return;
  GroupSpec spec{"embedding",
                 {global_rank_of(0, data, model), global_rank_of(s.pp - 1, data, model)},
                 str_cat("emb/", gen, "/", data, "/", model)};
  // One all-reduce per step: Gloo, outside the shared-memory budget.
  s.embedding = make_group(spec, ShmChoice{0, "a tied-weight group, reduced once per step"}, nullptr);
}

void initialize_model_parallel(int tp, int pp) {
  State& s = state();
  if (tp < 1 || pp < 1 || s.world_size % (tp * pp) != 0)
    throw ValueError(str_cat("tensor-parallel size (", tp, ") x pipeline-parallel size (", pp,
                             ") must divide the world size (", s.world_size, ")"));
  destroy_model_parallel();
  s.tp = tp;
  s.pp = pp;
  s.dp = s.world_size / (tp * pp);
  const int gen = ++s.generation;

  // Every rank enumerates all groups in the same global order and builds the ones it is in.
  std::vector<GroupSpec> specs;
  for (int p = 0; p < pp; ++p)
    for (int d = 0; d < s.dp; ++d) {
      GroupSpec g{"tensor", {}, str_cat("tp/", gen, "/", p, "/", d)};
      for (int m = 0; m < tp; ++m) g.ranks.push_back(global_rank_of(p, d, m));
      specs.push_back(g);
    }
  for (int p = 0; p < pp; ++p)
    for (int m = 0; m < tp; ++m) {
      GroupSpec g{"data", {}, str_cat("dp/", gen, "/", p, "/", m)};
      for (int d = 0; d < s.dp; ++d) g.ranks.push_back(global_rank_of(p, d, m));
      specs.push_back(g);
    }
  for (int d = 0; d < s.dp; ++d)
    for (int m = 0; m < tp; ++m) {
      GroupSpec g{"pipeline", {}, str_cat("pp/", gen, "/", d, "/", m)};
      for (int p = 0; p < pp; ++p) g.ranks.push_back(global_rank_of(p, d, m));
      specs.push_back(g);
    }

  // Shared memory: the groups wholly on this host share its free space, by expected traffic
  // (tensor and data groups first, then pipeline). The host's lowest rank measures it once
  // every rank has released its previous groups, so that all members plan alike.
  std::vector<ShmChoice> choices(specs.size());
  if (s.world_size > 1) {
    const std::string& here = s.roster[s.rank].shm_id;
    std::vector<size_t> local;
    std::vector<SegmentRequest> requests;
    for (size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].ranks.size() < 2) continue;
      choices[i].reason = shm_obstacle(specs[i]);
      if (!choices[i].reason.empty() || s.roster[specs[i].ranks[0]].shm_id != here) continue;
      local.push_back(i);
      const bool heavy = specs[i].kind != "pipeline";
      requests.push_back(
          {heavy ? 0 : 1, static_cast<int>(specs[i].ranks.size()), heavy ? size_t{8} << 20 : size_t{2} << 20});
    }
    get_world_group()->barrier();
    if (!requests.empty()) {
      int leader = s.rank;
      for (const auto& r : s.roster)
        if (r.shm_id == here) leader = std::min(leader, r.rank);
      const std::string key = str_cat("shm-free/", gen, "/", leader);
      uint64_t free_bytes = 0;
      if (s.rank == leader) {
        free_bytes = shm_free_bytes();
        s.store->set(key, bytes_of(std::to_string(free_bytes)));
      } else {
        free_bytes = std::stoull(string_of(s.store->get(key)));
      }
      const auto slots = plan_segments(shm_budget(free_bytes), requests);
      for (size_t k = 0; k < local.size(); ++k) {
        choices[local[k]].slot = slots[k];
        if (slots[k] == 0)
          choices[local[k]].reason = str_cat("shared-memory budget: ", megabytes(free_bytes), " free in ",
                                             shm_directory(), " for ", local.size(), " groups");
      }
    }
  }

  for (size_t i = 0; i < specs.size(); ++i) {
    const auto& g = specs[i];
    if (std::find(g.ranks.begin(), g.ranks.end(), s.rank) == g.ranks.end()) continue;
    GroupPtr built = make_group(g, choices[i], nullptr);
    if (g.kind == "tensor")
      s.tensor = built;
    else if (g.kind == "data")
      s.data = built;
    else
      s.pipeline = built;
  }
  build_embedding_group(get_pipeline_model_parallel_rank(), get_data_parallel_rank(), get_tensor_model_parallel_rank(),
                        gen);
  s.model_parallel = true;
  if (s.world_size == 1) return;
  // No rank leaves before every group is built: rank 0 may not stop serving the store early.
  get_world_group()->barrier();
  if (s.rank == 0) {
    std::vector<std::string> keys;
    std::vector<const GroupSpec*> shown;
    for (const auto& g : specs)
      if (g.ranks.size() > 1) {
        keys.push_back("paths/" + g.prefix);
        shown.push_back(&g);
      }
    const auto paths = s.store->multi_get(keys);
    std::string line = str_cat("all-reduce paths (tp ", tp, ", pp ", pp, ", dp ", s.dp, "):");
    bool first = true;
    for (const char* kind : {"tensor", "data", "pipeline"}) {
      std::vector<std::pair<std::string, int>> counts;  // outcome -> groups, in order of first appearance
      for (size_t k = 0; k < shown.size(); ++k) {
        if (shown[k]->kind != kind) continue;
        const std::string p = paths[k] ? string_of(*paths[k]) : "unknown";
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == p; });
        if (it == counts.end())
          counts.push_back({p, 1});
        else
          ++it->second;
      }
      if (counts.empty()) continue;
      line += str_cat(first ? " " : "; ", kind, ": ");
      first = false;
      for (size_t c = 0; c < counts.size(); ++c)
        line += str_cat(c ? ", " : "", counts[c].first, " (", counts[c].second,
                        counts[c].second == 1 ? " group)" : " groups)");
    }
    if (!first) log_line(line);
    // Transfers between pipeline stages, the same way.
    std::vector<std::string> p2p_keys;
    for (const auto* g : shown)
      if (g->kind == "pipeline") p2p_keys.push_back("p2p/" + g->prefix);
    if (!p2p_keys.empty()) {
      std::vector<std::pair<std::string, int>> counts;
      for (const auto& v : s.store->multi_get(p2p_keys)) {
        const std::string p = v ? string_of(*v) : "unknown";
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == p; });
        if (it == counts.end())
          counts.push_back({p, 1});
        else
          ++it->second;
      }
      std::string p2p = "pipeline transfers:";
      for (size_t c = 0; c < counts.size(); ++c)
        p2p += str_cat(c ? ", " : " ", counts[c].first, " (", counts[c].second,
                       counts[c].second == 1 ? " group)" : " groups)");
      log_line(p2p);
    }
  }
}

bool model_parallel_is_initialized() { return state().model_parallel; }

void destroy_model_parallel() {
  State& s = state();
  s.tensor.reset();
  s.pipeline.reset();
  s.data.reset();
  s.embedding.reset();
  s.model_parallel = false;
  s.tp = s.pp = s.dp = 1;
}

int global_rank_of(int pipe, int data, int model) {
  const State& s = state();
  return (pipe * s.dp + data) * s.tp + model;
}

int get_tensor_model_parallel_world_size() { return state().tp; }
int get_tensor_model_parallel_rank() { return state().rank % state().tp; }
GroupPtr get_tensor_model_parallel_group() { return state().tensor ? state().tensor : single_group(); }
int get_tensor_model_parallel_src_rank() { return state().rank - get_tensor_model_parallel_rank(); }

int get_pipeline_model_parallel_world_size() { return state().pp; }
int get_pipeline_model_parallel_rank() {
  const State& s = state();
  return s.rank / (s.tp * s.dp);
}
GroupPtr get_pipeline_model_parallel_group() { return state().pipeline ? state().pipeline : single_group(); }
bool is_pipeline_first_stage() { return get_pipeline_model_parallel_rank() == 0; }
bool is_pipeline_last_stage() {
  return get_pipeline_model_parallel_rank() == get_pipeline_model_parallel_world_size() - 1;
}
int get_pipeline_model_parallel_next_rank() {
  const State& s = state();
  int p = (get_pipeline_model_parallel_rank() + 1) % s.pp;
  return global_rank_of(p, get_data_parallel_rank(), get_tensor_model_parallel_rank());
}
int get_pipeline_model_parallel_prev_rank() {
  const State& s = state();
  int p = (get_pipeline_model_parallel_rank() + s.pp - 1) % s.pp;
  return global_rank_of(p, get_data_parallel_rank(), get_tensor_model_parallel_rank());
}

int get_data_parallel_world_size() { return state().dp; }
int get_data_parallel_rank() {
  const State& s = state();
  // Dividing by tp numbers the tensor groups across all stages; the modulo removes the stage. Rank
  // 7 with tp 2 and dp 2 gives 3 % 2 = 1.
  return (s.rank / s.tp) % s.dp;
}
GroupPtr get_data_parallel_group() { return state().data ? state().data : single_group(); }

GroupPtr get_embedding_group() { return state().embedding; }

c10::Device current_device() {
  if (torch::cuda::is_available()) {
    int n = static_cast<int>(torch::cuda::device_count());
    int local = get_rank();
    // Without LOCAL_RANK the global rank is used, so rank 5 on a host with 4 devices picks device
    // 1.
    if (const char* lr = std::getenv("LOCAL_RANK"); lr && *lr) local = std::atoi(lr);
    return c10::Device(c10::kCUDA, static_cast<c10::DeviceIndex>(local % n));
  }
  return c10::Device(c10::kCPU);
}

}  // namespace vorlen::core::parallel_state
