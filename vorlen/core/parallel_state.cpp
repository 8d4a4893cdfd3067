#include "vorlen/core/parallel_state.h"

#include <torch/cuda.h>
#include <torch/csrc/distributed/c10d/PrefixStore.hpp>
#include <torch/csrc/distributed/c10d/TCPStore.hpp>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "vorlen/common/errors.h"
#include "vorlen/core/group_backend.h"
#include "vorlen/core/shm_allreduce.h"

namespace vorlen::core::parallel_state {
namespace {

struct State {
  bool distributed = false;
  int rank = 0;
  int world_size = 1;
  std::chrono::milliseconds timeout{300000};
  std::string master_addr = "127.0.0.1";
  c10::intrusive_ptr<c10d::Store> store;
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

// Loopback jobs bind Gloo to 127.0.0.1; multi-node jobs use the interface that the host
// name resolves to (or GLOO_SOCKET_IFNAME when set).
std::shared_ptr<::gloo::transport::Device> gloo_device() {
  if (const char* ifname = std::getenv("GLOO_SOCKET_IFNAME"); ifname && *ifname)
    return c10d::ProcessGroupGloo::createDeviceForInterface(ifname);
  if (state().master_addr == "127.0.0.1" || state().master_addr == "localhost")
    return c10d::ProcessGroupGloo::createDeviceForHostname("127.0.0.1");
  return c10d::ProcessGroupGloo::createDefaultDevice();
}

// This host's identity: host name and kernel boot id (containers may share a host name).
std::string host_identity() {
  char name[256] = {0};
  gethostname(name, sizeof(name) - 1);
  std::string id = name;
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  std::string b;
  if (boot >> b) id += "/" + b;
  return id;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string string_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// When every member of a group runs on this host, its all-reduces go through shared memory
// (VORLEN_SHM_ALLREDUCE=0 turns this off). Group rank 0 creates the segment; its name is
// removed as soon as every member has mapped it, so nothing is left behind by a crash.
std::shared_ptr<ShmAllReduce> make_shared_memory_reducer(c10d::Store& store, const Group& group) {
  if (const char* v = std::getenv("VORLEN_SHM_ALLREDUCE"); v && std::string(v) == "0") return nullptr;
  const std::string me = host_identity();
  store.set(str_cat("host/", group.rank()), bytes_of(me));
  bool local = true;
  for (int j = 0; j < group.size(); ++j) local = local && string_of(store.get(str_cat("host/", j))) == me;
  if (!local) return nullptr;
  // Members agree before using the segment: any member that cannot map it (or a creator that
  // cannot reserve it) sends the whole group back to Gloo.
  std::shared_ptr<ShmAllReduce> shm;
  try {
    if (group.rank() == 0) {
      static int counter = 0;
      const std::string name = str_cat("/vorlen-", getpid(), "-", ++counter);
      try {
        shm = std::make_shared<ShmAllReduce>(name, true, 0, group.size(), group.timeout());
        store.set("shm", bytes_of(name));
      } catch (...) {
        store.set("shm", bytes_of(""));
        throw;
      }
    } else {
      const std::string name = string_of(store.get("shm"));
      if (!name.empty()) shm = std::make_shared<ShmAllReduce>(name, false, group.rank(), group.size(), group.timeout());
    }
  } catch (const std::exception&) {
    shm.reset();
  }
  at::Tensor ok = at::full({1}, shm ? 1.0f : 0.0f);
  group.all_reduce(ok, ReduceOp::MIN);  // over Gloo; also: every member has mapped the segment
  if (shm) shm->unlink();
  return ok.item<float>() > 0.5f ? shm : nullptr;
}

// Builds a group over `ranks`; only members construct the Gloo process group (all members
// must call this with the same prefix, in the same global order of groups).
GroupPtr make_group(const std::vector<int>& ranks, const std::string& prefix) {
  State& s = state();
  if (ranks.size() == 1) return std::make_shared<Group>(ranks, s.rank, nullptr, s.timeout);
  auto options = c10d::ProcessGroupGloo::Options::create(s.timeout);
  options->devices.push_back(gloo_device());
  auto store = c10::make_intrusive<c10d::PrefixStore>(prefix, s.store);
  int my = static_cast<int>(std::find(ranks.begin(), ranks.end(), s.rank) - ranks.begin());
  auto backend = std::make_shared<Group::Backend>();
  backend->pg = c10::make_intrusive<c10d::ProcessGroupGloo>(store, my, static_cast<int>(ranks.size()), options);
  auto group = std::make_shared<Group>(ranks, s.rank, backend, s.timeout);
  backend->shm = make_shared_memory_reducer(*store, *group);
  return group;
}

int env_int(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw ValueError(str_cat("environment variable ", name, " is not set"));
  char* end = nullptr;
  long x = std::strtol(v, &end, 10);
  if (*end != '\0') throw ValueError(str_cat("environment variable ", name, "='", v, "' is not an integer"));
  return static_cast<int>(x);
}

}  // namespace

DistributedOptions options_from_env() {
  DistributedOptions o;
  o.rank = env_int("RANK");
  o.world_size = env_int("WORLD_SIZE");
  const char* addr = std::getenv("MASTER_ADDR");
  o.master_addr = (addr && *addr) ? addr : "127.0.0.1";
  o.master_port = env_int("MASTER_PORT");
  if (const char* t = std::getenv("VORLEN_TIMEOUT_S"); t && *t) o.timeout = std::chrono::seconds(std::atoi(t));
  return o;
}

void init_distributed(const DistributedOptions& o) {
  if (o.world_size < 1 || o.rank < 0 || o.rank >= o.world_size)
    throw ValueError(str_cat("invalid rank ", o.rank, " for world size ", o.world_size));
  if (o.master_port <= 0 || o.master_port > 65535) throw ValueError(str_cat("invalid master port ", o.master_port));
  destroy_distributed();
  State& s = state();
  s.rank = o.rank;
  s.world_size = o.world_size;
  s.timeout = o.timeout;
  s.master_addr = o.master_addr;
  if (o.world_size > 1) {
    c10d::TCPStoreOptions so;
    so.port = static_cast<std::uint16_t>(o.master_port);
    so.isServer = o.rank == 0;
    so.numWorkers = o.world_size;
    so.waitWorkers = true;
    so.timeout = o.timeout;
    s.store = c10::make_intrusive<c10d::TCPStore>(o.master_addr, so);
  }
  s.distributed = true;
  std::vector<int> all(o.world_size);
  for (int i = 0; i < o.world_size; ++i) all[i] = i;
  s.world = make_group(all, "world/" + std::to_string(++s.generation));
}

bool is_distributed_initialized() { return state().distributed; }

void destroy_distributed() {
  destroy_model_parallel();
  State& s = state();
  s.world.reset();
  s.store.reset();
  s.distributed = false;
  s.rank = 0;
  s.world_size = 1;
}

int get_rank() { return state().rank; }
int get_world_size() { return state().world_size; }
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
  const std::vector<int> ranks = {global_rank_of(0, data, model), global_rank_of(s.pp - 1, data, model)};
  s.embedding = make_group(ranks, str_cat("emb/", gen, "/", data, "/", model));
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
  const int model = s.rank % tp, data = (s.rank / tp) % s.dp, pipe = s.rank / (tp * s.dp);

