/*
 * Adapts a LibTorch TCPStore client, wrapped in a PrefixStore, to the JobStore interface. The
 * constructor connects, retrying until a deadline; key operations then reach the connection
 * through store(), which refuses once close() has dropped it. LibTorch exceptions leave as
 * StoreError with a one-line text and a kind that tells a timeout from a lost connection. claim
 * and multi_get are built from the single operations, so neither is atomic as a whole.
 */
#include "vorlen/core/agent_store.h"

#include <torch/csrc/distributed/c10d/PrefixStore.hpp>
#include <torch/csrc/distributed/c10d/TCPStore.hpp>

#include <algorithm>
#include <thread>

#include "vorlen/common/errors.h"

namespace vorlen::core {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The first line of a LibTorch message, without its backtrace.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Searches the message text for the cause. "imeout" lacks its first letter so that both "Timeout"
// and "timeout" match.
bool mentions_timeout(const std::string& text) {
  return text.find("imeout") != std::string::npos || text.find("timed out") != std::string::npos;
}

}  // namespace

AgentStore::AgentStore(const std::string& host, int port, const std::string& prefix, milliseconds timeout,
                       Clock::time_point deadline)
    : JobStore(timeout), address_(str_cat(host, ":", port)), prefix_(prefix) {
  c10d::TCPStoreOptions o;
  o.port = static_cast<uint16_t>(port);
  o.isServer = false;
  o.waitWorkers = false;
  std::string last;
  // The launcher's store is up before any worker starts; a few tries ride out a slow accept.
  do {
    // Each try gets the time left, but at least a second: with 300 ms left it is 1000 ms, so the
    // last try can run past the deadline. The loop tests the clock at its end, so even an expired
    // deadline gets one try.
    o.timeout = std::max(milliseconds(1000), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    try {
      auto tcp = c10::make_intrusive<c10d::TCPStore>(host, o);
      // The connect timeout shrinks with the deadline; later operations get the full `timeout`
      // instead.
      tcp->setTimeout(timeout);
      store_ = c10::make_intrusive<c10d::PrefixStore>(prefix_, tcp);
      return;
    } catch (const std::exception& e) {
      last = first_line(e.what());
    }
    std::this_thread::sleep_for(milliseconds(200));
  } while (Clock::now() < deadline);
  throw StoreError(StoreError::Kind::kUnreachable,
                   str_cat("the launcher's store at ", address_, " did not answer: ", last));
}

AgentStore::~AgentStore() = default;

c10d::Store& AgentStore::store() {
  if (!store_) throw StoreError(StoreError::Kind::kLost, str_cat("the connection to ", address_, " was closed"));
  return *store_;
}

// Always throws, which is why callers such as get have no return after it.
void AgentStore::fail(const std::exception& e, const char* operation) const {
  const std::string what = first_line(e.what());
  throw StoreError(mentions_timeout(what) ? StoreError::Kind::kTimeout : StoreError::Kind::kLost,
                   str_cat(operation, " on the launcher's store at ", address_, ": ", what));
}

void AgentStore::set(const std::string& key, const std::vector<uint8_t>& value) {
  try {
    store().set(key, value);
  } catch (const StoreError&) {
    // Lets the closed-connection error of store() leave with its own kind and text instead of
    // being wrapped by fail.
    throw;
  } catch (const std::exception& e) {
    fail(e, "set");
  }
}

std::vector<uint8_t> AgentStore::get(const std::string& key) {
  try {
    return store().get(key);
  } catch (const StoreError&) {
    throw;
  } catch (const std::exception& e) {
    fail(e, "get");
  }
}

int64_t AgentStore::add(const std::string& key, int64_t value) {
  try {
    return store().add(key, value);
  } catch (const StoreError&) {
    throw;
  } catch (const std::exception& e) {
    fail(e, "add");
  }
}

std::vector<uint8_t> AgentStore::compareSet(const std::string& key, const std::vector<uint8_t>& expected,
                                            const std::vector<uint8_t>& desired) {
  try {
    return store().compareSet(key, expected, desired);
  } catch (const StoreError&) {
    throw;
  } catch (const std::exception& e) {
    fail(e, "compare-set");
  }
}

bool AgentStore::deleteKey(const std::string& key) {
  try {
    return store().deleteKey(key);
  } catch (const StoreError&) {
    throw;
  } catch (const std::exception& e) {
    fail(e, "delete");
  }
}

bool AgentStore::check(const std::vector<std::string>& keys) {
  try {
    return store().check(keys);
  } catch (const StoreError&) {
    throw;
  } catch (const std::exception& e) {
    fail(e, "check");
  }
}

int64_t AgentStore::getNumKeys() {
  try {
    return store().getNumKeys();
  } catch (const StoreError&) {
    throw;
  } catch (const std::exception& e) {
    fail(e, "count");
  }
}

void AgentStore::wait(const std::vector<std::string>& keys) { wait(keys, timeout_); }

void AgentStore::wait(const std::vector<std::string>& keys, const milliseconds& timeout) {
  try {
    // A zero or negative timeout means the store's default, timeout_.
    store().wait(keys, timeout.count() > 0 ? timeout : timeout_);
  } catch (const StoreError&) {
    throw;
  } catch (const std::exception& e) {
    // A wait that ends without its keys is a timeout, whatever the text says.
    throw StoreError(StoreError::Kind::kTimeout,
                     str_cat("wait on the launcher's store at ", address_, ": ", first_line(e.what())));
  }
}

// Returns nullopt when `value` is what the key now holds, otherwise the earlier holder's value: if
// one rank claims with "1" and another then with "2", the second gets "1". The bytes alone decide,
// so ranks claiming with equal values would both get nullopt; values must differ per claimant to
// pick one winner.
std::optional<std::vector<uint8_t>> AgentStore::claim(const std::string& key, int, const std::vector<uint8_t>& value) {
  const std::vector<uint8_t> now = compareSet(key, {}, value);
  if (now != value) return now;
  // LibTorch 1.13's store wakes its waiters on set, not on compare-set: set it once more, to
  // the same value, so that ranks already waiting for the key see it.
  set(key, value);
  return std::nullopt;
}

std::vector<std::optional<std::vector<uint8_t>>> AgentStore::multi_get(const std::vector<std::string>& keys) {
  std::vector<std::optional<std::vector<uint8_t>>> out;
  for (const auto& k : keys) {
    // get waits for a key that is absent, so check comes first and a missing key becomes nullopt
    // at once. Results keep the order of `keys`.
    if (check({k}))
      out.emplace_back(get(k));
    else
      out.emplace_back(std::nullopt);
  }
  return out;
}

// Ignores its arguments and reports no ranks.
std::vector<RankState> AgentStore::rank_states(int, milliseconds) { return {}; }

// Later operations throw kLost from store(); a second close does nothing.
void AgentStore::close() { store_.reset(); }

}  // namespace vorlen::core
