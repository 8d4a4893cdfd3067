/*
 * Messages become byte strings here and are parsed back: a type byte, then the fields in an order
 * fixed by that type. Integers take eight bytes, lowest first, and strings, byte vectors and lists
 * are preceded by their length or count. An encode switch and its decode switch must list the same
 * fields in the same order, or the two sides misread each other. For transport, frame_of puts a
 * four-byte length before the body, and next_frame cuts bodies back out of a receive buffer for
 * the decoders. Input that breaks these rules throws kMalformed.
 */
#include "vorlen/core/store_wire.h"

#include <climits>

#include "vorlen/common/errors.h"

namespace vorlen::core {
namespace {

[[noreturn]] void malformed(const std::string& what) {
  throw StoreError(StoreError::Kind::kMalformed, str_cat("malformed rendezvous message: ", what));
}

// Each method returns the writer, so fields can be chained; the order of the calls is the order on
// the wire.
struct Writer {
  std::string buf;
  explicit Writer(uint8_t type) { buf.push_back(static_cast<char>(type)); }
  Writer& u8(uint8_t v) {
    buf.push_back(static_cast<char>(v));
    return *this;
  }
  Writer& u64(uint64_t v) {
    // Shifting fixes the byte order whatever the host uses: 258 goes out as 2, 1, then six zeros.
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
  Writer& strs(const std::vector<std::string>& v) {
    u64(v.size());
    for (const auto& s : v) str(s);
    return *this;
  }
};

// Every read checks the bytes left in the body; a count is bounded by them before anything is
// reserved for it.
struct Reader {
  // Only a reference is held, so the body must outlive the reader.
  const std::string& buf;
  size_t pos = 0;
  explicit Reader(const std::string& b) : buf(b) {}
  size_t left() const { return buf.size() - pos; }
  uint8_t u8() {
    if (left() < 1) malformed("ends inside a field");
    return static_cast<uint8_t>(buf[pos++]);
  }
  uint64_t u64() {
    if (left() < 8) malformed("ends inside a field");
    uint64_t v = 0;
    // The cast to uint8_t comes first because char may be signed: a byte of 0x80 would otherwise
    // widen to a negative number and set all the higher bits.
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<uint8_t>(buf[pos + i])} << (8 * i);
    pos += 8;
    return v;
  }
  // A count of items that take at least `min_item_bytes` each.
  uint64_t count(size_t min_item_bytes) {
    const uint64_t n = u64();
    // Dividing avoids a product that could wrap: with 8-byte items, a count of 2^61 times 8 would
    // come out as 0 and pass. With 20 bytes left, 20 / 8 allows at most 2 items.
    if (n > left() / min_item_bytes)
      malformed(str_cat("a count of ", n, " does not fit in the ", left(), " bytes left"));
    return n;
  }
  std::string str() {
    // The length is a count of one-byte items, so it cannot exceed what is left, and neither the
    // copy nor the advance of pos can run past the body.
    const uint64_t n = count(1);
    std::string s = buf.substr(pos, n);
    pos += n;
    return s;
  }
  std::vector<uint8_t> vec() {
    const uint64_t n = count(1);
    std::vector<uint8_t> v(buf.begin() + static_cast<std::ptrdiff_t>(pos),
                           buf.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    return v;
  }
  std::vector<std::string> strs() {
    const uint64_t n = count(8);  // each string has at least its length
    std::vector<std::string> v;
    v.reserve(n);
    for (uint64_t i = 0; i < n; ++i) v.push_back(str());
    return v;
  }
  // A body must be used up exactly, so a message with extra fields is refused rather than half
  // understood.
  void end() const {
    if (pos != buf.size()) malformed(str_cat(buf.size() - pos, " bytes after the last field"));
  }
};

}  // namespace

StoreRequest decode_request(const std::string& body) {
  Reader r(body);
  StoreRequest q;
  q.type = r.u8();
  switch (q.type) {
    case kHello:
      q.revision = r.u64();
      q.job_id = r.str();
      q.nonce = r.str();
      break;
    case kAuth:
      q.proof = r.str();
      break;
    case kSet:
      q.key = r.str();
      q.value = r.vec();
      break;
    case kGet:
      q.key = r.str();
      q.timeout_ms = r.u64();
      break;
    case kAdd:
      q.key = r.str();
      // Negative deltas survive the unsigned trip: -1 travels as eight 0xFF bytes and casts back
      // to -1.
      q.delta = static_cast<int64_t>(r.u64());
      break;
    case kCompareSet:
      q.key = r.str();
      q.expected = r.vec();
      q.value = r.vec();
      break;
    case kCheck:
    case kMultiGet:
      q.keys = r.strs();
      break;
    case kWait:
      q.keys = r.strs();
      q.timeout_ms = r.u64();
      break;
    case kDelete:
      q.key = r.str();
      break;
    case kClaim: {
      q.key = r.str();
      const auto rank = static_cast<int64_t>(r.u64());
      // Checked while still 64 bits wide: narrowing first would turn 4294967296 into rank 0.
      // Negative ranks that fit an int pass.
      if (rank < INT_MIN || rank > INT_MAX) malformed(str_cat("rank ", rank, " is outside int"));
      q.rank = static_cast<int>(rank);
      q.value = r.vec();
      break;
    }
    case kStates:
      q.count = r.u64();
      break;
    case kNumKeys:
    case kBye:
      break;
    default:
      malformed(str_cat("unknown request type ", int(q.type)));
  }
  r.end();
  return q;
}

StoreReply decode_reply(const std::string& body) {
  Reader r(body);
  StoreReply a;
  a.type = r.u8();
  switch (a.type) {
    case kWrongJob:
    case kChallenge:
    case kWelcome:
    case kError:
      a.text = r.str();
      break;
    case kValue:
    case kAlready:
      a.value = r.vec();
      break;
    case kInt:
      a.number = static_cast<int64_t>(r.u64());
      break;
    case kBool: {
      const uint8_t b = r.u8();
      if (b > 1) malformed(str_cat("boolean ", int(b)));
      a.flag = b == 1;
      break;
    }
    case kValues: {
      const uint64_t n = r.count(1);  // each value has at least its presence byte
      // Every entry starts out absent, and the loop fills in only those whose presence byte is 1.
      // A present but empty value therefore stays distinct from a missing key.
      a.values.resize(n);
      for (uint64_t i = 0; i < n; ++i) {
        const uint8_t present = r.u8();
        if (present > 1) malformed(str_cat("presence flag ", int(present)));
        if (present) a.values[i] = r.vec();
      }
      break;
    }
    case kRankStates: {
      const uint64_t n = r.count(1);
      a.states.reserve(n);
      for (uint64_t i = 0; i < n; ++i) {
        const uint8_t s = r.u8();
        // Tested before the cast, so no value outside the enum gets through. The bound relies on
        // kLost being the highest state.
        if (s > static_cast<uint8_t>(RankState::kLost)) malformed(str_cat("rank state ", int(s)));
        a.states.push_back(static_cast<RankState>(s));
      }
      break;
    }
    case kRejected:
    case kOk:
    case kTimedOut:
      break;
    default:
      malformed(str_cat("unknown reply type ", int(a.type)));
  }
  r.end();
  return a;
}

std::string encode(const StoreRequest& q) {
  Writer w(q.type);
  switch (q.type) {
    case kHello:
      w.u64(q.revision).str(q.job_id).str(q.nonce);
      break;
    case kAuth:
      w.str(q.proof);
      break;
    case kSet:
      w.str(q.key).vec(q.value);
      break;
    case kGet:
      w.str(q.key).u64(q.timeout_ms);
      break;
    case kAdd:
      w.str(q.key).u64(static_cast<uint64_t>(q.delta));
      break;
    case kCompareSet:
      w.str(q.key).vec(q.expected).vec(q.value);
      break;
    case kCheck:
    case kMultiGet:
      w.strs(q.keys);
      break;
    case kWait:
      w.strs(q.keys).u64(q.timeout_ms);
      break;
    case kDelete:
      w.str(q.key);
      break;
    case kClaim:
      w.str(q.key).u64(static_cast<uint64_t>(static_cast<int64_t>(q.rank))).vec(q.value);
      break;
    case kStates:
      w.u64(q.count);
      break;
    // Types without fields are sent as the type byte alone. An unknown type also ends up here, and
    // decode_request refuses it at the other end.
    default:
      break;
  }
  return w.buf;
}

std::string encode(const StoreReply& a) {
  Writer w(a.type);
  switch (a.type) {
    case kWrongJob:
    case kChallenge:
    case kWelcome:
    case kError:
      w.str(a.text);
      break;
    case kValue:
    case kAlready:
      w.vec(a.value);
      break;
    case kInt:
      w.u64(static_cast<uint64_t>(a.number));
      break;
    case kBool:
      w.u8(a.flag ? 1 : 0);
      break;
    case kValues:
      w.u64(a.values.size());
      for (const auto& v : a.values) {
        // The presence byte is written even for a missing value, which keeps the values in step
        // with the requested keys.
        w.u8(v ? 1 : 0);
        if (v) w.vec(*v);
      }
      break;
    case kRankStates:
      w.u64(a.states.size());
      for (RankState s : a.states) w.u8(static_cast<uint8_t>(s));
      break;
    default:
      break;
  }
  return w.buf;
}

// The length covers the body but not its own four bytes: a 5-byte body gives a 9-byte frame
// starting 5, 0, 0, 0. The body must be non-empty, since next_frame refuses length zero, and must
// fit a 32-bit length.
std::string frame_of(const std::string& body) {
  std::string f(4, '\0');
  const auto n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(n >> (8 * i));
  return f + body;
}

// Returns nullopt, with pos unmoved, while the frame is incomplete, so the caller can append more
// bytes and try again. On success pos moves past the frame, ready for the next one; the buffer
// itself is not trimmed. pos must not exceed the buffer's size.
std::optional<std::string> next_frame(const std::string& in, size_t& pos, size_t max) {
  if (in.size() - pos < 4) return std::nullopt;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= uint32_t{static_cast<uint8_t>(in[pos + i])} << (8 * i);
  // Judged as soon as the four length bytes are in, so an oversized frame fails before its body is
  // waited for.
  if (n == 0 || n > max) malformed(str_cat("frame length ", n, " (limit ", max, ")"));
  if (in.size() - pos - 4 < n) return std::nullopt;
  std::string body = in.substr(pos + 4, n);
  pos += 4 + n;
  return body;
}

}  // namespace vorlen::core
