/*
 * Brings the ranks of a job together through a key-value store and later explains failed
 * operations from what was learned there. join probes this machine, then join_steps connects,
 * publishes this rank's encoded record, waits for the others and decodes all records into a roster
 * in rank order. PeerMonitor is built from such a store and roster; its error method indexes the
 * roster by global rank and combines process states, the store's rank states and the failure text.
 * A StoreError raised while joining leaves as a rendezvous CommError, except that a server failing
 * to start for a reason other than a busy port gives a ValueError.
 */
#include "vorlen/core/rendezvous.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "vorlen/core/agent_store.h"
#include "vorlen/core/log.h"

namespace vorlen::core {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string seconds_text(milliseconds t) {
  std::ostringstream os;
  os << static_cast<double>(t.count()) / 1000.0 << " s";
  return os.str();
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string string_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string rank_key(int r) { return str_cat("rank/", r); }

CommError rendezvous_error(const std::string& message, std::vector<int> peers, bool timed_out) {
  return CommError("rendezvous: " + message, "world", "rendezvous", std::move(peers), timed_out);
}

// "ranks 0-1 on host-a, rank 2 on host-b"
std::string hosts_of(const std::vector<RankRecord>& joined) {
  std::vector<std::pair<std::string, std::vector<int>>> by_host;
  for (const auto& r : joined) {
    // A linear search over a vector keeps hosts in the order they first appear, which for a roster
    // in rank order means by lowest rank.
    auto it = std::find_if(by_host.begin(), by_host.end(), [&](const auto& h) { return h.first == r.host; });
    if (it == by_host.end())
      by_host.push_back({r.host, {r.rank}});
    else
      it->second.push_back(r.rank);
  }
  std::string s;
  for (size_t i = 0; i < by_host.size(); ++i) {
    // The list is cut after eight hosts; the number printed is the total, so ten hosts end in "...
    // (10 hosts)".
    if (i == 8) {
      s += str_cat(", ... (", by_host.size(), " hosts)");
      break;
    }
    const auto& [host, ranks] = by_host[i];
    s += str_cat(i ? ", " : "", ranks.size() == 1 ? "rank " : "ranks ", rank_list(ranks), " on ", host);
  }
  return s;
}

}  // namespace

// Sorts a copy, then extends j to the end of each run of consecutive ranks. Only runs of three or
// more are joined by a dash: {9, 0, 2, 1, 8} gives "0-2, 8, 9".
std::string rank_list(const std::vector<int>& ranks) {
  std::vector<int> v = ranks;
  std::sort(v.begin(), v.end());
  std::string s;
  for (size_t i = 0; i < v.size();) {
    size_t j = i;
    while (j + 1 < v.size() && v[j + 1] == v[j] + 1) ++j;
    s += (s.empty() ? "" : ", ") + (j == i ? std::to_string(v[i]) : str_cat(v[i], j == i + 1 ? ", " : "-", v[j]));
    i = j + 1;
  }
  return s;
}

// Writes one field per line in the order decode_record reads them, so the two must change
// together, along with the version tag. A newline inside a field would shift all the fields after
// it. gloo_address is not sent, because each rank derives it once it has the whole roster.
std::string encode(const RankRecord& r) {
  std::ostringstream os;
  os << "v1\n"
     << r.rank << "\n"
     << r.world_size << "\n"
     << r.host << "\n"
     << r.pid << "\n"
     << r.net_id << "\n"
     << r.pid_ns << "\n"
     << r.shm_id << "\n"
     << r.route.iface << "\n"
     << r.route.address << "\n"
     << (r.forced ? 1 : 0) << "\n";
  return os.str();
}

RankRecord decode_record(const std::string& s) {
  std::istringstream is(s);
  std::string version, line;
  std::getline(is, version);
  if (version != "v1")
    throw ValueError("rendezvous: a rank of another vorlen version joined (record '" + version + "')");
  // Past the end of the text this returns an empty string, which the numeric fields turn into 0.
  auto next = [&] {
    std::string x;
    std::getline(is, x);
    return x;
  };
  RankRecord r;
  r.rank = std::atoi(next().c_str());
  r.world_size = std::atoi(next().c_str());
  r.host = next();
  r.pid = std::atoll(next().c_str());
  r.net_id = next();
  r.pid_ns = next();
  r.shm_id = next();
  r.route.iface = next();
  r.route.address = next();
  r.forced = next() == "1";
  return r;
}

namespace {
void join_steps(const JoinOptions& o, const RankRecord& me, Joined& j, Clock::time_point deadline);
}  // namespace

// Probes the host first, then leaves the store work to join_steps, which fills j by reference: a
// server it started is still reachable in the handler below when it throws.
Joined join(const JoinOptions& o) {
  const auto start = Clock::now();
  RankRecord me;
  me.rank = o.rank;
  me.world_size = o.world_size;
  me.host = host_name();
  me.pid = getpid();
  me.net_id = network_identity();
  me.pid_ns = pid_namespace_identity();
  me.shm_id = shm_identity();
  me.forced = !o.iface.empty();
  me.route = me.forced ? interface_route(o.iface) : route_to(o.master_addr);

  Joined j;
  try {
    // The deadline counts from before the host probing, so time spent there comes out of
    // rendezvous_timeout.
    join_steps(o, me, j, start + o.rendezvous_timeout);
  } catch (...) {
    // The other ranks are failing too, at about the same time: serve them a little longer,
    // so that they report what they saw rather than a vanished server.
    if (j.server) j.server->set_linger(std::min<milliseconds>(o.rendezvous_timeout, milliseconds(2000)));
    throw;
  }
  j.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return j;
}

namespace {

// Runs in a fixed order: rank 0's server, this rank's client, the claim, the wait, then the checks
// on the full roster. All ranks derive Gloo addresses from the same records, so they agree on them
// without another exchange.
void join_steps(const JoinOptions& o, const RankRecord& me, Joined& j, Clock::time_point deadline) {
  const StoreCredentials credentials{o.job_id, o.secret};
  const std::string where = str_cat(o.master_addr, ":", o.master_port);
  if (o.agent_store) {
    try {
      // Attempt 2 of job "abc" works under "vorlen/attempt_2/abc", so restarted workers do not
      // meet the keys an earlier attempt left in the agent's store.
      j.store = c10::make_intrusive<AgentStore>(o.master_addr, o.master_port,
                                                str_cat("vorlen/attempt_", o.agent_attempt, "/", o.job_id), o.timeout,
                                                deadline);
    } catch (const StoreError& e) {
      throw rendezvous_error(str_cat(e.what(),
                                     "; is torchrun's agent running, and are MASTER_ADDR and MASTER_PORT "
                                     "the ones it gave?"),
                             {}, true);
    }
  } else if (o.rank == 0) {
    // The server has to exist before the client below is made, because rank 0 joins through its
    // own server like any other rank.
    try {
      j.server = std::make_unique<StoreServer>(o.master_addr, o.master_port, credentials);
    } catch (const StoreError& e) {
      // A busy port is reported as a CommError; other start failures, such as an address that is
      // not this machine's, count as a configuration that cannot work.
      if (e.kind() == StoreError::Kind::kInUse) throw rendezvous_error(e.what(), {}, false);
      throw ValueError(str_cat("rendezvous: ", e.what()));
    }
    // Caps the linger at 10 s even when the store timeout is longer; join replaces the value if a
    // later step throws.
    j.server->set_linger(std::min<milliseconds>(o.timeout, milliseconds(10000)));
  }
  // Skipped when the agent's store was already joined above; otherwise every rank connects here.
  if (!j.store) try {
      j.store = c10::make_intrusive<StoreClient>(o.master_addr, o.master_port, credentials, o.timeout, deadline);
    } catch (const StoreError& e) {
      // Only an unreachable server blames rank 0 and counts as a timeout. Other failures keep the
      // store's own text and name no peer.
      if (e.kind() == StoreError::Kind::kUnreachable)
        throw rendezvous_error(str_cat("rank 0's rendezvous at ", where, " could not be reached within ",
                                       seconds_text(o.rendezvous_timeout), ": ", e.what(),
                                       "; is rank 0 running, and are MASTER_ADDR and MASTER_PORT right?"),
                               {0}, true);
      throw rendezvous_error(e.what(), {}, false);
    }
  auto lost = [&](const StoreError& e) {
    return rendezvous_error(str_cat(e.what(), "; rank 0 exited or its host is unreachable"), {0}, false);
  };
  std::vector<std::string> keys;
  for (int r = 0; r < o.world_size; ++r) keys.push_back(rank_key(r));
  std::vector<std::optional<std::vector<uint8_t>>> values;
  try {
    // claim hands back the existing value when the key is already held, so a result here is the
    // record of the process that came first under this rank number.
    if (auto other = j.store->claim(rank_key(o.rank), o.rank, bytes_of(encode(me)))) {
      const RankRecord holder = decode_record(string_of(*other));
      throw rendezvous_error(
          str_cat("rank ", o.rank, " of job ", o.job_id, " has already joined from ", holder.host, " (process ",
                  holder.pid, "): another job with the same job id uses port ", o.master_port, " on ", o.master_addr,
                  ", or the rank was started twice; choose another MASTER_PORT or set VORLEN_JOB_ID"),
          {}, false);
    }
    // The claim may have used up the deadline; the floor of 1 ms keeps the wait positive.
    const auto left = std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    try {
      j.store->wait(keys, left);
    } catch (const StoreError& e) {
      // Only a timeout is worth a list of absentees; rethrowing sends the rest to the outer
      // handler, which tells a lost store from other failures.
      if (e.kind() != StoreError::Kind::kTimeout) throw;
      // The timeout does not say which keys are absent, so all are fetched again and sorted into
      // joined and missing.
      values = j.store->multi_get(keys);
      std::vector<int> missing;
      std::vector<RankRecord> joined;
      for (int r = 0; r < o.world_size; ++r) {
        if (values[r])
          joined.push_back(decode_record(string_of(*values[r])));
        else
          missing.push_back(r);
      }
      throw rendezvous_error(
          str_cat(joined.size(), " of ", o.world_size, " ranks joined within ", seconds_text(o.rendezvous_timeout),
                  "; missing ", missing.size() == 1 ? "rank " : "ranks ", rank_list(missing),
                  " (joined: ", hosts_of(joined), ")"),
          missing, true);
    }
    values = j.store->multi_get(keys);
  } catch (const StoreError& e) {
    if (e.kind() == StoreError::Kind::kLost) throw lost(e);
    throw rendezvous_error(e.what(), {}, e.kind() == StoreError::Kind::kTimeout);
  }
  for (int r = 0; r < o.world_size; ++r) {
    // Records are appended in rank order, so roster[r] is rank r; PeerMonitor relies on this when
    // it indexes by rank.
    if (!values[r]) throw rendezvous_error(str_cat("the record of rank ", r, " vanished"), {r}, false);
    j.roster.push_back(decode_record(string_of(*values[r])));
    const RankRecord& rec = j.roster.back();
    // A rank told 4 waits only for ranks 0 to 3 and can complete the wait although one of them was
    // told 8; this comparison stops it from going on.
    if (rec.world_size != o.world_size)
      throw rendezvous_error(str_cat("rank ", r, " on ", rec.host, " was started with world size ", rec.world_size,
                                     ", rank ", o.rank, " with ", o.world_size),
                             {r}, false);
  }
  // Gloo addresses: loopback when every rank shares one network stack (unless an interface
  // was named), else the address each rank reaches MASTER_ADDR from.
  const bool one_stack = std::all_of(j.roster.begin(), j.roster.end(),
                                     [&](const RankRecord& r) { return r.net_id == j.roster[0].net_id; });
  // A rank with a forced interface keeps its own address even when the others switch to loopback.
  // With more than one network stack every route stays as recorded.
  for (auto& r : j.roster) {
    if (!r.forced && one_stack) r.route = Route{"lo", "127.0.0.1", true};
    r.gloo_address = r.route.address;
  }
}

}  // namespace

std::string roster_summary(const std::string& job_id, const std::vector<RankRecord>& roster, double seconds) {
  std::set<std::string> hosts;
  std::vector<std::pair<std::string, std::vector<int>>> by_address;  // "eth0 10.0.0.1" -> ranks
  for (const auto& r : roster) {
    // Containers sharing a host name but not a network stack count as separate hosts.
    hosts.insert(r.host + "|" + r.net_id);
    // Grouping by interface and address folds ranks together: four ranks on loopback make one
    // entry, "(ranks 0-3)".
    const std::string a = r.route.iface + " " + r.gloo_address;
    auto it = std::find_if(by_address.begin(), by_address.end(), [&](const auto& x) { return x.first == a; });
    if (it == by_address.end())
      by_address.push_back({a, {r.rank}});
    else
      it->second.push_back(r.rank);
  }
  std::ostringstream os;
  os.precision(2);
  os << std::fixed << "job " << job_id << ": " << roster.size() << " ranks on " << hosts.size()
     << (hosts.size() == 1 ? " host" : " hosts") << " joined in " << seconds << " s; Gloo on ";
  // At most six addresses are printed; with nine, the line ends in "and 3 more addresses".
  const size_t shown = std::min<size_t>(by_address.size(), 6);
  for (size_t i = 0; i < shown; ++i)
    os << (i ? ", " : "") << by_address[i].first << " (" << (by_address[i].second.size() == 1 ? "rank " : "ranks ")
       << rank_list(by_address[i].second) << ")";
  if (by_address.size() > shown) os << ", and " << by_address.size() - shown << " more addresses";
  return os.str();
}

// ---- failures ----

PeerMonitor::PeerMonitor(c10::intrusive_ptr<JobStore> store, std::vector<RankRecord> roster, int self)
    : store_(std::move(store)), roster_(std::move(roster)), self_(self) {}

// One host: the same name, network stack and shared-memory file system. Containers or
// network namespaces may share a host name and still be separate hosts.
static bool same_host(const RankRecord& a, const RankRecord& b) {
  return a.host == b.host && a.net_id == b.net_id && a.shm_id == b.shm_id;
}

// Collects evidence against the candidate peers in steps: the process table for ranks in this pid
// namespace, the store's rank states, and last an address in the failure text. If nothing turns
// up, all candidates are named. It can block for the polling time plus the store's answer time.
CommError PeerMonitor::error(const std::string& group, const std::vector<int>& members, const std::string& operation,
                             const Failure& f, std::chrono::milliseconds timeout) const {
  std::vector<int> candidates;
  // A peer known to the back end narrows the search to that rank; otherwise every member but this
  // rank is a candidate.
  if (f.peer >= 0) {
    candidates.push_back(f.peer);
  } else {
    for (int r : members)
      if (r != self_) candidates.push_back(r);
  }
  const RankRecord* mine = self_ < static_cast<int>(roster_.size()) ? &roster_[self_] : nullptr;
  auto record = [&](int r) -> const RankRecord* {
    return r < static_cast<int>(roster_.size()) ? &roster_[r] : nullptr;
  };
  // A pid has meaning only inside its own namespace; looking up one from another namespace could
  // find an unrelated process.
  auto same_pid_space = [&](int r) { return mine && record(r) && record(r)->pid_ns == mine->pid_ns; };

  // The store knows who closed its connection without goodbye; a peer that just died may
  // take a moment to show, so a failure that is not a timeout asks a few times.
  std::map<int, std::string> gone, stopped;
  bool store_down = false;
  // For a timeout the end is already reached, so the loop runs once. Otherwise it repeats every
  // 100 ms for about a second or until some peer is found gone or stopped.
  const auto until = Clock::now() + milliseconds(f.timed_out ? 0 : 1000);
  for (;;) {
    gone.clear();
    stopped.clear();
    std::vector<RankState> states;
    if (store_ && !store_down) {
      try {
        // Each query may take up to 2 s, so after one exception the store is not asked again in
        // this call.
        states = store_->rank_states(static_cast<int>(roster_.size()), milliseconds(2000));
      } catch (const std::exception&) {
        store_down = true;  // rank 0, which serves the store, is gone or stalled
      }
    }
    for (int r : candidates) {
      const RankRecord* rec = record(r);
      const std::string where =
          rec ? str_cat(" (process ", rec->pid, " on ",
                        mine && same_host(*rec, *mine) ? std::string("this host")
                                                       : str_cat(rec->host, " ", rec->gloo_address),
                        ")")
              : "";
      if (same_pid_space(r)) {
        const ProcessState s = process_state(rec->pid);
        if (s == ProcessState::kStopped) stopped[r] = describe(s) + where;
        if (s == ProcessState::kZombie || s == ProcessState::kGone) gone[r] = describe(s) + where;
        // A stopped or dead process settles the matter here. One that runs, or whose state is
        // unknown, may still have left the job, so the store is consulted too.
        if (s != ProcessState::kRunning && s != ProcessState::kUnknown) continue;
      }
      // states stays empty when the store did not answer, hence the size checks.
      if (r < static_cast<int>(states.size()) && states[r] == RankState::kLost) gone[r] = "has exited" + where;
      if (r < static_cast<int>(states.size()) && states[r] == RankState::kLeft) gone[r] = "has left the job" + where;
      // A silent store counts against rank 0 only where the process table could not be asked about
      // it directly.
      if (r == 0 && store_down && !same_pid_space(0))
        gone[r] = "is gone (its rendezvous store does not answer)" + where;
    }
    if (!gone.empty() || !stopped.empty() || Clock::now() >= until) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  // A dead peer named only by its address in the back end's message.
  if (gone.empty() && stopped.empty() && !f.timed_out) {
    static const std::regex addr(R"(\[([0-9a-fA-F:.]+)\]:\d+)");
    std::smatch m;
    if (std::regex_search(f.cause, m, addr)) {
      std::vector<int> at;
      for (int r : candidates)
        if (record(r) && record(r)->gloo_address == m[1].str()) at.push_back(r);
      // Accepts the address only if exactly one candidate has it; ranks on loopback all share one,
      // which would not tell them apart.
      if (at.size() == 1) gone[at[0]] = str_cat("closed its connection (", m[1].str(), ")");
    }
  }

  std::vector<int> peers;
  std::string detail;
  auto add = [&](const std::map<int, std::string>& what) {
    for (const auto& [r, text] : what) {
      peers.push_back(r);
      detail += str_cat(detail.empty() ? "" : "; ", "rank ", r, " ", text);
    }
  };
  add(gone);
  add(stopped);
  // Without evidence against anyone, all candidates are listed, and the wording says only that
  // they did not answer or that a connection was lost.
  if (peers.empty()) {
    peers = candidates;
    detail = f.timed_out ? str_cat("no answer from ", peers.size() == 1 ? "rank " : "ranks ", rank_list(peers))
                         : str_cat("lost a connection to ", peers.size() == 1 ? "rank " : "ranks ", rank_list(peers));
  }
  const std::string now_doing = activity();
  const std::string during = now_doing.empty() ? std::string() : " at " + now_doing;
  std::string message = str_cat(
      operation, " in the ", group, " group (", members.size() == 1 ? "rank " : "ranks ", rank_list(members), ")",
      during, " ", f.timed_out ? "timed out after " + seconds_text(timeout) : std::string("failed"), ": ", detail);
  // The back end's text is left out once a peer is known to be gone, since that already explains
  // the failure; it stays when peers are merely stopped or nothing was found.
  if (!f.timed_out && !f.cause.empty() && gone.empty()) message += " [" + f.cause + "]";
  if (debug_enabled() && !f.detail.empty()) message += "\n" + f.detail;
  return CommError(message, group, operation, peers, f.timed_out);
}

}  // namespace vorlen::core
