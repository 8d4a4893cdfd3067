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

namespace vorlen::core {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kMagic[8] = {'V', 'R', 'L', 'N', 'R', 'D', 'Z', '1'};
constexpr size_t kNonceBytes = 32;
constexpr size_t kMaxHandshakeFrame = 4096;
constexpr size_t kMaxFrame = size_t{1} << 30;
constexpr milliseconds kHandshakeTimeout{10000};

enum Type : uint8_t {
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

// ---- encoding ----

struct Writer {
  std::string buf;
  explicit Writer(uint8_t type) { buf.push_back(static_cast<char>(type)); }
  Writer& u8(uint8_t v) {
    buf.push_back(static_cast<char>(v));
    return *this;
  }
  Writer& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) buf.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Writer& bytes(const void* p, size_t n) {
    u64(n);
    buf.append(static_cast<const char*>(p), n);
    return *this;
  }
  Writer& str(const std::string& s) { return bytes(s.data(), s.size()); }
  Writer& vec(const std::vector<uint8_t>& v) { return bytes(v.data(), v.size()); }
  // The frame: 4-byte little-endian length, then the body.
  std::string frame() const {
    std::string f(4, '\0');
    const uint32_t n = static_cast<uint32_t>(buf.size());
    for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(n >> (8 * i));
    return f + buf;
  }
};

struct Malformed : std::runtime_error {
  Malformed() : std::runtime_error("malformed message") {}
};

struct Reader {
  const std::string& buf;
  size_t pos = 0;
  explicit Reader(const std::string& b) : buf(b) {}
  uint8_t u8() {
    if (pos + 1 > buf.size()) throw Malformed();
    return static_cast<uint8_t>(buf[pos++]);
  }
  uint64_t u64() {
    if (pos + 8 > buf.size()) throw Malformed();
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<uint8_t>(buf[pos + i])} << (8 * i);
    pos += 8;
    return v;
  }
  std::string str() {
    const uint64_t n = u64();
    if (n > buf.size() - pos) throw Malformed();
    std::string s = buf.substr(pos, n);
    pos += n;
    return s;
  }
  std::vector<uint8_t> vec() {
    const std::string s = str();
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  std::vector<std::string> strs() {
    const uint64_t n = u64();
    if (n > buf.size()) throw Malformed();
    std::vector<std::string> v;
    v.reserve(n);
    for (uint64_t i = 0; i < n; ++i) v.push_back(str());
    return v;
  }
};

std::string digest_str(const Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

// What each side proves: the MAC of the other side's nonce, bound to the job and the role.
std::string client_proof(const StoreCredentials& c, const std::string& server_nonce, const std::string& client_nonce) {
  return digest_str(
      hmac_sha256(c.secret, "vorlen rendezvous client\n" + c.job_id + "\n" + server_nonce + client_nonce));
}
std::string server_proof(const StoreCredentials& c, const std::string& server_nonce, const std::string& client_nonce) {
  return digest_str(
      hmac_sha256(c.secret, "vorlen rendezvous server\n" + c.job_id + "\n" + client_nonce + server_nonce));
}
bool proofs_equal(const std::string& a, const std::string& b) {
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

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

std::string seconds_text(milliseconds t) {
  const double s = static_cast<double>(t.count()) / 1000.0;
  std::ostringstream os;
  os << s << " s";
  return os.str();
}

std::string host_port(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? str_cat("[", host, "]:", port) : str_cat(host, ":", port);
}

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
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  return getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &out->head);
}

// ---- blocking I/O with deadlines (client side) ----

enum class Io { kOk, kTimeout, kClosed, kError };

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

Io send_all(int fd, const std::string& data, Clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size()) {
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
  for (int i = 0; i < 4; ++i) n |= uint32_t{static_cast<uint8_t>(len[i])} << (8 * i);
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
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(backoff, deadline - now));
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
  struct Conn {
    int fd = -1;
    enum class Stage { kMagic, kHello, kAuth, kReady } stage = Stage::kMagic;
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
    size_t wait_index = 0;
    Clock::time_point wait_deadline;
  };

  StoreCredentials credentials;
  std::vector<int> listeners;
  int port = 0;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> linger_ms{10000};

  std::map<uint64_t, Conn> conns;
  uint64_t next_id = 1;
  std::unordered_map<std::string, std::vector<uint8_t>> data;
  std::unordered_map<std::string, std::vector<uint64_t>> watchers;  // key -> waiting connections
  std::map<int, RankState> ranks;
  int rejections_logged = 0;

