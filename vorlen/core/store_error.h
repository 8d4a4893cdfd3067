// What a failed rendezvous-store operation throws, and the server's view of a rank; shared by
// the store's client and server (store.h) and its wire format (store_wire.h).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vorlen::core {

/// A failed store operation; kind() says what happened.
class StoreError : public std::runtime_error {
 public:
  enum class Kind {
    kTimeout,      // the keys did not appear, or the server did not answer, in time
    kLost,         // the connection to the server broke (rank 0 exited, the network failed)
    kUnreachable,  // nothing accepted a connection before the deadline, or the name does not resolve
    kWrongJob,     // the port serves another job's rendezvous
    kRejected,     // the job-secret check failed, on either side
    kForeign,      // the port is held by something that does not speak this protocol
    kInUse,        // (server) the port is taken; the message says by what
    kMalformed,    // a message that does not decode (its counts or lengths run past its frame)
    kOther,
  };
  StoreError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

/// A rank as the server sees it through the connection that claimed it.
enum class RankState : uint8_t {
  kUnknown = 0,  // never claimed
  kAlive = 1,    // its connection is open
  kLeft = 2,     // closed after saying goodbye
  kLost = 3,     // closed without goodbye: the process died or its host went away
};

}  // namespace vorlen::core
