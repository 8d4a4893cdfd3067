/*
 * Runs a key-value rendezvous over TCP: one server thread polls all connections and owns the
 * table, and each client sends one framed request at a time under a mutex and blocks for its
 * reply. A connection first exchanges magic bytes, nonces and proofs of the job secret, and
 * requests are accepted after that. Gets and waits for missing keys are parked on the server and
 * answered when the key is stored or their deadline passes. The server also records which
 * connection claimed which rank, so that a closed connection shows up as a rank that left or was
 * lost.
 */
#include "vorlen/core/store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>

#include "vorlen/common/errors.h"
#include "vorlen/core/hmac.h"
#include "vorlen/core/log.h"
#include "vorlen/core/store_table.h"
#include "vorlen/core/store_wire.h"

namespace vorlen::core {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An array without a terminator, so sizeof(kMagic) is exactly the 8 bytes sent and compared.
constexpr char kMagic[8] = {'V', 'R', 'L', 'N', 'R', 'D', 'Z', '1'};
constexpr size_t kNonceBytes = 32;
// The server counts this from accept; the client uses it as the upper limit of its own handshake
// deadline.
constexpr milliseconds kHandshakeTimeout{10000};

StoreReply reply_of(uint8_t type) {
  StoreReply r;
  r.type = type;
  return r;
}
StoreReply text_reply(uint8_t type, std::string text) {
  StoreReply r = reply_of(type);
  r.text = std::move(text);
  return r;
}

std::string digest_str(const Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

// What each side proves: the MAC of the other side's nonce, bound to the job and the role.
std::string client_proof(const StoreCredentials& c, const std::string& server_nonce, const std::string& client_nonce) {
  // The two proofs differ in label and in nonce order, so one side's proof cannot be sent back as
  // the other's. Both nonces are checked to be kNonceBytes long before they get here, which keeps
  // their concatenation unambiguous.
  return digest_str(
      hmac_sha256(c.secret, "vorlen rendezvous client\n" + c.job_id + "\n" + server_nonce + client_nonce));
}
std::string server_proof(const StoreCredentials& c, const std::string& server_nonce, const std::string& client_nonce) {
  return digest_str(
      hmac_sha256(c.secret, "vorlen rendezvous server\n" + c.job_id + "\n" + client_nonce + server_nonce));
}
bool proofs_equal(const std::string& a, const std::string& b) {
  // The strings come from the peer and may have any length; the copies below need exactly 32
  // bytes.
  if (a.size() != 32 || b.size() != 32) return false;
  Digest x, y;
  std::memcpy(x.data(), a.data(), 32);
  std::memcpy(y.data(), b.data(), 32);
  return digests_equal(x, y);
}

std::string nonce() {
  std::string n(kNonceBytes, '\0');
  random_bytes(n.data(), n.size());
  return n;
}

void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Converts a deadline to a poll() timeout. A deadline in the past gives 0, which polls without
// blocking and not forever as a negative value would; the upper clamp, about 12 days, keeps the
// value within an int.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

// 1500 ms reads "1.5 s" and 10000 ms reads "10 s".
std::string seconds_text(milliseconds t) {
  const double s = static_cast<double>(t.count()) / 1000.0;
  std::ostringstream os;
  os << s << " s";
  return os.str();
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart: "::1"
// with port 80 gives "[::1]:80".
std::string host_port(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? str_cat("[", host, "]:", port) : str_cat(host, ":", port);
}

// Owns a getaddrinfo result, so that every return, throw and retry below frees it.
struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) freeaddrinfo(head);
  }
};

// Resolves host:port for TCP; returns the getaddrinfo error (0 on success).
int resolve(const std::string& host, int port, bool passive, AddrInfoList* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  return getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &out->head);
}

// ---- blocking I/O with deadlines (client side) ----

enum class Io { kOk, kTimeout, kClosed, kError };

// The remaining time is worked out anew on each turn, so signals do not stretch the wait. kOk
// means only that poll() reported something, possibly an error or hangup; the caller's next socket
// call finds out which.
Io wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Io::kError;
    if (r == 0) return Io::kTimeout;
    return Io::kOk;
  }
}

// Sends first and polls only when the socket buffer is full, so the deadline matters only once the
// call would block. This needs a non-blocking socket, as connect_until() makes. On any result but
// kOk part of the data may already be sent, and the stream can't be used for another frame.
Io send_all(int fd, const std::string& data, Clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const Io w = wait_fd(fd, POLLOUT, deadline);
      if (w != Io::kOk) return w;
      continue;
    }
    return errno == EPIPE || errno == ECONNRESET ? Io::kClosed : Io::kError;
  }
  return Io::kOk;
}

// A peer that closes partway yields kClosed, with `out` partly filled, just as one that closes
// before the first byte.
Io recv_exact(int fd, char* out, size_t size, Clock::time_point deadline) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Io::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const Io w = wait_fd(fd, POLLIN, deadline);
      if (w != Io::kOk) return w;
      continue;
    }
    return errno == ECONNRESET ? Io::kClosed : Io::kError;
  }
  return Io::kOk;
}