  void run();
  void accept_all(int listener);
  void on_readable(uint64_t id, Conn& c);
  bool process(uint64_t id, Conn& c);  // false: close the connection
  bool handle(uint64_t id, Conn& c, const std::string& body);
  void reply(Conn& c, const Writer& w) { c.out += w.frame(); }
  void flush(Conn& c);
  void close_conn(uint64_t id);
  void stored(const std::string& key);
  // Advances a waiting connection past the keys that exist; replies when none is missing.
  void advance(uint64_t id, Conn& c);
};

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

void StoreServer::Impl::close_conn(uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  Conn& c = it->second;
  if (c.rank >= 0) ranks[c.rank] = c.bye ? RankState::kLeft : RankState::kLost;
  ::close(c.fd);
  conns.erase(it);
}

void StoreServer::Impl::advance(uint64_t id, Conn& c) {
  while (c.wait_index < c.wait_keys.size() && data.count(c.wait_keys[c.wait_index])) ++c.wait_index;
  if (c.wait_index < c.wait_keys.size()) {
    watchers[c.wait_keys[c.wait_index]].push_back(id);
    return;
  }
  c.waiting = false;
  if (c.wait_is_get) {
    reply(c, Writer(kValue).vec(data[c.wait_keys[0]]));
  } else {
    reply(c, Writer(kOk));
  }
  flush(c);
}

void StoreServer::Impl::stored(const std::string& key) {
  auto it = watchers.find(key);
  if (it == watchers.end()) return;
  std::vector<uint64_t> ids = std::move(it->second);
  watchers.erase(it);
  for (uint64_t id : ids) {
    auto c = conns.find(id);
    if (c == conns.end() || !c->second.waiting || c->second.wait_keys[c->second.wait_index] != key) continue;
    advance(id, c->second);
  }
}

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
    if (getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0)
      c.peer = host_port(host, std::atoi(serv));
    conns.emplace(next_id++, std::move(c));
  }
}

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

bool StoreServer::Impl::process(uint64_t id, Conn& c) {
  if (c.close_after_write) {
    c.in.clear();
    return true;
  }
  if (c.stage == Conn::Stage::kMagic) {
    if (c.in.size() < sizeof(kMagic)) return true;
    if (std::memcmp(c.in.data(), kMagic, sizeof(kMagic)) != 0) return false;  // not one of ours: drop
    c.in.erase(0, sizeof(kMagic));
    c.out.append(kMagic, sizeof(kMagic));
    c.stage = Conn::Stage::kHello;
  }
  size_t pos = 0;
  while (c.in.size() - pos >= 4) {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= uint32_t{static_cast<uint8_t>(c.in[pos + i])} << (8 * i);
    const size_t max = c.stage == Conn::Stage::kReady ? kMaxFrame : kMaxHandshakeFrame;
    if (n == 0 || n > max) return false;
    if (c.in.size() - pos - 4 < n) break;
    const std::string body = c.in.substr(pos + 4, n);
    pos += 4 + n;
    bool keep = false;
    try {
      keep = handle(id, c, body);
    } catch (const Malformed&) {
      keep = false;
    }
    if (!keep) return false;
    if (c.close_after_write) {
      pos = c.in.size();
      break;
    }
  }
  c.in.erase(0, pos);
  flush(c);
  return true;
}