  // Every rank walks the groups in the same global order and builds the ones it belongs to.
  for (int p = 0; p < pp; ++p)
    for (int d = 0; d < s.dp; ++d) {
      std::vector<int> ranks;
      for (int m = 0; m < tp; ++m) ranks.push_back(global_rank_of(p, d, m));
      if (p == pipe && d == data) s.tensor = make_group(ranks, str_cat("tp/", gen, "/", p, "/", d));
    }
  for (int p = 0; p < pp; ++p)
    for (int m = 0; m < tp; ++m) {
      std::vector<int> ranks;
      for (int d = 0; d < s.dp; ++d) ranks.push_back(global_rank_of(p, d, m));
      if (p == pipe && m == model) s.data = make_group(ranks, str_cat("dp/", gen, "/", p, "/", m));
    }
  for (int d = 0; d < s.dp; ++d)
    for (int m = 0; m < tp; ++m) {
      std::vector<int> ranks;
      for (int p = 0; p < pp; ++p) ranks.push_back(global_rank_of(p, d, m));
      if (d == data && m == model) s.pipeline = make_group(ranks, str_cat("pp/", gen, "/", d, "/", m));
    }
  build_embedding_group(pipe, data, model, gen);
  s.model_parallel = true;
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
  return (s.rank / s.tp) % s.dp;
}
GroupPtr get_data_parallel_group() { return state().data ? state().data : single_group(); }

GroupPtr get_embedding_group() { return state().embedding; }

c10::Device current_device() {
  if (torch::cuda::is_available()) {
    int n = static_cast<int>(torch::cuda::device_count());
    int local = get_rank();
    if (const char* lr = std::getenv("LOCAL_RANK"); lr && *lr) local = std::atoi(lr);
    return c10::Device(c10::kCUDA, static_cast<c10::DeviceIndex>(local % n));
  }
  return c10::Device(c10::kCPU);
}

}  // namespace vorlen::core::parallel_state
