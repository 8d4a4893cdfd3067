// libFuzzer target: the rendezvous store's frames, as a peer that got past the handshake sends
// them. The input is a byte stream cut into frames as the server cuts it; each body is decoded
// as a request (and applied to a key-value table when it is one that completes at once) and as
// a reply (what a client decodes from a server). Anything may be refused with StoreError
// kMalformed; nothing may crash or allocate beyond the frame's size, and whatever decodes
// encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vorlen/core/store_table.h"
#include "vorlen/core/store_wire.h"

using namespace vorlen::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  StoreTable table;
  size_t pos = 0;
  for (;;) {
    std::optional<std::string> body;
    try {
      body = next_frame(in, pos, kMaxFrame);
    } catch (const StoreError& e) {
      if (e.kind() != StoreError::Kind::kMalformed) __builtin_trap();
      return 0;
    }
    if (!body) return 0;
    try {
      const StoreRequest q = decode_request(*body);
      if (encode(q) != *body) __builtin_trap();
      const StoreTable::Outcome done = table.apply(q);
      const std::string reply = encode(done.reply);
      if (encode(decode_reply(reply)) != reply) __builtin_trap();
      if (done.stored && !table.contains(*done.stored)) __builtin_trap();
    } catch (const StoreError& e) {
      if (e.kind() != StoreError::Kind::kMalformed) __builtin_trap();
    }
    try {
      if (encode(decode_reply(*body)) != *body) __builtin_trap();
    } catch (const StoreError& e) {
      if (e.kind() != StoreError::Kind::kMalformed) __builtin_trap();
    }
  }
}
