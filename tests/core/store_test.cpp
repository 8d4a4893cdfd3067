// The rendezvous store in one process: server and clients on 127.0.0.1, outsiders played by
// raw sockets. Every wait here is bounded; elapsed times are checked only against loose
// bounds that a hang or a wait for the full timeout would exceed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <torch/csrc/distributed/c10d/PrefixStore.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/core/foreign_listener.h"
#include "vorlen/core/hmac.h"
#include "vorlen/core/shm_allreduce.h"
#include "vorlen/core/store.h"

namespace {

using vorlen::core::StoreClient;
using vorlen::core::StoreCredentials;
using vorlen::core::StoreError;
using vorlen::core::StoreServer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Kind = StoreError::Kind;
using vorlen::testing::ForeignListener;

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string hex(const vorlen::core::Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const StoreCredentials kJob{"job-a", "s3cret-A"};

c10::intrusive_ptr<StoreClient> connect(int port, StoreCredentials c = kJob, milliseconds timeout = milliseconds(5000),
                                        milliseconds deadline = milliseconds(5000)) {
  return c10::make_intrusive<StoreClient>("127.0.0.1", port, c, timeout, Clock::now() + deadline);
}

// Runs `f`, expecting a StoreError of `kind`; returns its message.
template <class F>
std::string store_error(Kind kind, F&& f) {
  try {
    f();
  } catch (const StoreError& e) {
    EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(kind)) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no StoreError";
  return "";
}

}  // namespace

TEST(Hmac, MatchesPublishedVectors) {
  // FIPS 180-4 examples (one block, and the two-block padding case) and RFC 4231 cases 1, 2, 6.
  const std::string abc = "abc";
  EXPECT_EQ(hex(vorlen::core::sha256(abc.data(), abc.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(hex(vorlen::core::sha256(two.data(), two.size())),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(vorlen::core::hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(vorlen::core::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(vorlen::core::hmac_sha256(std::string(131, '\xaa'),
                                          "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Store, OperationsFollowC10dSemantics) {
  StoreServer server("127.0.0.1", 0, kJob);
  auto store = connect(server.port());
  store->set("a", bytes("1"));
  EXPECT_EQ(text(store->get("a")), "1");
  EXPECT_EQ(store->add("n", 2), 2);
  EXPECT_EQ(store->add("n", 3), 5);
  EXPECT_EQ(text(store->get("n")), "5");  // counters are decimal text, as in c10d
  store->set("t", bytes("x"));
  EXPECT_THROW(store->add("t", 1), StoreError);
  // compareSet: a missing key counts as empty.
  EXPECT_EQ(text(store->compareSet("c", {}, bytes("v1"))), "v1");
  EXPECT_EQ(text(store->compareSet("c", bytes("no"), bytes("v2"))), "v1");
  EXPECT_EQ(text(store->compareSet("c", bytes("v1"), bytes("v2"))), "v2");
  EXPECT_EQ(text(store->compareSet("missing", bytes("e"), bytes("v"))), "e");
  EXPECT_FALSE(store->check({"missing"}));
  EXPECT_TRUE(store->check({"a", "c"}));
  EXPECT_FALSE(store->check({"a", "missing"}));
  const int64_t keys = store->getNumKeys();
  EXPECT_TRUE(store->deleteKey("a"));
  EXPECT_FALSE(store->deleteKey("a"));
  EXPECT_EQ(store->getNumKeys(), keys - 1);
  store->wait({"c", "n"}, milliseconds(100));
  const auto got = store->multi_get({"c", "gone", "n"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(text(*got[0]), "v2");
  EXPECT_FALSE(got[1].has_value());
  EXPECT_EQ(text(*got[2]), "5");
  // claim: the first holder keeps the key.
  EXPECT_FALSE(store->claim("rank/1", 1, bytes("mine")).has_value());
  auto other = store->claim("rank/1", 1, bytes("theirs"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(text(*other), "mine");
  // What Gloo sees: a PrefixStore over ours.
  c10d::PrefixStore prefixed("group/7", store);
  prefixed.set("addr", bytes("x"));
  EXPECT_EQ(text(store->get("group/7/addr")), "x");
  EXPECT_EQ(text(prefixed.get("addr")), "x");
}

// "localhost" binds every loopback address it names, and only those.
TEST(Store, LocalhostServesLoopbackOnly) {
  StoreServer server("localhost", 0, kJob);
  auto store = c10::make_intrusive<StoreClient>("localhost", server.port(), kJob, milliseconds(2000),
                                                Clock::now() + milliseconds(2000));
  store->set("k", bytes("v"));
  EXPECT_EQ(text(connect(server.port())->get("k")), "v");
}

TEST(Store, WaitsAreBoundedAndWakeWhenTheKeyComes) {
  StoreServer server("127.0.0.1", 0, kJob);
  auto store = connect(server.port(), kJob, milliseconds(300));
  auto t0 = Clock::now();
  store_error(Kind::kTimeout, [&] { store->wait({"never"}, milliseconds(300)); });
  EXPECT_GE(seconds_since(t0), 0.25);
  EXPECT_LT(seconds_since(t0), 3.0);
  t0 = Clock::now();
  store_error(Kind::kTimeout, [&] { store->get("never"); });  // the store's timeout bounds get
  EXPECT_LT(seconds_since(t0), 3.0);
  // A zero timeout means the store's own, never "forever".
  t0 = Clock::now();
  store_error(Kind::kTimeout, [&] { store->wait({"never"}, milliseconds(0)); });
  EXPECT_LT(seconds_since(t0), 3.0);
  // The client is still usable after a timeout.
  store->set("k", bytes("v"));

  auto waiter = connect(server.port(), kJob, milliseconds(20000));
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(200));
    store->set("later", bytes("now"));
  });
  t0 = Clock::now();
  EXPECT_EQ(text(waiter->get("later")), "now");
  EXPECT_LT(seconds_since(t0), 5.0);
  setter.join();
}

TEST(Store, ConcurrentClientsAndLargeValues) {
  StoreServer server("127.0.0.1", 0, kJob);
  constexpr int kClients = 12, kAdds = 100;
  const size_t big = size_t{8} << 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      try {
        auto store = connect(server.port(), kJob, milliseconds(20000));
        std::vector<uint8_t> value(big);
        for (size_t i = 0; i < big; ++i) value[i] = static_cast<uint8_t>((i * 31 + c) & 0xff);
        store->set("big/" + std::to_string(c), value);
        for (int i = 0; i < kAdds; ++i) store->add("counter", 1);
        store->add("done", 1);
        // Everyone waits for everyone, then checks a neighbour's value.
        std::vector<std::string> all;
        for (int j = 0; j < kClients; ++j) all.push_back("big/" + std::to_string(j));
        store->wait(all, milliseconds(20000));
        const int j = (c + 1) % kClients;
        const auto other = store->get("big/" + std::to_string(j));
        bool ok = other.size() == big;
        for (size_t i = 0; ok && i < big; i += 4099) ok = other[i] == static_cast<uint8_t>((i * 31 + j) & 0xff);
        if (!ok) ++failures;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto store = connect(server.port());
  EXPECT_EQ(text(store->get("counter")), std::to_string(kClients * kAdds));
  EXPECT_EQ(text(store->get("done")), std::to_string(kClients));
}

// When the server goes, a pending wait and every later operation fail at once, not after
// their timeouts.
TEST(Store, ServerGoneFailsAtOnce) {
  auto server = std::make_unique<StoreServer>("127.0.0.1", 0, kJob);
  server->set_linger(milliseconds(0));
  auto store = connect(server->port(), kJob, milliseconds(30000));
  store->set("x", bytes("1"));
  std::string message;
  double waited = 0;
  std::thread waiter([&] {
    const auto t0 = Clock::now();
    message = store_error(Kind::kLost, [&] { store->wait({"never"}, milliseconds(30000)); });
    waited = seconds_since(t0);
  });
  std::this_thread::sleep_for(milliseconds(200));
  server.reset();
  waiter.join();
  EXPECT_LT(waited, 5.0);
  EXPECT_NE(message.find("lost the connection to the rendezvous server at 127.0.0.1:"), std::string::npos) << message;
  const auto t0 = Clock::now();
  store_error(Kind::kLost, [&] { store->set("y", bytes("2")); });
  EXPECT_LT(seconds_since(t0), 1.0);
}

// Outsiders are told apart and turned away at once; none of them can read or write a key,
// and no message carries a secret.
TEST(Store, HandshakeTurnsAwayOtherJobsAndWrongSecrets) {
  StoreServer server("127.0.0.1", 0, kJob);
  auto insider = connect(server.port());
  insider->set("k", bytes("v"));
  const int64_t keys = insider->getNumKeys();
  struct Case {
    const char* name;
    StoreCredentials credentials;
    Kind kind;
    const char* says;
  };
  const Case cases[] = {
      {"another job", {"job-b", "s3cret-A"}, Kind::kWrongJob, "belongs to another job (job id job-a)"},
      {"wrong secret", {"job-a", "guess"}, Kind::kRejected, "job secret does not match"},
      {"no secret", {"job-a", ""}, Kind::kRejected, "job secret does not match"},
  };
  const int port = server.port();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = Clock::now();
    const std::string m = store_error(c.kind, [&] { connect(port, c.credentials, milliseconds(20000)); });
    EXPECT_LT(seconds_since(t0), 3.0);
    EXPECT_NE(m.find(c.says), std::string::npos) << m;
    EXPECT_EQ(m.find("s3cret-A"), std::string::npos) << m;
    EXPECT_EQ(m.find("guess"), std::string::npos) << m;
  }
  EXPECT_EQ(insider->getNumKeys(), keys);
  // A server without a secret and a client with one disagree too.
  StoreServer open_server("127.0.0.1", 0, {"job-a", ""});
  store_error(Kind::kRejected, [&] { connect(open_server.port(), kJob); });
  EXPECT_NO_THROW(connect(open_server.port(), {"job-a", ""}));
  // Without a secret the job id is all a client needs: one of another id is not told it.
  const std::string m = store_error(Kind::kWrongJob, [&] { connect(open_server.port(), {"job-b", ""}); });
  EXPECT_NE(m.find("belongs to another job (one without a job secret"), std::string::npos) << m;
  EXPECT_EQ(m.find("job-a"), std::string::npos) << m;
}

// A port held by something that does not speak the protocol: a bounded, explained error.
TEST(Store, ForeignListenerIsReportedWithinTheDeadline) {
  struct Case {
    ForeignListener::Mode mode;
    double at_most_s;
  };
  for (const Case c : {Case{ForeignListener::kSilent, 6.0}, Case{ForeignListener::kGarbage, 2.0},
                       Case{ForeignListener::kHangUp, 2.0}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    ForeignListener foreign(c.mode);
    const auto t0 = Clock::now();
    const std::string m =
        store_error(Kind::kForeign, [&] { connect(foreign.port(), kJob, milliseconds(20000), milliseconds(2000)); });
    EXPECT_LT(seconds_since(t0), c.at_most_s);
    EXPECT_NE(m.find(std::to_string(foreign.port())), std::string::npos) << m;
  }
  // Nothing listening: retried until the deadline, then unreachable.
  const int port = ForeignListener(ForeignListener::kHangUp).port();
  const auto t0 = Clock::now();
  const std::string m =
      store_error(Kind::kUnreachable, [&] { connect(port, kJob, milliseconds(1000), milliseconds(1000)); });
  EXPECT_GE(seconds_since(t0), 0.8);
  EXPECT_LT(seconds_since(t0), 4.0);
  EXPECT_NE(m.find("Connection refused"), std::string::npos) << m;
}

// A server that cannot bind says who holds the port.
TEST(Store, BusyPortNamesItsHolder) {
  StoreServer first("127.0.0.1", 0, kJob);
  auto in_use = [&](int port, const StoreCredentials& c) {
    return store_error(Kind::kInUse, [&] { StoreServer second("127.0.0.1", port, c); });
  };
  EXPECT_NE(in_use(first.port(), {"job-b", "x"}).find("belongs to another job (job id job-a)"), std::string::npos);
  EXPECT_NE(in_use(first.port(), kJob).find("already serves the rendezvous of this job"), std::string::npos);
  ForeignListener foreign(ForeignListener::kHangUp);
  EXPECT_NE(in_use(foreign.port(), kJob).find("in use by another program"), std::string::npos);
}

TEST(Store, TracksRanksThroughTheirConnections) {
  StoreServer server("127.0.0.1", 0, kJob);
  auto observer = connect(server.port());
  {
    auto rank1 = connect(server.port());
    ASSERT_FALSE(rank1->claim("rank/1", 1, bytes("r1")).has_value());
    auto s = observer->rank_states(3, milliseconds(2000));
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0], vorlen::core::RankState::kUnknown);
    EXPECT_EQ(s[1], vorlen::core::RankState::kAlive);
  }
  // The goodbye arrives asynchronously.
  const auto deadline = Clock::now() + milliseconds(3000);
  while (observer->rank_states(2, milliseconds(2000))[1] != vorlen::core::RankState::kLeft && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(observer->rank_states(2, milliseconds(2000))[1], vorlen::core::RankState::kLeft);
}

// The shared-memory budget goes to tensor and data groups first, never exceeds what is
// free, and gives every group of one priority the same slot.
TEST(ShmPlan, SharesTheBudgetByPriority) {
  using vorlen::core::kMinSlot;
  using vorlen::core::plan_segments;
  using vorlen::core::SegmentRequest;
  using vorlen::core::ShmAllReduce;
  const size_t MB = size_t{1} << 20;
  auto total = [](const std::vector<SegmentRequest>& r, const std::vector<size_t>& s) {
    uint64_t t = 0;
    for (size_t i = 0; i < r.size(); ++i)
      if (s[i]) t += ShmAllReduce::segment_bytes(r[i].members, s[i]);
    return t;
  };
  // tp 2 x dp 4 on one host: 4 tensor groups of 2, 2 data groups of 4, 4 pipeline groups of 2.
  std::vector<SegmentRequest> layout;
  for (int i = 0; i < 4; ++i) layout.push_back({0, 2, 8 * MB});
  for (int i = 0; i < 2; ++i) layout.push_back({0, 4, 8 * MB});
  for (int i = 0; i < 4; ++i) layout.push_back({1, 2, 2 * MB});

  const auto plenty = plan_segments(uint64_t{1} << 34, layout);
  for (size_t i = 0; i < layout.size(); ++i) EXPECT_EQ(plenty[i], layout[i].max_slot);

  for (uint64_t budget : {uint64_t{48} * MB, uint64_t{20} * MB, uint64_t{8} * MB, uint64_t{3} * MB}) {
    SCOPED_TRACE(budget);
    const auto s = plan_segments(budget, layout);
    EXPECT_LE(total(layout, s), budget);
    for (size_t i = 0; i < layout.size(); ++i) {
      EXPECT_EQ(s[i] % 4096, 0u);
      if (s[i]) {
        EXPECT_GE(s[i], kMinSlot);
      }
      if (layout[i].priority == 0 && s[i]) {
        EXPECT_EQ(s[i], s[0]) << "one slot size per priority";
      }
      if (layout[i].priority == 1) {
        EXPECT_LE(s[i], std::max(s[0], kMinSlot));
      }
    }
    EXPECT_GT(s[0], 0u) << "tensor groups come first";
  }
  // 48 MB (a default container's 64 MB /dev/shm, three quarters planned): everyone fits.
  const auto container = plan_segments(48 * MB, layout);
  for (size_t i = 0; i < layout.size(); ++i) EXPECT_GE(container[i], kMinSlot);
  // Too little for all: later priorities lose first; nothing planned beyond the budget.
  const auto tiny = plan_segments(2 * MB, layout);
  EXPECT_LE(total(layout, tiny), 2 * MB);
  EXPECT_EQ(tiny[9], 0u);
  EXPECT_GT(tiny[0], 0u);
}
