// Values by token id. Vocabularies number their tokens densely, but a file may put a few ids far
// beyond the rest (added tokens at the end of a padded range, say): ids up to twice the count of
// entries plus 65536 live in a vector, any beyond in a hash map, so that a file of a few bytes
// naming id 2^31 - 1 costs one map entry rather than a table of 2^31.
//
//   IdMap<std::string> m(1000);  // for about 1000 entries
//   m.insert(7, "a");  m.insert(1 << 30, "z");  *m.find(7) == "a";  m.end() == (1 << 30) + 1
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vorlen::text {

template <class T>
class IdMap {
 public:
  explicit IdMap(std::size_t entries = 0) : dense_limit_(2 * static_cast<int64_t>(entries) + (int64_t(1) << 16)) {}

  /// Stores `value` under `id` (>= 0); false, storing nothing, when the id already has one.
  bool insert(int32_t id, T value) {
    if (find(id)) return false;
    if (id < dense_limit_) {
      if (static_cast<std::size_t>(id) >= dense_.size()) {
        dense_.resize(static_cast<std::size_t>(id) + 1);
        present_.resize(static_cast<std::size_t>(id) + 1, 0);
      }
      dense_[id] = std::move(value);
      present_[id] = 1;
    } else {
      sparse_.emplace(id, std::move(value));
    }
    if (id >= end_) end_ = id + 1;
    return true;
  }

  /// The value of `id`, or nullptr.
  const T* find(int32_t id) const {
    if (id < 0) return nullptr;
    if (static_cast<std::size_t>(id) < dense_.size()) return present_[id] ? &dense_[id] : nullptr;
    if (sparse_.empty()) return nullptr;
    auto it = sparse_.find(id);
    return it == sparse_.end() ? nullptr : &it->second;
  }

  /// One past the largest id stored.
  int32_t end() const { return end_; }

 private:
  int64_t dense_limit_;
  std::vector<T> dense_;
  std::vector<uint8_t> present_;
  std::unordered_map<int32_t, T> sparse_;
  int32_t end_ = 0;
};

}  // namespace vorlen::text
