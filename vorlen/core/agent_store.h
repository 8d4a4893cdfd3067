// Joining a launcher's own store as a client. torchrun in its default (static) mode hosts a
// c10d::TCPStore at MASTER_PORT itself and tells its workers so (TORCHELASTIC_USE_AGENT_STORE);
// no rank can serve a store there, so every rank connects to torchrun's as a client, under a
// prefix of this attempt and job, and the rendezvous runs over it.
//
// That store checks nobody: it listens on every interface of the launching host and serves
// anyone who connects (docs/rendezvous.md). It does not follow its clients either, so failure
// reports cannot ask it which rank left.
#pragma once

#include <chrono>
#include <string>

#include <c10/util/intrusive_ptr.h>

#include "vorlen/core/store.h"

namespace vorlen::core {

class AgentStore : public JobStore {
 public:
  /// Connects to the launcher's store at host:port (retrying until `deadline`), keys under
  /// `prefix`. Throws StoreError kUnreachable when nothing answers in time.
  AgentStore(const std::string& host, int port, const std::string& prefix, std::chrono::milliseconds timeout,
             std::chrono::steady_clock::time_point deadline);
  ~AgentStore() override;

  void set(const std::string& key, const std::vector<uint8_t>& value) override;
  std::vector<uint8_t> get(const std::string& key) override;
  int64_t add(const std::string& key, int64_t value) override;
  std::vector<uint8_t> compareSet(const std::string& key, const std::vector<uint8_t>& expected,
                                  const std::vector<uint8_t>& desired) override;
  bool deleteKey(const std::string& key) override;
  bool check(const std::vector<std::string>& keys) override;
  int64_t getNumKeys() override;
  void wait(const std::vector<std::string>& keys) override;
  void wait(const std::vector<std::string>& keys, const std::chrono::milliseconds& timeout) override;

  /// By compare-and-set from empty: claimed when the value now stored is this one.
  std::optional<std::vector<uint8_t>> claim(const std::string& key, int rank,
                                            const std::vector<uint8_t>& value) override;
  std::vector<std::optional<std::vector<uint8_t>>> multi_get(const std::vector<std::string>& keys) override;
  /// Always empty: the launcher's store does not follow its clients.
  std::vector<RankState> rank_states(int world_size, std::chrono::milliseconds timeout) override;
  /// Drops the connection (the launcher's store keeps serving the others).
  void close() override;
  const std::string& address() const override { return address_; }

 private:
  c10d::Store& store();
  [[noreturn]] void fail(const std::exception& e, const char* operation) const;

  std::string address_, prefix_;
  c10::intrusive_ptr<c10d::Store> store_;  // a PrefixStore over the TCPStore client
};

}  // namespace vorlen::core