bool StoreServer::Impl::handle(uint64_t id, Conn& c, const std::string& body) {
  Reader r(body);
  const uint8_t type = r.u8();
  switch (c.stage) {
    case Conn::Stage::kMagic:
      return false;
    case Conn::Stage::kHello: {
      if (type != kHello) return false;
      r.u64();  // protocol revision, for later use
      const std::string job = r.str();
      c.client_nonce = r.str();
      if (c.client_nonce.size() != kNonceBytes) return false;
      if (job != credentials.job_id) {
        // Another job's rank: tell it which job it reached, so it can say so and leave.
        reply(c, Writer(kWrongJob).str(credentials.job_id));
        c.close_after_write = true;
        return true;
      }
      c.server_nonce = nonce();
      reply(c, Writer(kChallenge).str(c.server_nonce));
      c.stage = Conn::Stage::kAuth;
      return true;
    }
    case Conn::Stage::kAuth: {
      if (type != kAuth) return false;
      const std::string proof = r.str();
      if (!proofs_equal(proof, client_proof(credentials, c.server_nonce, c.client_nonce))) {
        if (rejections_logged < 3) {
          ++rejections_logged;
          log_line(str_cat("rendezvous: rejected a connection from ", c.peer.empty() ? "?" : c.peer,
                           ": its job secret does not match"));
        }
        reply(c, Writer(kRejected));
        c.close_after_write = true;
        return true;
      }
      reply(c, Writer(kWelcome).str(server_proof(credentials, c.server_nonce, c.client_nonce)));
      c.stage = Conn::Stage::kReady;
      return true;
    }
    case Conn::Stage::kReady:
      break;
  }
  if (c.waiting) return false;  // one request at a time
  switch (type) {
    case kSet: {
      const std::string key = r.str();
      data[key] = r.vec();
      reply(c, Writer(kOk));
      stored(key);
      return true;
    }
    case kGet:
    case kWait: {
      c.wait_keys = type == kGet ? std::vector<std::string>{r.str()} : r.strs();
      c.wait_is_get = type == kGet;
      c.wait_deadline = Clock::now() + milliseconds(static_cast<int64_t>(std::min<uint64_t>(r.u64(), 1ull << 40)));
      c.wait_index = 0;
      c.waiting = true;
      advance(id, c);
      return true;
    }
    case kAdd: {
      const std::string key = r.str();
      const int64_t delta = static_cast<int64_t>(r.u64());
      int64_t value = delta;
      auto it = data.find(key);
      if (it != data.end()) {
        const std::string s(it->second.begin(), it->second.end());
        char* end = nullptr;
        errno = 0;
        const long long old = std::strtoll(s.c_str(), &end, 10);
        if (s.empty() || *end != '\0' || errno != 0) {
          reply(c, Writer(kError).str("add: the value of the key is not an integer"));
          return true;
        }
        value = old + delta;
      }
      const std::string text = std::to_string(value);
      data[key] = std::vector<uint8_t>(text.begin(), text.end());
      reply(c, Writer(kInt).u64(static_cast<uint64_t>(value)));
      stored(key);
      return true;
    }
    case kCompareSet: {
      const std::string key = r.str();
      std::vector<uint8_t> expected = r.vec(), desired = r.vec();
      auto it = data.find(key);
      if (it == data.end()) {
        if (expected.empty()) {
          data[key] = desired;
          reply(c, Writer(kValue).vec(desired));
          stored(key);
        } else {
          reply(c, Writer(kValue).vec(expected));
        }
      } else {
        if (it->second == expected) it->second = std::move(desired);
        reply(c, Writer(kValue).vec(it->second));
      }
      return true;
    }
    case kCheck: {
      bool all = true;
      for (const auto& k : r.strs()) all = all && data.count(k) > 0;
      reply(c, Writer(kBool).u8(all ? 1 : 0));
      return true;
    }
    case kDelete:
      reply(c, Writer(kBool).u8(data.erase(r.str()) > 0 ? 1 : 0));
      return true;
    case kNumKeys:
      reply(c, Writer(kInt).u64(data.size()));
      return true;
    case kMultiGet: {
      const auto keys = r.strs();
      Writer w(kValues);
      w.u64(keys.size());
      for (const auto& k : keys) {
        auto it = data.find(k);
        w.u8(it != data.end() ? 1 : 0);
        if (it != data.end()) w.vec(it->second);
      }
      reply(c, w);
      return true;
    }
    case kClaim: {
      const std::string key = r.str();
      const int rank = static_cast<int>(r.u64());
      std::vector<uint8_t> value = r.vec();
      auto it = data.find(key);
      if (it != data.end()) {
        reply(c, Writer(kAlready).vec(it->second));
        return true;
      }
      data[key] = std::move(value);
      if (c.rank < 0 && rank >= 0) {
        c.rank = rank;
        ranks[rank] = RankState::kAlive;
      }
      reply(c, Writer(kOk));
      stored(key);
      return true;
    }
    case kStates: {
      const uint64_t n = std::min<uint64_t>(r.u64(), 1 << 24);
      Writer w(kRankStates);
      w.u64(n);
      for (uint64_t i = 0; i < n; ++i) {
        auto it = ranks.find(static_cast<int>(i));
        w.u8(static_cast<uint8_t>(it == ranks.end() ? RankState::kUnknown : it->second));
      }
      reply(c, w);
      return true;
    }
    case kBye:
      c.bye = true;
      return true;
    default:
      return false;
  }
}