Io recv_frame(int fd, std::string* body, size_t max, Clock::time_point deadline) {
  char len[4];
  Io r = recv_exact(fd, len, 4, deadline);
  if (r != Io::kOk) return r;
  uint32_t n = 0;
  // The length is little-endian: bytes 5, 1, 0, 0 give 5 + 256 = 261. The cast to uint8_t keeps a
  // negative char from spreading its sign into the upper bits.
  for (int i = 0; i < 4; ++i) n |= uint32_t{static_cast<uint8_t>(len[i])} << (8 * i);
  // Checked before the resize, so a bad length cannot cause a huge allocation.
  if (n == 0 || n > max) return Io::kError;
  body->resize(n);
  return recv_exact(fd, body->data(), n, deadline);
}

// Connects to one of host's addresses, retrying until the deadline while nothing listens.
int connect_until(const std::string& host, int port, Clock::time_point deadline) {
  std::string last = "no address";
  milliseconds backoff{20};
  for (;;) {
    AddrInfoList addrs;
    const int gai = resolve(host, port, false, &addrs);
    // These errors are taken as final. Others, such as a temporary name-server failure, are
    // retried like a refused connection.
    if (gai == EAI_NONAME || gai == EAI_SERVICE || gai == EAI_FAMILY)
      throw StoreError(StoreError::Kind::kUnreachable, str_cat("cannot resolve '", host, "': ", gai_strerror(gai)));
    if (gai != 0) last = gai_strerror(gai);
    for (addrinfo* a = addrs.head; a; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) continue;
      int err = 0;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
          // A single address gets at most 5 seconds, so one that swallows packets does not use up
          // the time of the addresses after it.
          const Io w = wait_fd(fd, POLLOUT, std::min(deadline, Clock::now() + std::chrono::seconds(5)));
          socklen_t len = sizeof(err);
          if (w == Io::kOk)
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          else
            err = ETIMEDOUT;
        }
      }
      if (err == 0) {
        set_nodelay(fd);
        return fd;
      }
      last = std::strerror(err);
      ::close(fd);
    }
    const auto now = Clock::now();
    // Tested after a full pass, so at least one attempt is made even if the deadline has already
    // passed.
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(backoff, deadline - now));
    // The pauses run 20, 40, 80, 160, 320 and then 500 ms, the last one cut short at the deadline.
    backoff = std::min(backoff * 2, milliseconds(500));
  }
  throw StoreError(StoreError::Kind::kUnreachable,
                   str_cat("nothing answered at ", host_port(host, port), " (", last, ")"));
}

}  // namespace

// =====================================================================================
// Server
// =====================================================================================

struct StoreServer::Impl {
  // Server side of one connection. process() and handle() move it forward through the stages in
  // order, and a refused handshake sets close_after_write instead of advancing.
  struct Conn {
    int fd = -1;
    enum class Stage { kMagic, kHello, kAuth, kReady } stage = Stage::kMagic;
    // `in` holds received bytes that do not yet form a whole frame, `out` the bytes the socket has
    // not taken yet. A non-empty `out` makes run() poll for POLLOUT.
    std::string in, out;
    std::string server_nonce, client_nonce;
    Clock::time_point handshake_deadline;
    std::string peer;  // address, for the log
    int rank = -1;     // claimed rank, if any
    bool bye = false;
    bool close_after_write = false;
    // A pending get or wait.
    bool waiting = false, wait_is_get = false;
    std::vector<std::string> wait_keys;
    // Keys before this index have been seen. While `waiting` is set it stays below
    // wait_keys.size() between calls, which stored() relies on when it indexes.
    size_t wait_index = 0;
    Clock::time_point wait_deadline;
  };

  StoreCredentials credentials;
  std::vector<int> listeners;
  int port = 0;
  // Pipe that gets run() out of poll(); the destructor writes to it.
  int wake[2] = {-1, -1};
  std::thread thread;
  // stopping and linger_ms are written by other threads while run() reads them. The connections,
  // table, watchers and ranks are touched only by the server thread and so need no lock.
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> linger_ms{10000};

  std::map<uint64_t, Conn> conns;
  // Ids count up and are not reused, unlike descriptors, so a stale id left in `watchers` cannot
  // hit a newer connection.
  uint64_t next_id = 1;
  StoreTable table;
  // Entries are not removed when a wait times out or its connection closes; stored() skips those
  // that no longer apply.
  std::unordered_map<std::string, std::vector<uint64_t>> watchers;  // key -> waiting connections
  std::map<int, RankState> ranks;
  int rejections_logged = 0;

  void run();
  void accept_all(int listener);
  void on_readable(uint64_t id, Conn& c);
  bool process(uint64_t id, Conn& c);  // false: close the connection
  bool handle(uint64_t id, Conn& c, const StoreRequest& q);
  void reply(Conn& c, const StoreReply& r) { c.out += frame_of(encode(r)); }
  void flush(Conn& c);
  void close_conn(uint64_t id);
  void stored(const std::string& key);
  // Advances a waiting connection past the keys that exist; replies when none is missing.
  void advance(uint64_t id, Conn& c);
};

// Writes as much as the socket takes without blocking. It does not close the connection on an
// error, so callers may go on using `c` afterwards.
void StoreServer::Impl::flush(Conn& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // EAGAIN: poll tells when to go on; errors show up as POLLERR/POLLHUP
  }
}

