// Open-addressing tables for the BPE hot path: token string -> id and (left, right) id pair ->
// merge. Keys live in one arena, lookups take a string_view and never allocate.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen::text {

/// A fast 64-bit hash of a byte string (eight bytes per step, multiply-xorshift mixing).
inline uint64_t hash_bytes(const char* p, std::size_t n, uint64_t seed = 0) {
  constexpr uint64_t k = 0x9E3779B97F4A7C15ull;
  uint64_t h = seed ^ (n * k);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * k;
    h ^= h >> 29;
  }
  if (i < n) {
    uint64_t w = 0;
    std::memcpy(&w, p + i, n - i);
    h = (h ^ w) * k;
    h ^= h >> 29;
  }
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

/// Token string -> non-negative id.
///
///   TokenTable t; t.insert("ab", 7); t.find("ab") == 7; t.find("x") == -1
class TokenTable {
 public:
  /// Inserts or overwrites; returns false when the key was already present.
  bool insert(std::string_view key, int32_t id) {
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    const uint64_t h = hash_bytes(key.data(), key.size());
    std::size_t i = h & mask_;
    while (slots_[i].id >= 0) {
      if (slots_[i].hash == h && view(slots_[i]) == key) {
        slots_[i].id = id;
        return false;
      }
      i = (i + 1) & mask_;
    }
    slots_[i] = Slot{h, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(key.size()), id};
    arena_.append(key);
    ++count_;
    return true;
  }
  /// The id of `key`, or -1.
  int32_t find(std::string_view key) const { return find_hashed(key, hash_bytes(key.data(), key.size())); }
  int32_t find_hashed(std::string_view key, uint64_t h) const {
    if (slots_.empty()) return -1;
    std::size_t i = h & mask_;
    while (slots_[i].id >= 0) {
      if (slots_[i].hash == h && view(slots_[i]) == key) return slots_[i].id;
      i = (i + 1) & mask_;
    }
    return -1;
  }
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t offset = 0, length = 0;
    int32_t id = -1;
  };
  std::string_view view(const Slot& s) const { return std::string_view(arena_.data() + s.offset, s.length); }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id < 0) continue;
      std::size_t i = s.hash & mask_;
      while (slots_[i].id >= 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0, count_ = 0;
  std::string arena_;
};

/// (left id, right id) -> (rank, merged id).
class PairTable {
 public:
  struct Merge {
    int32_t rank = -1, id = -1;
  };
  /// Inserts or overwrites (a later duplicate merge takes the pair, as a map built in order would).
  void insert(int32_t left, int32_t right, Merge m) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const uint64_t key = pack(left, right);
    std::size_t i = mix(key) & mask_;
    while (slots_[i].merge.rank >= 0) {
      if (slots_[i].key == key) {
        slots_[i].merge = m;
        return;
      }
      i = (i + 1) & mask_;
    }
    slots_[i] = Slot{key, m};
    ++count_;
  }
  /// The merge of the pair, or rank -1.
  Merge find(int32_t left, int32_t right) const {
    if (slots_.empty()) return {};
    const uint64_t key = pack(left, right);
    std::size_t i = mix(key) & mask_;
    while (slots_[i].merge.rank >= 0) {
      if (slots_[i].key == key) return slots_[i].merge;
      i = (i + 1) & mask_;
    }
    return {};
  }
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    uint64_t key = 0;
    Merge merge;
  };
  static uint64_t pack(int32_t a, int32_t b) { return (uint64_t(uint32_t(a)) << 32) | uint32_t(b); }
  static uint64_t mix(uint64_t x) {
    x ^= x >> 31;
    x *= 0x7FB5D329728EA185ull;
    x ^= x >> 27;
    x *= 0x81DADEF4BC2DD44Dull;
    return x ^ (x >> 33);
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.merge.rank < 0) continue;
      std::size_t i = mix(s.key) & mask_;
      while (slots_[i].merge.rank >= 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0, count_ = 0;
};

}  // namespace vorlen::text