void StoreServer::Impl::run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  Clock::time_point linger_deadline = Clock::time_point::max();
  for (;;) {
    const auto now = Clock::now();
    if (stopping.load()) {
      if (linger_deadline == Clock::time_point::max()) linger_deadline = now + milliseconds(linger_ms.load());
      bool clients = false;
      for (const auto& [id, c] : conns) clients = clients || (c.stage == Conn::Stage::kReady && !c.bye);
      if (!clients || now >= linger_deadline) break;
    }
    // Expired handshakes and waits; the next deadline bounds the poll.
    Clock::time_point next = linger_deadline;
    std::vector<uint64_t> expired;
    for (auto& [id, c] : conns) {
      if (c.stage != Conn::Stage::kReady) {
        if (now >= c.handshake_deadline)
          expired.push_back(id);
        else
          next = std::min(next, c.handshake_deadline);
      } else if (c.waiting) {
        if (now >= c.wait_deadline) {
          c.waiting = false;
          reply(c, Writer(kTimedOut));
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
      ids.push_back(id);
    }
    const int timeout = next == Clock::time_point::max() ? -1 : remaining_ms(next) + 1;
    const int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (fds[0].revents) {
      char buf[64];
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
      if (ev & POLLIN) {
        on_readable(ids[i], c);
        if (!conns.count(ids[i])) continue;
      } else if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
        close_conn(ids[i]);
        continue;
      }
      if (ev & POLLOUT) flush(c);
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
    if (std::find(bound.begin(), bound.end(), text) != bound.end()) continue;
    if (impl_->port != 0) {  // later addresses listen on the port the first one got
      if (a->ai_family == AF_INET) reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_port = htons(impl_->port);
      if (a->ai_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_port = htons(impl_->port);
    }
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EADDRINUSE) {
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
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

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
    : c10d::Store(timeout), address_(host_port(host, port)), prefix_(credentials.job_id + "/") {
  const std::string where = str_cat("port ", port, " on ", host);
  fd_ = connect_until(host, port, deadline);
  auto fail_handshake = [&](StoreError::Kind kind, const std::string& message) {
    ::close(fd_);
    fd_ = -1;
    throw StoreError(kind, message);
  };
  const auto left = std::max(deadline - Clock::now(), Clock::duration(std::chrono::seconds(1)));
  const auto hs_start = Clock::now();
  const auto hs_deadline = hs_start + std::min<Clock::duration>(kHandshakeTimeout, left);
  const std::string client_nonce = nonce();
  const std::string hello =
      std::string(kMagic, sizeof(kMagic)) + Writer(kHello).u64(1).str(credentials.job_id).str(client_nonce).frame();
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
  if (Io r = send_all(fd_, hello, hs_deadline); r != Io::kOk) io_failure(r, "sending");
  char magic[sizeof(kMagic)];
  if (Io r = recv_exact(fd_, magic, sizeof(magic), hs_deadline); r != Io::kOk) io_failure(r, "waiting for an answer");
  if (std::memcmp(magic, kMagic, sizeof(kMagic)) != 0)
    fail_handshake(StoreError::Kind::kForeign, str_cat(where,
                                                       " answered, but not as a vorlen rendezvous: another "
                                                       "program holds the port; choose another MASTER_PORT"));
  std::string body;
  if (Io r = recv_frame(fd_, &body, kMaxHandshakeFrame, hs_deadline); r != Io::kOk) io_failure(r, "challenge");
  try {
    Reader rd(body);
    const uint8_t type = rd.u8();
    if (type == kWrongJob) {
      const std::string other = rd.str();
      fail_handshake(StoreError::Kind::kWrongJob,
                     str_cat(where, " belongs to another job (job id ", other, "); choose another MASTER_PORT"));
    }
    if (type != kChallenge) throw Malformed();
    const std::string server_nonce = rd.str();
    if (server_nonce.size() != kNonceBytes) throw Malformed();
    const std::string auth = Writer(kAuth).str(client_proof(credentials, server_nonce, client_nonce)).frame();
    if (Io r = send_all(fd_, auth, hs_deadline); r != Io::kOk) io_failure(r, "sending the proof");
    const std::string rejected =
        str_cat("the rendezvous at ", address_,
                " rejected this rank: its job secret does not match (another job with the same job id holds the "
                "port, or the ranks were started with different VORLEN_JOB_SECRET)");
    Io r = recv_frame(fd_, &body, kMaxHandshakeFrame, hs_deadline);
    if (r == Io::kClosed) fail_handshake(StoreError::Kind::kRejected, rejected);
    if (r != Io::kOk) io_failure(r, "waiting for the verdict");
    Reader v(body);
    const uint8_t verdict = v.u8();
    if (verdict == kRejected) fail_handshake(StoreError::Kind::kRejected, rejected);
    if (verdict != kWelcome) throw Malformed();
    if (!proofs_equal(v.str(), server_proof(credentials, server_nonce, client_nonce)))
      fail_handshake(StoreError::Kind::kRejected,
                     str_cat("the server at ", address_,
                             " could not prove this job's secret: another job holds the port; choose another "
                             "MASTER_PORT"));
  } catch (const Malformed&) {
    fail_handshake(StoreError::Kind::kForeign,
                   str_cat(where, " sent a malformed rendezvous handshake; choose another MASTER_PORT"));
  }
}

StoreClient::~StoreClient() { close(); }

void StoreClient::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return;
  if (broken_.empty()) send_all(fd_, Writer(kBye).frame(), Clock::now() + milliseconds(1000));
  ::shutdown(fd_, SHUT_WR);
  ::close(fd_);
  fd_ = -1;
  if (broken_.empty()) broken_ = str_cat("the connection to the rendezvous server at ", address_, " was closed");
}

void StoreClient::fail(StoreError::Kind kind, const std::string& message) {
  if (kind != StoreError::Kind::kTimeout) broken_ = message;
  throw StoreError(kind, message);
}

std::chrono::milliseconds StoreClient::bound(std::chrono::milliseconds t) const {
  return t.count() > 0 ? t : (timeout_.count() > 0 ? timeout_ : c10d::Store::kDefaultTimeout);
}

std::string StoreClient::request(const std::string& body, std::chrono::steady_clock::time_point deadline) {
  // Called with mutex_ held.
  if (!broken_.empty()) throw StoreError(StoreError::Kind::kLost, broken_);
  const std::string lost = str_cat("lost the connection to the rendezvous server at ", address_, " (rank 0)");
  Writer w(0);
  w.buf = body;
  Io r = send_all(fd_, w.frame(), deadline);
  if (r == Io::kTimeout)
    fail(StoreError::Kind::kLost, str_cat("the rendezvous server at ", address_, " stopped reading (rank 0 stalled?)"));
  if (r != Io::kOk) fail(StoreError::Kind::kLost, lost);
  std::string reply;
  r = recv_frame(fd_, &reply, kMaxFrame, deadline);
  if (r == Io::kTimeout)
    // The reply may still come; the connection cannot be trusted to be in step any more.
    fail(StoreError::Kind::kLost, str_cat("the rendezvous server at ", address_, " did not answer in time"));
  if (r != Io::kOk) fail(StoreError::Kind::kLost, lost);
  if (static_cast<uint8_t>(reply[0]) == kError) {
    Reader rd(reply);
    rd.u8();
    throw StoreError(StoreError::Kind::kOther, rd.str());
  }
  return reply;
}

namespace {

// Replies to immediate requests must come well within the store timeout.
Clock::time_point quick_deadline(milliseconds timeout) { return Clock::now() + timeout; }

// Waits are answered by the server at their deadline; this much more before we give up on it.
constexpr milliseconds kServerSlack{5000};

void expect(const std::string& reply, uint8_t type) {
  if (reply.empty() || static_cast<uint8_t>(reply[0]) != type)
    throw StoreError(StoreError::Kind::kOther, "the rendezvous server sent an unexpected reply");
}

std::string join_keys(const std::vector<std::string>& keys) {
  std::string s;
  for (size_t i = 0; i < keys.size() && i < 4; ++i) s += (i ? ", " : "") + keys[i];
  if (keys.size() > 4) s += str_cat(", ... (", keys.size(), " keys)");
  return s;
}

}  // namespace

void StoreClient::set(const std::string& key, const std::vector<uint8_t>& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  expect(request(Writer(kSet).str(prefix_ + key).vec(value).buf, quick_deadline(bound({}))), kOk);
}

std::vector<uint8_t> StoreClient::get(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const milliseconds t = bound({});
  const std::string reply =
      request(Writer(kGet).str(prefix_ + key).u64(t.count()).buf, Clock::now() + t + kServerSlack);
  if (static_cast<uint8_t>(reply[0]) == kTimedOut)
    throw StoreError(StoreError::Kind::kTimeout,
                     str_cat("rendezvous store: key '", key, "' did not appear within ", seconds_text(t)));
  expect(reply, kValue);
  Reader r(reply);
  r.u8();
  return r.vec();
}

int64_t StoreClient::add(const std::string& key, int64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string reply =
      request(Writer(kAdd).str(prefix_ + key).u64(static_cast<uint64_t>(value)).buf, quick_deadline(bound({})));
  expect(reply, kInt);
  Reader r(reply);
  r.u8();
  return static_cast<int64_t>(r.u64());
}

std::vector<uint8_t> StoreClient::compareSet(const std::string& key, const std::vector<uint8_t>& expected,
                                             const std::vector<uint8_t>& desired) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string reply =
      request(Writer(kCompareSet).str(prefix_ + key).vec(expected).vec(desired).buf, quick_deadline(bound({})));
  expect(reply, kValue);
  Reader r(reply);
  r.u8();
  return r.vec();
}

bool StoreClient::deleteKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string reply = request(Writer(kDelete).str(prefix_ + key).buf, quick_deadline(bound({})));
  expect(reply, kBool);
  return reply.size() > 1 && reply[1] != 0;
}

bool StoreClient::check(const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lock(mutex_);
  Writer w(kCheck);
  w.u64(keys.size());
  for (const auto& k : keys) w.str(prefix_ + k);
  const std::string reply = request(w.buf, quick_deadline(bound({})));
  expect(reply, kBool);
  return reply.size() > 1 && reply[1] != 0;
}

int64_t StoreClient::getNumKeys() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string reply = request(Writer(kNumKeys).buf, quick_deadline(bound({})));
  expect(reply, kInt);
  Reader r(reply);
  r.u8();
  return static_cast<int64_t>(r.u64());
}

