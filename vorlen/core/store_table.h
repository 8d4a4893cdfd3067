// Internal: the rendezvous server's keys and values, and the requests that it answers at once
// (set, add, compare-set, check, delete, number of keys, multi-get, claim). Waits, ranks and
// connections are the server's own (store.cpp); this part holds no socket, so it is tested and
// fuzzed on its own.
//
//   StoreTable t;
//   auto done = t.apply(decode_request(body));  // done.reply goes back; done.stored wakes waiters
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorlen/core/store_wire.h"

namespace vorlen::core {

class StoreTable {
 public:
  struct Outcome {
    StoreReply reply;
    std::optional<std::string> stored;  // the key that now has a (new) value
  };

  /// Answers an immediate request; any other type answers kError. An add whose key holds no
  /// decimal integer, or whose sum leaves int64, answers kError and changes nothing.
  Outcome apply(const StoreRequest& request);

  const std::vector<uint8_t>* find(const std::string& key) const;
  bool contains(const std::string& key) const { return data_.count(key) > 0; }

 private:
  std::unordered_map<std::string, std::vector<uint8_t>> data_;
};

}  // namespace vorlen::core
