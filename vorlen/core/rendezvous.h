// Internal: joining a job through the rendezvous store, what it records of every rank, and
// how a failed operation is turned into one line that names the peers that did not answer.
//
// Joining, on every rank, bounded by one deadline:
//   1. rank 0 starts the store server on MASTER_ADDR:MASTER_PORT (a busy port fails at once,
//      naming its holder), unless the launcher serves a store there itself (agent_store);
//   2. the rank connects (retrying while nothing listens) and passes the handshake;
//   3. it claims the key rank/<r> with its record (host, pid, namespaces, Gloo address);
//   4. it waits for every rank's key; at the deadline it names the ranks that are missing
//      and the hosts of those that came.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/core/host.h"
#include "vorlen/core/store.h"

namespace vorlen::core {

/// What the rendezvous records of a rank.
struct RankRecord {
  int rank = 0;
  int world_size = 0;
  std::string host;
  int64_t pid = 0;
  std::string net_id, pid_ns, shm_id;
  Route route;               // the interface towards MASTER_ADDR (or the forced one)
  bool forced = false;       // the interface was named by the user
  std::string gloo_address;  // decided once all records are known
};

std::string encode(const RankRecord& r);
RankRecord decode_record(const std::string& s);

struct JoinOptions {
  int rank = 0, world_size = 1;
  std::string master_addr;
  int master_port = 0;
  std::string job_id, secret;  // secret: empty when the job has none
  std::string iface;           // forced interface, or empty
  std::chrono::milliseconds rendezvous_timeout{300000};
  std::chrono::milliseconds timeout{300000};  // store operations after joining
  /// Join the launcher's store at master_addr:master_port as a client (no server, no secret),
  /// under a prefix of this attempt and job.
  bool agent_store = false;
  int agent_attempt = 0;
};

struct Joined {
  std::unique_ptr<StoreServer> server;  // rank 0 only
  c10::intrusive_ptr<JobStore> store;
  std::vector<RankRecord> roster;  // by rank, gloo_address filled in
  double seconds = 0;
};

/// Joins the job; throws CommError (operation "rendezvous") naming what is missing, or
/// ValueError for a configuration that cannot work (an address that is not rank 0's).
Joined join(const JoinOptions& options);

/// One line for rank 0's log: the job, how many ranks on how many hosts, and the interface
/// and address each rank's Gloo uses, compacted by address.
std::string roster_summary(const std::string& job_id, const std::vector<RankRecord>& roster, double seconds);

/// "0-3, 6, 8-9"
std::string rank_list(const std::vector<int>& ranks);

/// Knows the roster and asks the store who is gone; builds the error of a failed operation.
class PeerMonitor {
 public:
  PeerMonitor(c10::intrusive_ptr<JobStore> store, std::vector<RankRecord> roster, int self);

  /// What went wrong, as far as the back end told.
  struct Failure {
    bool timed_out = false;
    int peer = -1;       // global rank, when the back end knows it (point-to-point, shared memory)
    std::string cause;   // back-end text without backtrace
    std::string detail;  // full back-end text, shown with VORLEN_DEBUG=1
  };
  /// `group`: "tensor", ...; `members`: global ranks; `operation`: "all_reduce", "send to rank 3", ...
  CommError error(const std::string& group, const std::vector<int>& members, const std::string& operation,
                  const Failure& failure, std::chrono::milliseconds timeout) const;

  const std::vector<RankRecord>& roster() const { return roster_; }
  int self() const { return self_; }
  JobStore* store() const { return store_.get(); }

 private:
  c10::intrusive_ptr<JobStore> store_;
  std::vector<RankRecord> roster_;
  int self_;
};

}  // namespace vorlen::core
