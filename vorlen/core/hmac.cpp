/*
 * Wraps OpenSSL's digests and the kernel's random source so that a failure throws
 * std::runtime_error and no partial result is returned.
 */
#include "vorlen/core/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vorlen::core {

Digest sha256(const void* data, size_t size) {
  Digest out;
  unsigned int n = 0;
  if (EVP_Digest(data, size, out.data(), &n, EVP_sha256(), nullptr) != 1 || n != out.size())
    throw std::runtime_error("SHA-256 failed (OpenSSL)");
  return out;
}

Digest hmac_sha256(const std::string& key, const std::string& message) {
  Digest out;
  unsigned int n = 0;
  // An empty key still needs a pointer: OpenSSL reads a null key as "keep the previous one".
  static const unsigned char kNoKey = 0;
  const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
            message.size(), out.data(), &n) ||
      n != out.size())
    throw std::runtime_error("HMAC-SHA-256 failed (OpenSSL)");
  return out;
}

// Both digests have the same fixed size, so one length covers both.
bool digests_equal(const Digest& a, const Digest& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

void random_bytes(void* out, size_t size) {
  auto* p = static_cast<uint8_t*>(out);
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from where it stopped. If 300 are wanted and 256 arrive, the pointer moves 256 on and 44
  // remain.
  while (size > 0) {
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace vorlen::core
