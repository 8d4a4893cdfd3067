// Internal: the rendezvous store's messages on the wire, and their decoding.
//
// After 8 bytes of magic from each side, both directions carry frames: a 4-byte little-endian
// length (1 .. limit) and a body that starts with a one-byte message type. Integers in a body
// are 8 bytes little-endian; a string or byte vector is its length, then its bytes; a list is
// its count, then its items.
//
// Decoding trusts nothing in a frame: every length and count is checked against the bytes left
// in it before anything is allocated (a list of N strings needs at least 8 N bytes, a list of N
// optional values at least N), and every failure is a StoreError of kind kMalformed. The server
// decodes what clients send (any peer that got past the handshake), the client what the server
// sends; fuzz/store_fuzz.cpp drives both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorlen/core/store_error.h"

namespace vorlen::core {

enum StoreMessage : uint8_t {
  // client -> server
  kHello = 1,
  kAuth = 2,
  kSet = 10,
  kGet = 11,
  kAdd = 12,
  kCompareSet = 13,
  kCheck = 14,
  kWait = 15,
  kDelete = 16,
  kNumKeys = 17,
  kMultiGet = 18,
  kClaim = 19,
  kStates = 20,
  kBye = 21,
  // server -> client
  kWrongJob = 101,
  kChallenge = 102,
  kWelcome = 103,
  kRejected = 104,
  kOk = 110,
  kValue = 111,
  kInt = 112,
  kBool = 113,
  kTimedOut = 114,
  kValues = 115,
  kAlready = 116,
  kRankStates = 117,
  kError = 120,
};

/// Frame limits: handshake frames are small; later ones carry store values.
inline constexpr size_t kMaxHandshakeFrame = 4096;
inline constexpr size_t kMaxFrame = size_t{1} << 30;
/// Longest wait a client may ask for, in milliseconds (about 35 years).
inline constexpr uint64_t kMaxWaitMs = uint64_t{1} << 40;
/// Most ranks a state query answers for.
inline constexpr uint64_t kMaxStates = uint64_t{1} << 24;

/// What a client asks. Fields not used by `type` stay empty.
struct StoreRequest {
  uint8_t type = 0;
  uint64_t revision = 0;             // hello
  std::string job_id, nonce, proof;  // hello (job id, client nonce), auth (proof)
  std::string key;                   // set, get, add, compare-set, delete, claim
  std::vector<std::string> keys;     // wait, check, multi-get
  std::vector<uint8_t> value;        // set, claim; compare-set: the desired value
  std::vector<uint8_t> expected;     // compare-set
  int64_t delta = 0;                 // add
  uint64_t timeout_ms = 0;           // get, wait (at most kMaxWaitMs)
  int rank = -1;                     // claim: the rank the connection claims, or -1
  uint64_t count = 0;                // states (at most kMaxStates)
};

/// What the server answers.
struct StoreReply {
  uint8_t type = 0;
  std::vector<uint8_t> value;                               // value, already
  int64_t number = 0;                                       // int
  bool flag = false;                                        // bool
  std::vector<std::optional<std::vector<uint8_t>>> values;  // values
  std::vector<RankState> states;                            // rank states
  std::string text;  // error (message), wrong job (its job id), challenge (nonce), welcome (proof)
};

/// Decodes a request body; throws StoreError kMalformed for an unknown type, a length or count
/// beyond the frame, or a rank outside int.
StoreRequest decode_request(const std::string& body);
/// Decodes a reply body; throws StoreError kMalformed as decode_request does.
StoreReply decode_reply(const std::string& body);

/// The bodies of a request and a reply; decoding them gives them back.
std::string encode(const StoreRequest& request);
std::string encode(const StoreReply& reply);

/// A body as a frame: its 4-byte little-endian length, then the body.
std::string frame_of(const std::string& body);

/// The body of the frame that starts at `in[pos]`, advancing `pos` past it; nullopt while the
/// frame is incomplete. Throws StoreError kMalformed for a length of 0 or above `max`.
std::optional<std::string> next_frame(const std::string& in, size_t& pos, size_t max);

}  // namespace vorlen::core