// Destroys the Conn, so references to it are dead afterwards. An unknown id is ignored. A rank is
// marked only if this connection claimed it: kLeft after a bye, otherwise kLost.
void StoreServer::Impl::close_conn(uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  Conn& c = it->second;
  if (c.rank >= 0) ranks[c.rank] = c.bye ? RankState::kLeft : RankState::kLost;
  ::close(c.fd);
  conns.erase(it);
}

// Registers with one missing key at a time. For keys a, b, c with only a present, the index stops
// at 1 and the connection watches b; storing b brings it back here to look at c. A key once passed
// is not looked at again, even if it is deleted meanwhile. An empty list is answered at once.
void StoreServer::Impl::advance(uint64_t id, Conn& c) {
  while (c.wait_index < c.wait_keys.size() && table.contains(c.wait_keys[c.wait_index])) ++c.wait_index;
  if (c.wait_index < c.wait_keys.size()) {
    watchers[c.wait_keys[c.wait_index]].push_back(id);
    return;
  }
  c.waiting = false;
  StoreReply r = reply_of(c.wait_is_get ? kValue : kOk);
  // The loop above has just found this key, a get's only one, so find() has a value to give.
  if (c.wait_is_get) r.value = *table.find(c.wait_keys[0]);
  reply(c, r);
  // process() flushes only the connection it is reading from; this one may have been woken by
  // another connection's write.
  flush(c);
}

void StoreServer::Impl::stored(const std::string& key) {
  auto it = watchers.find(key);
  if (it == watchers.end()) return;
  // Taken out before the loop because advance() may add to `watchers` under another key, which can
  // invalidate the iterator.
  std::vector<uint64_t> ids = std::move(it->second);
  watchers.erase(it);
  for (uint64_t id : ids) {
    auto c = conns.find(id);
    // Skips stale entries: the connection is gone, its wait has ended, or it now waits for a
    // different key. The same test absorbs an id listed twice, since the first advance() ends the
    // wait or moves it to another key.
    if (c == conns.end() || !c->second.waiting || c->second.wait_keys[c->second.wait_index] != key) continue;
    advance(id, c->second);
  }
}

// Accepts until the queue is empty. The listeners are non-blocking, so the last accept4 returns
// instead of stalling the thread.
void StoreServer::Impl::accept_all(int listener) {
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a transient error; poll comes back
    set_nodelay(fd);
    Conn c;
    c.fd = fd;
    c.handshake_deadline = Clock::now() + kHandshakeTimeout;
    char host[NI_MAXHOST] = {0}, serv[NI_MAXSERV] = {0};
    // The address serves the log only; if it can't be determined `peer` stays empty and the log
    // shows "?".
    if (getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0)
      c.peer = host_port(host, std::atoi(serv));
    conns.emplace(next_id++, std::move(c));
  }
}

// Reads until the socket is drained, handing over each chunk as it comes. It may close the
// connection, so the caller must look the id up again before touching `c`.
void StoreServer::Impl::on_readable(uint64_t id, Conn& c) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      if (!process(id, c)) {
        close_conn(id);
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close_conn(id);  // EOF or error
    return;
  }
}

// Consumes whole frames from c.in and leaves a partial one for the next read. Replies collect in
// c.out and go out together in one flush at the end.
bool StoreServer::Impl::process(uint64_t id, Conn& c) {
  // A refused peer may keep sending; its input is dropped while the refusal is still being
  // written.
  if (c.close_after_write) {
    c.in.clear();
    return true;
  }
  if (c.stage == Conn::Stage::kMagic) {
    // The magic may arrive in pieces, so fewer than 8 bytes just wait for more. The client sends
    // its hello right behind it, so the frame loop below may already have work in the same call.
    if (c.in.size() < sizeof(kMagic)) return true;
    if (std::memcmp(c.in.data(), kMagic, sizeof(kMagic)) != 0) return false;  // not one of ours: drop
    c.in.erase(0, sizeof(kMagic));
    c.out.append(kMagic, sizeof(kMagic));
    c.stage = Conn::Stage::kHello;
  }
  size_t pos = 0;
  try {
    const size_t max = c.stage == Conn::Stage::kReady ? kMaxFrame : kMaxHandshakeFrame;
    while (auto body = next_frame(c.in, pos, max)) {
      if (!handle(id, c, decode_request(*body))) return false;
      if (c.close_after_write) {
        // Discards what followed the refused message.
        pos = c.in.size();
        break;
      }
    }
  } catch (const StoreError&) {
    return false;  // a frame or message that does not decode: drop the connection
  }
  c.in.erase(0, pos);
  flush(c);
  return true;
}

