/*
 * Each request is answered by one switch case that reads or changes a single in-memory map and
 * builds the reply. The outcome's second half names a key only when a value was written, so reads,
 * refusals and deletions wake nobody. Checks come before writes, so a refused request leaves the
 * map as it was. Nothing here locks, so calls on one table must not overlap.
 */
#include "vorlen/core/store_table.h"

#include <cerrno>
#include <cstdlib>

#include "vorlen/common/errors.h"

namespace vorlen::core {
namespace {

StoreReply reply(uint8_t type) {
  StoreReply r;
  r.type = type;
  return r;
}
StoreReply value_reply(uint8_t type, std::vector<uint8_t> v) {
  StoreReply r = reply(type);
  r.value = std::move(v);
  return r;
}
StoreReply error_reply(std::string text) {
  StoreReply r = reply(kError);
  r.text = std::move(text);
  return r;
}

}  // namespace

// The pointer reaches into the map: a later write to the key changes what it shows, and deleting
// the key leaves it dangling.
const std::vector<uint8_t>* StoreTable::find(const std::string& key) const {
  auto it = data_.find(key);
  return it == data_.end() ? nullptr : &it->second;
}

StoreTable::Outcome StoreTable::apply(const StoreRequest& q) {
  switch (q.type) {
    case kSet:
      data_[q.key] = q.value;
      return {reply(kOk), q.key};
    case kAdd: {
      // A missing key counts as zero, so the first add stores the delta itself.
      int64_t value = q.delta;
      if (auto it = data_.find(q.key); it != data_.end()) {
        const std::string s(it->second.begin(), it->second.end());
        char* end = nullptr;
        // strtoll sets errno when the number is out of range but does not clear it on success, so
        // an old error would otherwise refuse a good value.
        errno = 0;
        const long long old = std::strtoll(s.c_str(), &end, 10);
        if (s.empty() || *end != '\0' || errno != 0)
          return {error_reply("add: the value of the key is not an integer"), std::nullopt};
        if (__builtin_add_overflow(old, q.delta, &value))
          return {error_reply(str_cat("add: ", old, " + ", q.delta, " overflows a 64-bit integer")), std::nullopt};
      }
      // Stored as text but answered as a number: "5" plus 3 leaves "8" in the map and replies 8.
      const std::string text = std::to_string(value);
      data_[q.key] = std::vector<uint8_t>(text.begin(), text.end());
      StoreReply r = reply(kInt);
      r.number = value;
      return {r, q.key};
    }
    case kCompareSet: {
      auto it = data_.find(q.key);
      if (it == data_.end()) {
        // An absent key matches only an empty expectation. Otherwise the caller gets its own
        // expected value back and no key is created.
        if (!q.expected.empty()) return {value_reply(kValue, q.expected), std::nullopt};
        data_[q.key] = q.value;
        return {value_reply(kValue, q.value), q.key};
      }
      if (it->second != q.expected) return {value_reply(kValue, it->second), std::nullopt};
      it->second = q.value;
      return {value_reply(kValue, it->second), q.key};
    }
    case kCheck: {
      bool all = true;
      for (const auto& k : q.keys) all = all && data_.count(k) > 0;
      StoreReply r = reply(kBool);
      r.flag = all;
      return {r, std::nullopt};
    }
    case kDelete: {
      StoreReply r = reply(kBool);
      r.flag = data_.erase(q.key) > 0;
      return {r, std::nullopt};
    }
    case kNumKeys: {
      StoreReply r = reply(kInt);
      r.number = static_cast<int64_t>(data_.size());
      return {r, std::nullopt};
    }
    case kMultiGet: {
      StoreReply r = reply(kValues);
      r.values.reserve(q.keys.size());
      for (const auto& k : q.keys) {
        auto it = data_.find(k);
        r.values.push_back(it == data_.end() ? std::nullopt : std::optional<std::vector<uint8_t>>(it->second));
      }
      return {r, std::nullopt};
    }
    case kClaim: {
      // The first claim wins. A repeat gets the stored value back, even when it comes from the
      // same rank, since the rank is not looked at here.
      if (const auto* v = find(q.key)) return {value_reply(kAlready, *v), std::nullopt};
      data_[q.key] = q.value;
      return {reply(kOk), q.key};
    }
    default:
      return {error_reply(str_cat("request type ", int(q.type), " is not answered at once")), std::nullopt};
  }
}

}  // namespace vorlen::core
