// The one 64-bit fingerprint of bytes in vorlen: XXH64 (seed 0) from libxxhash. Manifests
// checksum files with it, the conversion cache names stage layouts by it, replicas compare
// their copies of a tensor by it, token caches and shared-memory segments are named by it.
// It hashes at memory speed (about 10 GB/s on one core) and is not a cryptographic hash: it
// tells accidental changes apart, not deliberate ones (the job secret is HMAC'd; see
// vorlen/core/hmac.h).
//
//   xxh64("abc", 3);          // 0x44BC2CF5AD770999
//   Xxh64 h; h.update(p, n); h.digest();  // the same over pieces
#pragma once

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace vorlen {

/// XXH64 of `size` bytes.
///
///   xxh64("", 0);     // 0xEF46DB3751D8E999
///   xxh64("abc", 3);  // 0x44BC2CF5AD770999
inline uint64_t xxh64(const void* data, size_t size, uint64_t seed = 0) { return XXH64(data, size, seed); }
inline uint64_t xxh64(std::string_view s) { return xxh64(s.data(), s.size()); }

/// XXH64 over data given in pieces; digest() equals xxh64 of their concatenation.
class Xxh64 {
 public:
  explicit Xxh64(uint64_t seed = 0) : state_(XXH64_createState()) {
    if (!state_) throw std::bad_alloc();
    XXH64_reset(state_.get(), seed);
  }
  void update(const void* data, size_t size) { XXH64_update(state_.get(), data, size); }
  uint64_t digest() const { return XXH64_digest(state_.get()); }

 private:
  struct Free {
    void operator()(XXH64_state_t* s) const { XXH64_freeState(s); }
  };
  std::unique_ptr<XXH64_state_t, Free> state_;
};

/// 16 lower-case hex digits.
inline std::string hex64(uint64_t value) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace vorlen