// Acts on one decoded request according to the stage. Returning false makes the caller close the
// connection without a reply; refusals that the peer should read return true with
// close_after_write set.
bool StoreServer::Impl::handle(uint64_t id, Conn& c, const StoreRequest& q) {
  switch (c.stage) {
    case Conn::Stage::kMagic:
      return false;
    case Conn::Stage::kHello: {
      if (q.type != kHello || q.nonce.size() != kNonceBytes) return false;  // q.revision: for later use
      c.client_nonce = q.nonce;
      if (q.job_id != credentials.job_id) {
        // Another job's rank: tell it which job it reached, so it can say so and leave. Without
        // a secret the job id is all a client needs to join, so it is not told.
        reply(c, text_reply(kWrongJob, credentials.secret.empty() ? std::string() : credentials.job_id));
        // The stage stays short of kReady, so the handshake deadline still closes the connection
        // if the peer does not read its refusal.
        c.close_after_write = true;
        return true;
      }
      c.server_nonce = nonce();
      reply(c, text_reply(kChallenge, c.server_nonce));
      c.stage = Conn::Stage::kAuth;
      return true;
    }
    case Conn::Stage::kAuth: {
      if (q.type != kAuth) return false;
      // Recomputes the proof from this connection's own nonces, so a proof taken from an earlier
      // connection does not match.
      if (!proofs_equal(q.proof, client_proof(credentials, c.server_nonce, c.client_nonce))) {
        // At most three lines per server, so that a misconfigured job retrying in a loop does not
        // flood the log.
        if (rejections_logged < 3) {
          ++rejections_logged;
          log_line(str_cat("rendezvous: rejected a connection from ", c.peer.empty() ? "?" : c.peer,
                           ": its job secret does not match"));
        }
        reply(c, reply_of(kRejected));
        c.close_after_write = true;
        return true;
      }
      // The server gives its own proof only after the client's has matched.
      reply(c, text_reply(kWelcome, server_proof(credentials, c.server_nonce, c.client_nonce)));
      c.stage = Conn::Stage::kReady;
      return true;
    }
    case Conn::Stage::kReady:
      break;
  }
  // Replies carry no request id here and there is a single set of wait fields, so a second request
  // during a wait would overwrite the first.
  if (c.waiting) return false;  // one request at a time
  switch (q.type) {
    case kGet:
    case kWait:
      // A get is a wait for a single key that is answered with its value; both share advance() and
      // the timeout handling in run().
      c.wait_keys = q.type == kGet ? std::vector<std::string>{q.key} : q.keys;
      c.wait_is_get = q.type == kGet;
      // Clamped before the conversion, so a huge timeout from the wire cannot overflow the
      // deadline.
      c.wait_deadline = Clock::now() + milliseconds(static_cast<int64_t>(std::min(q.timeout_ms, kMaxWaitMs)));
      c.wait_index = 0;
      c.waiting = true;
      advance(id, c);
      return true;
    case kStates: {
      StoreReply r = reply_of(kRankStates);
      // Caps the reply whatever count was asked for.
      const uint64_t n = std::min(q.count, kMaxStates);
      for (uint64_t i = 0; i < n; ++i) {
        auto it = ranks.find(static_cast<int>(i));
        // A rank that no connection has claimed yet is kUnknown.
        r.states.push_back(it == ranks.end() ? RankState::kUnknown : it->second);
      }
      reply(c, r);
      return true;
    }
    case kBye:
      // Gets no reply: the client closes right after sending it. The flag makes close_conn()
      // record kLeft, and lets a stopping server quit without waiting for this connection.
      c.bye = true;
      return true;
    case kHello:
    case kAuth:
      return false;
    default: {
      StoreTable::Outcome done = table.apply(q);
      // Only a successful claim ties a rank to the connection, and only the first one does;
      // close_conn() later uses this link to mark the rank.
      if (q.type == kClaim && done.reply.type == kOk && c.rank < 0 && q.rank >= 0) {
        c.rank = q.rank;
        ranks[q.rank] = RankState::kAlive;
      }
      reply(c, done.reply);
      // The new value may complete parked gets and waits of other connections.
      if (done.stored) stored(*done.stored);
      return true;
    }
  }
}

