// SHA-256, HMAC-SHA-256 and a constant-time comparison, from OpenSSL's libcrypto, for the
// rendezvous handshake: a peer proves it knows the job secret without sending it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vorlen::core {

using Digest = std::array<uint8_t, 32>;

Digest sha256(const void* data, size_t size);
Digest hmac_sha256(const std::string& key, const std::string& message);

/// Compares in time independent of where the digests differ.
bool digests_equal(const Digest& a, const Digest& b);

/// Fills `out` from the kernel's random source; throws when it cannot.
void random_bytes(void* out, size_t size);

}  // namespace vorlen::core