void StoreClient::wait(const std::vector<std::string>& keys) { wait(keys, timeout_); }

void StoreClient::wait(const std::vector<std::string>& keys, const std::chrono::milliseconds& timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  const milliseconds t = bound(timeout);
  Writer w(kWait);
  w.u64(keys.size());
  for (const auto& k : keys) w.str(prefix_ + k);
  w.u64(t.count());
  const std::string reply = request(w.buf, Clock::now() + t + kServerSlack);
  if (static_cast<uint8_t>(reply[0]) == kTimedOut)
    throw StoreError(StoreError::Kind::kTimeout, str_cat("rendezvous store: keys ", join_keys(keys),
                                                         " did not all appear within ", seconds_text(t)));
  expect(reply, kOk);
}

std::optional<std::vector<uint8_t>> StoreClient::claim(const std::string& key, int rank,
                                                       const std::vector<uint8_t>& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string reply = request(Writer(kClaim).str(prefix_ + key).u64(static_cast<uint64_t>(rank)).vec(value).buf,
                                    quick_deadline(bound({})));
  if (static_cast<uint8_t>(reply[0]) == kOk) return std::nullopt;
  expect(reply, kAlready);
  Reader r(reply);
  r.u8();
  return r.vec();
}

std::vector<std::optional<std::vector<uint8_t>>> StoreClient::multi_get(const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lock(mutex_);
  Writer w(kMultiGet);
  w.u64(keys.size());
  for (const auto& k : keys) w.str(prefix_ + k);
  const std::string reply = request(w.buf, quick_deadline(bound({})));
  expect(reply, kValues);
  Reader r(reply);
  r.u8();
  const uint64_t n = r.u64();
  if (n != keys.size()) throw StoreError(StoreError::Kind::kOther, "the rendezvous server sent an unexpected reply");
  std::vector<std::optional<std::vector<uint8_t>>> out(n);
  for (uint64_t i = 0; i < n; ++i)
    if (r.u8()) out[i] = r.vec();
  return out;
}

std::vector<RankState> StoreClient::rank_states(int world_size, std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string reply = request(Writer(kStates).u64(static_cast<uint64_t>(world_size)).buf, Clock::now() + timeout);
  expect(reply, kRankStates);
  Reader r(reply);
  r.u8();
  const uint64_t n = r.u64();
  std::vector<RankState> out;
  for (uint64_t i = 0; i < n; ++i) out.push_back(static_cast<RankState>(r.u8()));
  return out;
}

}  // namespace vorlen::core