// The server thread. Each turn checks for shutdown, expires deadlines, rebuilds the poll set, and
// serves what poll() reports. All socket work is non-blocking, so one slow client does not hold up
// the others.
void StoreServer::Impl::run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  Clock::time_point linger_deadline = Clock::time_point::max();
  for (;;) {
    const auto now = Clock::now();
    if (stopping.load()) {
      // The linger time is read once, on the first turn that sees `stopping`, and the deadline
      // then stays fixed.
      if (linger_deadline == Clock::time_point::max()) linger_deadline = now + milliseconds(linger_ms.load());
      bool clients = false;
      // Only clients that finished the handshake and have not said bye keep a stopping server
      // alive. One that disconnects is gone from `conns` and no longer counts.
      for (const auto& [id, c] : conns) clients = clients || (c.stage == Conn::Stage::kReady && !c.bye);
      if (!clients || now >= linger_deadline) break;
    }
    // Expired handshakes and waits; the next deadline bounds the poll.
    Clock::time_point next = linger_deadline;
    // Collected first and closed after the loop, because close_conn() erases from the map being
    // walked.
    std::vector<uint64_t> expired;
    for (auto& [id, c] : conns) {
      if (c.stage != Conn::Stage::kReady) {
        if (now >= c.handshake_deadline)
          expired.push_back(id);
        else
          next = std::min(next, c.handshake_deadline);
      } else if (c.waiting) {
        if (now >= c.wait_deadline) {
          // Ends the wait but not the connection, which may send its next request. Its entry in
          // `watchers` stays behind for stored() to skip.
          c.waiting = false;
          reply(c, reply_of(kTimedOut));
          flush(c);
        } else {
          next = std::min(next, c.wait_deadline);
        }
      }
    }
    for (uint64_t id : expired) close_conn(id);

    fds.clear();
    ids.clear();
    fds.push_back({wake[0], POLLIN, 0});
    for (int l : listeners) fds.push_back({l, POLLIN, 0});
    for (auto& [id, c] : conns) {
      fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      // ids[i] belongs to the poll entry at base + i below. Connections accepted in this turn are
      // in neither list and are polled in the next.
      ids.push_back(id);
    }
    // remaining_ms() rounds down, so 0.4 ms left would give 0 and spin until the deadline; the
    // added millisecond makes poll() wake just after it. With no deadline at all, -1 sleeps until
    // there is activity.
    const int timeout = next == Clock::time_point::max() ? -1 : remaining_ms(next) + 1;
    const int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (fds[0].revents) {
      char buf[64];
      // Empties the pipe, which would otherwise stay readable and make each poll() return at once.
      while (::read(wake[0], buf, sizeof(buf)) > 0) {
      }
    }
    for (size_t i = 0; i < listeners.size(); ++i)
      if (fds[1 + i].revents & POLLIN) accept_all(listeners[i]);
    const size_t base = 1 + listeners.size();
    for (size_t i = 0; i < ids.size(); ++i) {
      const short ev = fds[base + i].revents;
      if (!ev) continue;
      auto it = conns.find(ids[i]);
      if (it == conns.end()) continue;
      Conn& c = it->second;
      // Input goes before hangup: a client that says bye and closes can raise both together, and
      // its bye must be read for the rank to count as left and not lost.
      if (ev & POLLIN) {
        on_readable(ids[i], c);
        if (!conns.count(ids[i])) continue;
      } else if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
        close_conn(ids[i]);
        continue;
      }
      if (ev & POLLOUT) flush(c);
      // The refusal has been handed to the socket in full, so the connection can go now.
      if (c.close_after_write && c.out.empty()) close_conn(ids[i]);
    }
  }
  for (auto& [id, c] : conns) ::close(c.fd);
  conns.clear();
}

namespace {

// Who holds a port we could not bind: asks it the handshake with our own credentials.
std::string port_holder(const std::string& host, int port, const StoreCredentials& credentials) {
  const std::string where = str_cat("port ", port, " on ", host);
  try {
    StoreClient probe(host, port, credentials, milliseconds(2000), Clock::now() + milliseconds(2000));
    return str_cat(where, " already serves the rendezvous of this job (job id ", credentials.job_id,
                   "): is another rank 0 of this job running?");
  } catch (const StoreError& e) {
    switch (e.kind()) {
      case StoreError::Kind::kWrongJob:
        // The client's message already names the port and the other job.
        return e.what();
      case StoreError::Kind::kRejected:
        return str_cat(where, " belongs to another job (same job id ", credentials.job_id,
                       ", another job secret); choose another MASTER_PORT");
      default:
        return str_cat(where, " is in use by another program; choose another MASTER_PORT");
    }
  }
}

}  // namespace

