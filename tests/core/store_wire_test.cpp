// The rendezvous store's messages: every request and reply round-trips; counts and lengths that
// run past their frame are refused as kMalformed before anything is allocated for them; add
// refuses a sum outside int64; and a peer past the handshake that sends such frames (played by a
// proxy rewriting real traffic) loses its connection without hurting the server, while a client
// given such a reply gets a StoreError.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "tests/core/frame_proxy.h"
#include "vorlen/core/store.h"
#include "vorlen/core/store_table.h"
#include "vorlen/core/store_wire.h"

namespace vorlen::core {
namespace {

using std::chrono::milliseconds;
using WireKind = StoreError::Kind;

std::vector<uint8_t> as_bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string le64(uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

StoreRequest make_request(uint8_t type) {
  StoreRequest q;
  q.type = type;
  return q;
}

}  // namespace

TEST(StoreWire, EveryMessageRoundTrips) {
  std::vector<StoreRequest> requests;
  for (uint8_t t : {kHello, kAuth, kSet, kGet, kAdd, kCompareSet, kCheck, kWait, kDelete, kNumKeys, kMultiGet, kClaim,
                    kStates, kBye}) {
    StoreRequest q = make_request(t);
    q.revision = t == kHello ? 1 : 0;
    if (t == kHello) q.job_id = "job", q.nonce = std::string(32, 'n');
    if (t == kAuth) q.proof = std::string(32, '\xff');
    if (t == kSet || t == kGet || t == kAdd || t == kCompareSet || t == kDelete || t == kClaim) q.key = "k";
    if (t == kSet || t == kClaim || t == kCompareSet) q.value = as_bytes(std::string("v\0w", 3));
    if (t == kCompareSet) q.expected = as_bytes("e");
    if (t == kCheck || t == kWait || t == kMultiGet) q.keys = {"a", "", "c"};
    if (t == kGet || t == kWait) q.timeout_ms = 1234;
    if (t == kAdd) q.delta = INT64_MIN;
    if (t == kClaim) q.rank = -1;
    if (t == kStates) q.count = 7;
    requests.push_back(q);
  }
  for (const auto& q : requests) {
    const std::string body = encode(q);
    EXPECT_EQ(encode(decode_request(body)), body) << int(q.type);
  }
  StoreReply values = {};
  values.type = kValues;
  values.values = {as_bytes("x"), std::nullopt, as_bytes("")};
  StoreReply states = {};
  states.type = kRankStates;
  states.states = {RankState::kUnknown, RankState::kLost};
  StoreReply number = {};
  number.type = kInt;
  number.number = -5;
  for (const auto& a : {values, states, number}) {
    const std::string body = encode(a);
    EXPECT_EQ(encode(decode_reply(body)), body) << int(a.type);
  }
  EXPECT_EQ(decode_request(encode(requests[11])).rank, -1);  // claim without a rank
}

TEST(StoreWire, CountsAndLengthsAreBoundedByTheFrame) {
  const std::string key = le64(1) + "k";
  struct Case {
    const char* what;
    std::string body;
    bool request;
  } cases[] = {
      // 2^32 keys in a frame of 17 bytes: refused before 2^32 strings are reserved.
      {"wait with a count past the frame", std::string(1, char(kWait)) + le64(uint64_t(1) << 32) + le64(5), true},
      {"check with a count of 2^64 - 1", std::string(1, char(kCheck)) + le64(~uint64_t(0)), true},
      {"set with a value longer than the frame", std::string(1, char(kSet)) + key + le64(1000) + "abc", true},
      {"claim of a rank beyond int", std::string(1, char(kClaim)) + key + le64(uint64_t(1) << 40) + le64(0), true},
      {"bytes after the last field", std::string(1, char(kDelete)) + key + "x", true},
      {"a field cut short", std::string(1, char(kGet)) + key + "1234", true},
      {"unknown request type", std::string(1, char(99)), true},
      {"values with a count past the frame", std::string(1, char(kValues)) + le64(uint64_t(1) << 40), false},
      {"rank states with a count past the frame", std::string(1, char(kRankStates)) + le64(1000) + "\1", false},
      {"rank state out of range", std::string(1, char(kRankStates)) + le64(1) + "\7", false},
      {"boolean other than 0 or 1", std::string(1, char(kBool)) + "\2", false},
      {"error text longer than the frame", std::string(1, char(kError)) + le64(50) + "oops", false},
      {"unknown reply type", std::string(1, char(1)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      if (c.request)
        decode_request(c.body);
      else
        decode_reply(c.body);
      ADD_FAILURE() << "decoded";
    } catch (const StoreError& e) {
      EXPECT_EQ(int(e.kind()), int(WireKind::kMalformed)) << e.what();
    }
  }
  // A list of strings needs 8 bytes for each one's length: 3 in 16 bytes is refused at the count.
  try {
    decode_request(std::string(1, char(kCheck)) + le64(3) + le64(0) + le64(0));
    ADD_FAILURE() << "decoded";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("a count of 3 does not fit in the 16 bytes left"), std::string::npos)
        << e.what();
  }
  // Frame lengths: 0 and above the limit are refused, an incomplete frame waits.
  size_t pos = 0;
  EXPECT_THROW(next_frame(std::string(4, '\0'), pos, 100), StoreError);
  EXPECT_THROW(next_frame(frame_of(std::string(101, 'x')), pos, 100), StoreError);
  EXPECT_FALSE(next_frame(frame_of("abc").substr(0, 6), pos, 100).has_value());
  const std::string two = frame_of("ab") + frame_of("c");
  EXPECT_EQ(*next_frame(two, pos, 100), "ab");
  EXPECT_EQ(*next_frame(two, pos, 100), "c");
  EXPECT_EQ(pos, two.size());
}

TEST(StoreTable, AddRefusesSumsOutsideInt64) {
  StoreTable t;
  auto add = [&](int64_t d) {
    StoreRequest q = make_request(kAdd);
    q.key = "n";
    q.delta = d;
    return t.apply(q);
  };
  EXPECT_EQ(add(INT64_MAX).reply.number, INT64_MAX);
  const auto over = add(1);
  EXPECT_EQ(over.reply.type, kError);
  EXPECT_NE(over.reply.text.find("overflows"), std::string::npos) << over.reply.text;
  EXPECT_FALSE(over.stored.has_value());
  EXPECT_EQ(add(-1).reply.number, INT64_MAX - 1);  // the refused add changed nothing
  EXPECT_EQ(add(INT64_MIN).reply.number, -2);
  EXPECT_EQ(add(INT64_MIN + 2).reply.number, INT64_MIN);
  EXPECT_EQ(add(-1).reply.type, kError);
}

TEST(Store, HostileFramesAfterTheHandshake) {
  const StoreCredentials job{"job-w", "secret-w"};
  StoreServer server("127.0.0.1", 0, job);
  auto connect_to = [&](int port) {
    return c10::make_intrusive<StoreClient>("127.0.0.1", port, job, milliseconds(3000),
                                            std::chrono::steady_clock::now() + milliseconds(3000));
  };
  {
    // A client's first request becomes a wait for 2^32 keys in a 17-byte frame: the server drops
    // that connection and goes on serving.
    vorlen::testing::FrameProxy proxy(server.port(), [](bool from_server, int index, const std::string& body) {
      if (from_server || index != 2) return body;
      return std::string(1, char(kWait)) + le64(uint64_t(1) << 32) + le64(5);
    });
    auto hostile = connect_to(proxy.port());
    try {
      hostile->set("a", as_bytes("1"));
      ADD_FAILURE() << "the server answered";
    } catch (const StoreError& e) {
      EXPECT_EQ(int(e.kind()), int(WireKind::kLost)) << e.what();
    }
    auto good = connect_to(server.port());
    good->set("b", as_bytes("2"));
    EXPECT_EQ(good->get("b"), as_bytes("2"));
  }
  // Replies that do not decode reach the caller as StoreError, for each kind of decoding.
  const std::vector<std::string> bad_replies = {
      std::string(1, char(kValues)) + le64(uint64_t(1) << 40),
      std::string(1, char(kValue)) + le64(99),
      std::string(1, char(kInt)) + "abc",
  };
  for (const auto& bad : bad_replies) {
    vorlen::testing::FrameProxy proxy(server.port(), [&](bool from_server, int index, const std::string& body) {
      return from_server && index == 2 ? bad : body;
    });
    auto client = connect_to(proxy.port());
    try {
      client->multi_get({"b"});
      ADD_FAILURE() << "decoded";
    } catch (const StoreError& e) {
      EXPECT_EQ(int(e.kind()), int(WireKind::kMalformed)) << e.what();
      EXPECT_NE(std::string(e.what()).find("does not decode"), std::string::npos) << e.what();
    }
    EXPECT_THROW(client->get("b"), StoreError);  // the connection is out of step now
  }
  // The add overflow, end to end.
  auto store = connect_to(server.port());
  store->set("big", as_bytes(std::to_string(INT64_MAX)));
  try {
    store->add("big", 1);
    ADD_FAILURE() << "added";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("overflows"), std::string::npos) << e.what();
  }
  EXPECT_EQ(store->get("big"), as_bytes(std::to_string(INT64_MAX)));
}

}  // namespace vorlen::core
