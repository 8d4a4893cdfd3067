// The job's rendezvous store: a small TCP key-value server that rank 0 runs (one thread
// polling every socket) and the c10d::Store client that every rank, rank 0 included, talks
// to it through. Gloo process groups exchange their addresses through it, and the rendezvous
// records who joined from where.
//
// What it guarantees, unlike c10d::TCPStore of LibTorch 1.13:
//   - the server listens only on the addresses MASTER_ADDR resolves to (loopback for a
//     local job), never on every interface;
//   - a connection starts with a handshake: protocol magic, the job id, then each side
//     proves the per-job secret with an HMAC of the other side's nonce (the secret never
//     travels). A client of another job is told the job id it reached and goes away; a
//     client that fails the secret check is dropped without learning anything;
//   - every operation is bounded by a timeout, waits block in poll(), and a server that dies
//     makes pending and later operations fail at once;
//   - the server knows which rank holds which connection, so a rank that died can be named.
//
// Wire format: see store_wire.h.
#pragma once

#include <torch/csrc/distributed/c10d/Store.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorlen/core/store_error.h"

namespace vorlen::core {

struct StoreRequest;
struct StoreReply;

/// Who may join. The job id is compared in the clear; the secret (empty for a job without
/// one, in which case the job id alone is checked) only keys the MACs.
struct StoreCredentials {
  std::string job_id;
  std::string secret;
};

class StoreServer {
 public:
  /// Binds host:port (every address `host` resolves to; all must be of this host) and starts
  /// serving. Port 0 picks a free port. Throws StoreError kInUse naming what holds the port:
  /// another job's rendezvous (with its job id), this job's, or another program.
  StoreServer(const std::string& host, int port, StoreCredentials credentials);
  /// Stops serving once every client has left, or after the linger time (default 10 s).
  ~StoreServer();
  StoreServer(const StoreServer&) = delete;
  StoreServer& operator=(const StoreServer&) = delete;

  int port() const;
  void set_linger(std::chrono::milliseconds linger);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The store a job's ranks meet at, as the rendezvous and the failure reports use it: vorlen's
/// own (StoreClient, served by rank 0) or a launcher's that vorlen joins as a client
/// (AgentStore, agent_store.h).
class JobStore : public c10d::Store {
 public:
  using c10d::Store::Store;
  /// Sets `key` for `rank` unless it exists. Returns nullopt on success, else the value
  /// already there.
  virtual std::optional<std::vector<uint8_t>> claim(const std::string& key, int rank,
                                                    const std::vector<uint8_t>& value) = 0;
  /// The values of the keys that exist, without waiting.
  virtual std::vector<std::optional<std::vector<uint8_t>>> multi_get(const std::vector<std::string>& keys) = 0;
  /// The server's view of ranks 0 .. world_size - 1, answered within `timeout`; empty when the
  /// store does not follow its clients.
  virtual std::vector<RankState> rank_states(int world_size, std::chrono::milliseconds timeout) = 0;
  /// Ends this rank's use of the store now (later operations may fail), even while others
  /// still hold this object.
  virtual void close() = 0;
  /// "host:port" of the server.
  virtual const std::string& address() const = 0;
};

class StoreClient : public JobStore {
 public:
  /// Connects and authenticates, retrying while nothing listens yet, until `deadline`.
  /// Every later operation is bounded by `timeout` (getTimeout/setTimeout). Keys are kept
  /// under the job id on the server. Throws StoreError.
  StoreClient(const std::string& host, int port, StoreCredentials credentials, std::chrono::milliseconds timeout,
              std::chrono::steady_clock::time_point deadline);
  /// Says goodbye, so the server records a clean exit rather than a lost rank.
  ~StoreClient() override;

  void set(const std::string& key, const std::vector<uint8_t>& value) override;
  /// Waits for the key up to the timeout.
  std::vector<uint8_t> get(const std::string& key) override;
  /// Stores the decimal sum, as c10d stores do.
  int64_t add(const std::string& key, int64_t value) override;
  /// Replaces the value when it equals `expected` (a missing key counts as empty); returns
  /// the value now stored (the expected one when the key is missing and `expected` is not empty).
  std::vector<uint8_t> compareSet(const std::string& key, const std::vector<uint8_t>& expected,
                                  const std::vector<uint8_t>& desired) override;
  bool deleteKey(const std::string& key) override;
  bool check(const std::vector<std::string>& keys) override;
  int64_t getNumKeys() override;
  void wait(const std::vector<std::string>& keys) override;
  /// A zero timeout means the store's timeout: no wait is unbounded.
  void wait(const std::vector<std::string>& keys, const std::chrono::milliseconds& timeout) override;

  /// The server then follows the rank's liveness through this connection.
  std::optional<std::vector<uint8_t>> claim(const std::string& key, int rank,
                                            const std::vector<uint8_t>& value) override;
  std::vector<std::optional<std::vector<uint8_t>>> multi_get(const std::vector<std::string>& keys) override;
  std::vector<RankState> rank_states(int world_size, std::chrono::milliseconds timeout) override;
  /// Says goodbye and closes the connection now.
  void close() override;
  const std::string& address() const override { return address_; }

 private:
  StoreReply request(const StoreRequest& request, std::chrono::steady_clock::time_point deadline);
  std::vector<std::string> prefixed(const std::vector<std::string>& keys) const;
  std::chrono::milliseconds bound(std::chrono::milliseconds t) const;
  [[noreturn]] void fail(StoreError::Kind kind, const std::string& message);

  std::string address_;
  std::string prefix_;
  std::mutex mutex_;
  int fd_ = -1;
  std::string broken_;  // set once the connection failed; later operations fail at once with it
};

}  // namespace vorlen::core