StoreServer::StoreServer(const std::string& host, int port, StoreCredentials credentials)
    : impl_(std::make_unique<Impl>()) {
  impl_->credentials = std::move(credentials);
  AddrInfoList addrs;
  if (const int gai = resolve(host, port, false, &addrs); gai != 0)
    throw StoreError(StoreError::Kind::kOther, str_cat("cannot resolve '", host, "': ", gai_strerror(gai)));
  std::vector<std::string> bound;
  for (addrinfo* a = addrs.head; a; a = a->ai_next) {
    char text[NI_MAXHOST] = {0};
    getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST);
    // A name can resolve to the same address twice; binding it again would fail with EADDRINUSE
    // and be mistaken for another program.
    if (std::find(bound.begin(), bound.end(), text) != bound.end()) continue;
    // With port 0 the system picks a port for the first address, and the others must share it
    // because port() reports a single number.
    if (impl_->port != 0) {  // later addresses listen on the port the first one got
      if (a->ai_family == AF_INET) reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_port = htons(impl_->port);
      if (a->ai_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_port = htons(impl_->port);
    }
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    // Lets a restarted job bind while connections of the previous run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Keeps an IPv6 wildcard socket off the IPv4 port, so that both families can listen on the
    // same number.
    if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
      // Saved because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      if (err == EADDRINUSE) {
        // The destructor does not run when the constructor throws, and Impl does not close
        // descriptors itself, so each failure path closes the listeners it has opened.
        for (int l : impl_->listeners) ::close(l);
        impl_->listeners.clear();
        throw StoreError(StoreError::Kind::kInUse,
                         port_holder(text, impl_->port ? impl_->port : port, impl_->credentials));
      }
      if (err == EADDRNOTAVAIL) continue;  // an address of another host: not ours to serve
      for (int l : impl_->listeners) ::close(l);
      throw StoreError(StoreError::Kind::kOther,
                       str_cat("cannot listen on ", host_port(text, port), ": ", std::strerror(err)));
    }
    if (impl_->port == 0) {
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      // Asks the socket for its real port, which matters when port 0 was requested.
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      impl_->port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                            : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    impl_->listeners.push_back(fd);
    bound.push_back(text);
  }
  if (impl_->listeners.empty())
    throw StoreError(StoreError::Kind::kOther,
                     str_cat("'", host,
                             "' is not an address of this host: rank 0 hosts the rendezvous, so "
                             "MASTER_ADDR must name rank 0's host"));
  if (::pipe2(impl_->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    for (int l : impl_->listeners) ::close(l);
    throw StoreError(StoreError::Kind::kOther, str_cat("pipe: ", std::strerror(errno)));
  }
  // Started last, when everything run() reads is in place. It captures the Impl, which the
  // destructor keeps alive until the thread has been joined.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// Blocks until run() ends, which can take up to the linger time while clients are still connected.
// The flag is set before the pipe is written, so the woken thread is sure to see it; descriptors
// are closed only after the join, when nothing polls them any more.
StoreServer::~StoreServer() {
  impl_->stopping.store(true);
  const char x = 1;
  (void)!::write(impl_->wake[1], &x, 1);
  impl_->thread.join();
  for (int l : impl_->listeners) ::close(l);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

int StoreServer::port() const { return impl_->port; }

void StoreServer::set_linger(std::chrono::milliseconds linger) { impl_->linger_ms.store(linger.count()); }

// =====================================================================================
// Client
// =====================================================================================

StoreClient::StoreClient(const std::string& host, int port, StoreCredentials credentials,
                         std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point deadline)
    : JobStore(timeout), address_(host_port(host, port)), prefix_(credentials.job_id + "/") {
  const std::string where = str_cat("port ", port, " on ", host);
  fd_ = connect_until(host, port, deadline);
  // Every handshake failure goes through here. The destructor does not run for a constructor that
  // throws, so the socket is closed by hand.
  auto fail_handshake = [&](StoreError::Kind kind, const std::string& message) {
    ::close(fd_);
    fd_ = -1;
    throw StoreError(kind, message);
  };
  // Time spent connecting counts against the deadline, but the handshake gets at least 1 second
  // and at most kHandshakeTimeout: with 300 ms left it gets 1 s, with 60 s left it gets 10 s.
  const auto left = std::max(deadline - Clock::now(), Clock::duration(std::chrono::seconds(1)));
  const auto hs_start = Clock::now();
  const auto hs_deadline = hs_start + std::min<Clock::duration>(kHandshakeTimeout, left);
  const std::string client_nonce = nonce();
  StoreRequest hello_request;
  hello_request.type = kHello;
  hello_request.revision = 1;
  hello_request.job_id = credentials.job_id;
  hello_request.nonce = client_nonce;
  // Magic and hello go out together, which saves a round trip.
  const std::string hello = std::string(kMagic, sizeof(kMagic)) + frame_of(encode(hello_request));
  // Does not return: both branches throw. `what` names the step for the message.
  auto io_failure = [&](Io r, const char* what) {
    if (r == Io::kTimeout)
      fail_handshake(StoreError::Kind::kForeign,
                     str_cat(where, " accepted the connection but did not answer the rendezvous handshake within ",
                             seconds_text(std::chrono::duration_cast<milliseconds>(hs_deadline - hs_start)), " (", what,
                             "): another program holds the port, or rank 0 is stalled"));
    fail_handshake(StoreError::Kind::kForeign,
                   str_cat(where, " closed the connection during the rendezvous handshake (", what,
                           "): another program holds the port; choose another MASTER_PORT"));
  };
  auto malformed = [&]() {
    fail_handshake(StoreError::Kind::kForeign,
                   str_cat(where, " sent a malformed rendezvous handshake; choose another MASTER_PORT"));
  };
  auto decode = [&](const std::string& body) {
    try {
      return decode_reply(body);
    } catch (const StoreError&) {
      malformed();
    }
    // Not reached, as malformed() throws; it gives the lambda a return on every path.
    return StoreReply();
  };
  if (Io r = send_all(fd_, hello, hs_deadline); r != Io::kOk) io_failure(r, "sending");
  char magic[sizeof(kMagic)];
  if (Io r = recv_exact(fd_, magic, sizeof(magic), hs_deadline); r != Io::kOk) io_failure(r, "waiting for an answer");
  // Compared before any frame is read, so the bytes of some other protocol are not taken for a
  // length.
  if (std::memcmp(magic, kMagic, sizeof(kMagic)) != 0)
    fail_handshake(StoreError::Kind::kForeign, str_cat(where,
                                                       " answered, but not as a vorlen rendezvous: another "
                                                       "program holds the port; choose another MASTER_PORT"));
  std::string body;
  if (Io r = recv_frame(fd_, &body, kMaxHandshakeFrame, hs_deadline); r != Io::kOk) io_failure(r, "challenge");
  const StoreReply challenge = decode(body);
  if (challenge.type == kWrongJob)
    fail_handshake(StoreError::Kind::kWrongJob,
                   str_cat(where, " belongs to another job (",
                           challenge.text.empty() ? std::string("one without a job secret, which does not say its id")
                                                  : "job id " + challenge.text,
                           "); choose another MASTER_PORT"));
  if (challenge.type != kChallenge || challenge.text.size() != kNonceBytes) malformed();
  const std::string& server_nonce = challenge.text;
  StoreRequest auth;
  auth.type = kAuth;
  auth.proof = client_proof(credentials, server_nonce, client_nonce);
  if (Io r = send_all(fd_, frame_of(encode(auth)), hs_deadline); r != Io::kOk) io_failure(r, "sending the proof");
  const std::string rejected =
      str_cat("the rendezvous at ", address_,
              " rejected this rank: its job secret does not match (another job with the same job id holds the "
              "port, or the ranks were started with different VORLEN_JOB_SECRET)");
  Io r = recv_frame(fd_, &body, kMaxHandshakeFrame, hs_deadline);
  // Here a close counts as a rejection, whereas in the earlier steps it is reported as a foreign
  // program.
  if (r == Io::kClosed) fail_handshake(StoreError::Kind::kRejected, rejected);
  if (r != Io::kOk) io_failure(r, "waiting for the verdict");
  const StoreReply verdict = decode(body);
  if (verdict.type == kRejected) fail_handshake(StoreError::Kind::kRejected, rejected);
  if (verdict.type != kWelcome) malformed();
  // The proof runs both ways: a server that accepts this client must still show that it knows the
  // secret before any key is sent to it.
  if (!proofs_equal(verdict.text, server_proof(credentials, server_nonce, client_nonce)))
    fail_handshake(StoreError::Kind::kRejected,
                   str_cat("the server at ", address_,
                           " could not prove this job's secret: another job holds the port; choose another "
                           "MASTER_PORT"));
}

StoreClient::~StoreClient() { close(); }

// Takes the mutex, so it waits for a request in progress on another thread. A second call finds
// fd_ negative and does nothing.
void StoreClient::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return;
  // A bye is sent only on a connection still in step. Its result is ignored, and a server that has
  // stopped reading delays the close by a second at most.
  if (broken_.empty()) {
    StoreRequest bye;
    bye.type = kBye;
    send_all(fd_, frame_of(encode(bye)), Clock::now() + milliseconds(1000));
  }
  ::shutdown(fd_, SHUT_WR);
  ::close(fd_);
  fd_ = -1;
  // Makes later requests fail with this text instead of using a closed descriptor; an earlier
  // failure keeps its own message.
  if (broken_.empty()) broken_ = str_cat("the connection to the rendezvous server at ", address_, " was closed");
}

void StoreClient::fail(StoreError::Kind kind, const std::string& message) {
  // From here on request() refuses with kLost and this message.
  if (kind != StoreError::Kind::kTimeout) broken_ = message;
  throw StoreError(kind, message);
}

// Picks the first positive value of the argument, the store's timeout and the library default.
// Callers pass {} (zero) for the store's own: with timeout_ at 30 s, bound({}) is 30 s.
std::chrono::milliseconds StoreClient::bound(std::chrono::milliseconds t) const {
  return t.count() > 0 ? t : (timeout_.count() > 0 ? timeout_ : c10d::Store::kDefaultTimeout);
}

StoreReply StoreClient::request(const StoreRequest& request, std::chrono::steady_clock::time_point deadline) {
  // Called with mutex_ held.
  if (!broken_.empty()) throw StoreError(StoreError::Kind::kLost, broken_);
  const std::string lost = str_cat("lost the connection to the rendezvous server at ", address_, " (rank 0)");
  // One deadline covers both sending and receiving.
  Io r = send_all(fd_, frame_of(encode(request)), deadline);
  if (r == Io::kTimeout)
    fail(StoreError::Kind::kLost, str_cat("the rendezvous server at ", address_, " stopped reading (rank 0 stalled?)"));
  if (r != Io::kOk) fail(StoreError::Kind::kLost, lost);
  std::string body;
  r = recv_frame(fd_, &body, kMaxFrame, deadline);
  if (r == Io::kTimeout)
    // The reply may still come; the connection cannot be trusted to be in step any more.
    fail(StoreError::Kind::kLost, str_cat("the rendezvous server at ", address_, " did not answer in time"));
  if (r != Io::kOk) fail(StoreError::Kind::kLost, lost);
  StoreReply reply;
  try {
    reply = decode_reply(body);
  } catch (const StoreError& e) {
    // Nothing after a reply that does not decode can be trusted to be in step either.
    fail(StoreError::Kind::kMalformed,
         str_cat("the rendezvous server at ", address_, " sent a reply that does not ", "decode (", e.what(), ")"));
  }
  // An error reply refuses this request only. The stream is still in step, so broken_ stays empty
  // and the client remains usable.
  if (reply.type == kError) throw StoreError(StoreError::Kind::kOther, reply.text);
  return reply;
}

namespace {

// Replies to immediate requests must come well within the store timeout.
Clock::time_point quick_deadline(milliseconds timeout) { return Clock::now() + timeout; }

// Waits are answered by the server at their deadline; this much more before we give up on it.
constexpr milliseconds kServerSlack{5000};

// Returns its argument by reference. Callers that pass a temporary must take the field out in the
// same statement, as the reply is gone after it.
const StoreReply& expect(const StoreReply& reply, uint8_t type) {
  if (reply.type != type)
    throw StoreError(StoreError::Kind::kOther, str_cat("the rendezvous server sent an unexpected reply (type ",
                                                       int(reply.type), " where ", int(type), " was due)"));
  return reply;
}

StoreRequest request_of(uint8_t type, std::string key = {}) {
  StoreRequest q;
  q.type = type;
  q.key = std::move(key);
  return q;
}

// Shortens long lists for messages: six keys a to f give "a, b, c, d, ... (6 keys)".
std::string join_keys(const std::vector<std::string>& keys) {
  std::string s;
  for (size_t i = 0; i < keys.size() && i < 4; ++i) s += (i ? ", " : "") + keys[i];
  if (keys.size() > 4) s += str_cat(", ... (", keys.size(), " keys)");
  return s;
}

}  // namespace

// Keys carry the job id on the wire: with job "j1", key "a" is sent as "j1/a". Error messages use
// the caller's unprefixed keys.
std::vector<std::string> StoreClient::prefixed(const std::vector<std::string>& keys) const {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(prefix_ + k);
  return out;
}

void StoreClient::set(const std::string& key, const std::vector<uint8_t>& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  StoreRequest q = request_of(kSet, prefix_ + key);
  q.value = value;
  expect(request(q, quick_deadline(bound({}))), kOk);
}

// The mutex is held for the whole wait, so other threads using this client block until the key
// appears or the time is up.
std::vector<uint8_t> StoreClient::get(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const milliseconds t = bound({});
  StoreRequest q = request_of(kGet, prefix_ + key);
  q.timeout_ms = static_cast<uint64_t>(t.count());
  // With a 30 s timeout the server answers at 30 s and the client gives up at 35 s, so a timeout
  // normally arrives as a reply and leaves the connection in step.
  const StoreReply reply = request(q, Clock::now() + t + kServerSlack);
  // Thrown directly and not through fail(), so the client can go on making requests.
  if (reply.type == kTimedOut)
    throw StoreError(StoreError::Kind::kTimeout,
                     str_cat("rendezvous store: key '", key, "' did not appear within ", seconds_text(t)));
  return expect(reply, kValue).value;
}

int64_t StoreClient::add(const std::string& key, int64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  StoreRequest q = request_of(kAdd, prefix_ + key);
  q.delta = value;
  return expect(request(q, quick_deadline(bound({}))), kInt).number;
}

std::vector<uint8_t> StoreClient::compareSet(const std::string& key, const std::vector<uint8_t>& expected,
                                             const std::vector<uint8_t>& desired) {
  std::lock_guard<std::mutex> lock(mutex_);
  StoreRequest q = request_of(kCompareSet, prefix_ + key);
  q.expected = expected;
  q.value = desired;
  return expect(request(q, quick_deadline(bound({}))), kValue).value;
}

bool StoreClient::deleteKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return expect(request(request_of(kDelete, prefix_ + key), quick_deadline(bound({}))), kBool).flag;
}

bool StoreClient::check(const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lock(mutex_);
  StoreRequest q = request_of(kCheck);
  q.keys = prefixed(keys);
  return expect(request(q, quick_deadline(bound({}))), kBool).flag;
}

int64_t StoreClient::getNumKeys() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Sends neither key nor prefix, so the number is whatever the server's table counts.
  return expect(request(request_of(kNumKeys), quick_deadline(bound({}))), kInt).number;
}

void StoreClient::wait(const std::vector<std::string>& keys) { wait(keys, timeout_); }

void StoreClient::wait(const std::vector<std::string>& keys, const std::chrono::milliseconds& timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  const milliseconds t = bound(timeout);
  StoreRequest q = request_of(kWait);
  q.keys = prefixed(keys);
  q.timeout_ms = static_cast<uint64_t>(t.count());
  const StoreReply reply = request(q, Clock::now() + t + kServerSlack);
  if (reply.type == kTimedOut)
    throw StoreError(StoreError::Kind::kTimeout, str_cat("rendezvous store: keys ", join_keys(keys),
                                                         " did not all appear within ", seconds_text(t)));
  expect(reply, kOk);
}

// An empty result means the claim succeeded; otherwise the server's kAlready reply supplies the
// value returned. A successful first claim with a rank of 0 or more also ties that rank to this
// connection, so closing the client changes the rank's state.
std::optional<std::vector<uint8_t>> StoreClient::claim(const std::string& key, int rank,
                                                       const std::vector<uint8_t>& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  StoreRequest q = request_of(kClaim, prefix_ + key);
  q.rank = rank;
  q.value = value;
  const StoreReply reply = request(q, quick_deadline(bound({})));
  if (reply.type == kOk) return std::nullopt;
  return expect(reply, kAlready).value;
}

std::vector<std::optional<std::vector<uint8_t>>> StoreClient::multi_get(const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lock(mutex_);
  StoreRequest q = request_of(kMultiGet);
  q.keys = prefixed(keys);
  StoreReply reply = request(q, quick_deadline(bound({})));
  expect(reply, kValues);
  // Callers match values to keys by position, so a differing count is an error.
  if (reply.values.size() != keys.size())
    throw StoreError(StoreError::Kind::kOther, str_cat("the rendezvous server answered ", reply.values.size(),
                                                       " values for ", keys.size(), " keys"));
  return std::move(reply.values);
}

// Uses the given timeout as it is, without bound(). If it runs out, request() marks the whole
// connection as lost. The server caps the count, so the result may be shorter than world_size, and
// a negative world_size asks for none.
std::vector<RankState> StoreClient::rank_states(int world_size, std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  StoreRequest q = request_of(kStates);
  q.count = static_cast<uint64_t>(std::max(world_size, 0));
  StoreReply reply = request(q, Clock::now() + timeout);
  return std::move(expect(reply, kRankStates).states);
}

}  // namespace vorlen::core
