/*
 * Carries tensor bytes between neighbouring processes over one byte ring per direction, where the
 * sender alone moves head and the receiver alone moves tail. isend copies into the ring through
 * push, or queues the rest for progress_loop, a thread started when a message first does not fit.
 * The receiving side has no thread: drain runs inside irecv and the wait on a receive, so nothing
 * is taken from a ring between those calls. send_mu_ guards the outgoing queues and recv_mu_ the
 * incoming state, and neither is held during a sleep on a futex word.
 */
#include "vorlen/core/shm_p2p.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "vorlen/common/errors.h"

namespace vorlen::core {

using Clock = std::chrono::steady_clock;

// Counters of one direction: bytes ever written (head) and read (tail), each with a futex
// word bumped after it moves and a count of the member sleeping on it.
struct ShmP2P::Ring {
  // head and tail only grow; the modulo is taken when bytes are copied. head - tail is therefore
  // the number of bytes in use, and a full ring does not look like an empty one. They lie on
  // separate cache lines because two processes write them.
  alignas(64) std::atomic<uint64_t> head;
  std::atomic<uint32_t> data_epoch;
  std::atomic<uint32_t> data_sleepers;
  alignas(64) std::atomic<uint64_t> tail;
  std::atomic<uint32_t> space_epoch;
  std::atomic<uint32_t> space_sleepers;
};

struct ShmP2P::Request {
  bool send = false;
  int peer = -1;
  int64_t tag = 0;
  at::Tensor tensor;
  char* bytes = nullptr;
  uint64_t total = 0;
  uint64_t sent = 0;          // send: bytes in the ring so far
  std::atomic<int> state{0};  // 0 in progress, 1 done, 2 failed
  std::exception_ptr error;
};

struct ShmP2P::Outgoing {
  int index = 0, peer = -1;
  std::deque<std::shared_ptr<Request>> queue;  // front: the message being written
  Clock::time_point since;                     // last record written, or the queue filled
  std::exception_ptr broken;                   // a failed send leaves the ring unusable
};

struct ShmP2P::Incoming {
  int index = 0, peer = -1;
  std::deque<std::shared_ptr<Request>> posted;
  std::map<int64_t, std::deque<at::Tensor>> kept;  // whole messages no receive was posted for
  // The message being read: records of one message follow each other.
  bool reading = false;
  int64_t tag = 0;
  uint64_t total = 0, got = 0;
  std::shared_ptr<Request> current;  // its receive, or
  at::Tensor kept_bytes;             // where it is kept
  char* dst = nullptr;               // null: discarded (a receive of the wrong size)
  uint64_t seen_head = 0;            // the head the last drain read up to
};

namespace {

// A record: this header, then `bytes` bytes, padded to 64 bytes.
struct Record {
  int64_t tag;
  uint64_t total, offset, bytes;
};
constexpr size_t kRecordAlign = 64;
// The record header takes 32 bytes: a payload of 0 or 32 gives 64, and 33 gives 128. An empty
// message thus still occupies a record.
size_t record_size(uint64_t bytes) { return (sizeof(Record) + bytes + kRecordAlign - 1) / kRecordAlign * kRecordAlign; }

struct Header {
  ShmMember member[ShmP2P::kMaxMembers];
};

// Directions of a ring of `size` members: each member sends to both neighbours (one with two).
int channels(int size) { return size == 2 ? 2 : 2 * size; }

size_t rings_offset() { return (sizeof(Header) + 63) / 64 * 64; }

void copy_in(char* ring, size_t ring_bytes, uint64_t pos, const void* src, size_t n) {
  // In a ring of 4096, 300 bytes at position 8000 start at offset 3904: 192 go up to the end and
  // 108 to the front.
  const size_t off = pos % ring_bytes, first = std::min(n, ring_bytes - off);
  std::memcpy(ring + off, src, first);
  if (n > first) std::memcpy(ring, static_cast<const char*>(src) + first, n - first);
}

void copy_out(void* dst, const char* ring, size_t ring_bytes, uint64_t pos, size_t n) {
  const size_t off = pos % ring_bytes, first = std::min(n, ring_bytes - off);
  std::memcpy(dst, ring + off, first);
  if (n > first) std::memcpy(static_cast<char*>(dst) + first, ring, n - first);
}

// The caller must have stored its head or tail first: a sleeper that misses the bump then finds
// the new value when it looks again.
void bump(std::atomic<uint32_t>& epoch, std::atomic<uint32_t>& sleepers) {
  epoch.fetch_add(1);
  if (sleepers.load() > 0) futex_wake_all(&epoch);
}

// Sleeps on `epoch` unless `changed` already holds (the order of the allreduce's barrier:
// announce, read the word, look again).
template <class Changed>
void sleep_on(std::atomic<uint32_t>& epoch, std::atomic<uint32_t>& sleepers, Changed&& changed,
              std::chrono::nanoseconds slice) {
  sleepers.fetch_add(1);
  const uint32_t e = epoch.load();
  if (!changed()) futex_wait(&epoch, e, slice);
  sleepers.fetch_sub(1);
}

void check_tensor(const at::Tensor& t, const char* what) {
  if (!t.defined() || !t.device().is_cpu() || !t.is_contiguous())
    throw ValueError(str_cat("shared-memory ", what, " needs a contiguous CPU tensor"));
}

}  // namespace

size_t ShmP2P::segment_bytes(int size, size_t ring_bytes) {
  const size_t header = (rings_offset() + sizeof(Ring) * 2 * kMaxMembers + 4095) / 4096 * 4096;
  return header + ring_bytes * static_cast<size_t>(channels(size));
}

ShmP2P::ShmP2P(const std::string& name, bool create, int rank, int size, size_t ring_bytes,
               std::chrono::milliseconds timeout)
    : rank_(rank), size_(size), timeout_(timeout) {
  if (size < 2 || size > kMaxMembers)
    throw ValueError(str_cat("shared-memory transfers need 2 to ", kMaxMembers, " members, got ", size));
  ring_ = ring_bytes / 4096 * 4096;
  if (ring_ == 0) throw ValueError("shared-memory ring too small");
  segment_ = std::make_unique<ShmSegment>(name, create, segment_bytes(size, ring_));
  base_ = segment_->data();
  static_cast<Header*>(base_)->member[rank].publish();
  std::vector<int> peers = {(rank + 1) % size};
  // With two members the next and the previous are the same one, which must not get a second pair
  // of entries.
  if (size > 2) peers.push_back((rank + size - 1) % size);
  for (int p : peers) {
    auto out = std::make_unique<Outgoing>();
    out->index = channel(rank, p);
    out->peer = p;
    outgoing_.push_back(std::move(out));
    auto in = std::make_unique<Incoming>();
    in->index = channel(p, rank);
    in->peer = p;
    incoming_.push_back(std::move(in));
  }
}

ShmP2P::~ShmP2P() {
  {
    // Set under the mutex, so the thread cannot test stopping_, miss this change and then wait on
    // the condition variable after the notification has passed.
    std::lock_guard<std::mutex> lk(send_mu_);
    stopping_ = true;
  }
  send_cv_.notify_all();
  for (auto& o : outgoing_) {
    Ring& r = ring(o->index);
    // The thread may instead be asleep on the space word of either ring. Moving the epoch also
    // keeps a futex wait that is just about to start from sleeping. What is still queued when the
    // loop ends is failed, not sent.
    r.space_epoch.fetch_add(1);
    futex_wake_all(&r.space_epoch);
  }
  if (progress_.joinable()) progress_.join();
}

void ShmP2P::unlink() { segment_->unlink(); }

int ShmP2P::channel(int src, int dst) const {
  if (size_ == 2) return src;
  // Both ends compute the same number: of 4 members, 1 to 2 is 2, 1 to 0 is 3 and 0 to 3 is 1.
  return 2 * src + (dst == (src + 1) % size_ ? 0 : 1);
}

ShmP2P::Ring& ShmP2P::ring(int index) const {
  return reinterpret_cast<Ring*>(static_cast<char*>(base_) + rings_offset())[index];
}

char* ShmP2P::ring_data(int index) const {
  return static_cast<char*>(base_) + segment_bytes(size_, ring_) - ring_ * static_cast<size_t>(channels(size_) - index);
}

bool ShmP2P::connects(int peer) const {
  return peer != rank_ && peer >= 0 && peer < size_ &&
         (peer == (rank_ + 1) % size_ || peer == (rank_ + size_ - 1) % size_);
}

bool ShmP2P::push(Outgoing& out, Request& req) {
  Ring& r = ring(out.index);
  char* data = ring_data(out.index);
  // A full record takes exactly half the ring, so one can be written while another is being read.
  // With 4096 bytes the payload is 1984, and 5000 bytes go as 1984, 1984 and 1032; the third waits
  // until the receiver has freed a record.
  const uint64_t max_payload = ring_ / 2 - kRecordAlign;
  uint64_t head = r.head.load();
  do {
    const uint64_t n = std::min(req.total - req.sent, max_payload);
    const size_t need = record_size(n);
    // sent keeps its value on this return, and the next call goes on from there.
    if (ring_ - (head - r.tail.load()) < need) return false;
    const Record rec{req.tag, req.total, req.sent, n};
    copy_in(data, ring_, head, &rec, sizeof rec);
    copy_in(data, ring_, head + sizeof(Record), req.bytes + req.sent, n);
    head += need;
    req.sent += n;
    // Stored after the bytes: a receiver that sees the new head also sees the whole record.
    r.head.store(head);
    bump(r.data_epoch, r.data_sleepers);
    out.since = Clock::now();
  } while (req.sent < req.total);
  return true;
}

std::shared_ptr<ShmP2P::Request> ShmP2P::isend(const at::Tensor& tensor, int peer, int tag) {
  check_tensor(tensor, "send");
  auto it = std::find_if(outgoing_.begin(), outgoing_.end(), [&](const auto& o) { return o->peer == peer; });
  if (it == outgoing_.end()) throw ValueError(str_cat("group rank ", peer, " is not a neighbour of ", rank_));
  Outgoing& out = **it;
  auto req = std::make_shared<Request>();
  req->send = true;
  req->peer = peer;
  req->tag = tag;
  req->tensor = tensor;
  req->bytes = static_cast<char*>(tensor.data_ptr());
  req->total = tensor.nbytes();
  std::lock_guard<std::mutex> lk(send_mu_);
  if (out.broken) std::rethrow_exception(out.broken);
  // Only an empty queue allows a direct write, since records of two messages must not mix in the
  // ring. When push stops partway, the same request is queued and the thread writes the remainder.
  if (out.queue.empty() && push(out, *req)) {
    req->state = 1;
    return req;
  }
  if (out.queue.empty()) out.since = Clock::now();
  out.queue.push_back(req);
  if (!progress_.joinable()) progress_ = std::thread([this] { progress_loop(); });
  send_cv_.notify_all();
  return req;
}

void ShmP2P::fail_outgoing(Outgoing& out, std::exception_ptr error) {
  out.broken = error;
  for (auto& q : out.queue) {
    // The error goes in before the state, because wait rethrows it once it sees 2.
    q->error = error;
    q->state = 2;
  }
  out.queue.clear();
}

// Writes queued sends as their receivers free room; sleeps on the room of a stuck ring, or
// on the condition variable when nothing is queued.
void ShmP2P::progress_loop() {
  std::unique_lock<std::mutex> lk(send_mu_);
  while (!stopping_) {
    std::vector<Outgoing*> stuck;
    std::vector<uint64_t> tails, stuck_tail;  // read before the attempts: room freed after them wakes the sleep
    for (auto& o : outgoing_) {
      tails.push_back(ring(o->index).tail.load());
      while (!o->queue.empty() && push(*o, *o->queue.front())) {
        o->queue.front()->state = 1;
        o->queue.pop_front();
      }
      if (o->queue.empty()) continue;
      // A throw fails this ring alone; the thread goes on serving the other.
      try {
        static_cast<Header*>(base_)->member[o->peer].check(o->peer, Clock::now() - o->since, timeout_,
                                                           " to take a shared-memory transfer");
        stuck.push_back(o.get());
        stuck_tail.push_back(tails.back());
      } catch (...) {
        fail_outgoing(*o, std::current_exception());
      }
    }
    send_cv_.notify_all();
    if (stuck.empty()) {
      // No time limit is needed: isend and the destructor both notify after changing what the loop
      // tests.
      send_cv_.wait(lk);
      continue;
    }
    // Several stuck rings: short sleeps on the first, so the other is looked at often.
    Ring& r = ring(stuck[0]->index);
    const uint64_t tail = stuck_tail[0];
    auto freed = [&] { return r.tail.load() != tail || stopping_; };
    lk.unlock();
    if (!spin_until(freed))
      sleep_on(r.space_epoch, r.space_sleepers, freed,
               stuck.size() > 1 ? std::chrono::milliseconds(1) : std::chrono::nanoseconds(kSleepSlice));
    lk.lock();
  }
  auto stopped = std::make_exception_ptr(std::runtime_error("shared-memory transport closed"));
  for (auto& o : outgoing_) fail_outgoing(*o, stopped);
  send_cv_.notify_all();
}

bool ShmP2P::drain(Incoming& in) {
  Ring& r = ring(in.index);
  const char* data = ring_data(in.index);
  uint64_t tail = r.tail.load();
  // Read once: records written after this are left for the next call, and seen_head lets wait_recv
  // notice them.
  const uint64_t head = r.head.load();
  in.seen_head = head;
  bool any = false;
  while (tail < head) {
    Record rec;
    copy_out(&rec, data, ring_, tail, sizeof rec);
    const size_t size = record_size(rec.bytes);
    // The lengths are tested before any payload is copied. A continuing record must carry the same
    // tag and total and start where the last one ended, so after 1984 bytes its offset is 1984; a
    // first record starts at 0.
    const bool fits = rec.bytes <= ring_ / 2 && tail + size <= head && rec.offset + rec.bytes <= rec.total;
    if (!fits || (in.reading ? rec.tag != in.tag || rec.offset != in.got || rec.total != in.total : rec.offset != 0))
      throw FormatError(str_cat("corrupt shared-memory record from group rank ", in.peer));
    if (!in.reading) {
      in.reading = true;
      in.tag = rec.tag;
      in.total = rec.total;
      in.got = 0;
      auto it = std::find_if(in.posted.begin(), in.posted.end(), [&](const auto& p) { return p->tag == rec.tag; });
      if (it != in.posted.end()) {
        in.current = *it;
        in.posted.erase(it);
        in.dst = in.current->bytes;
        if (in.current->total != rec.total) {
          in.current->error = std::make_exception_ptr(
              ValueError(str_cat("a message of ", rec.total, " bytes from group rank ", in.peer, " (tag ", rec.tag,
                                 ") for a receive of ", in.current->total, " bytes")));
          in.current->state = 2;
          // The bytes are still read past, so the messages behind this one stay reachable.
          in.dst = nullptr;
        }
      } else {
        in.kept_bytes = at::empty({static_cast<int64_t>(rec.total)}, at::kByte);
        in.dst = static_cast<char*>(in.kept_bytes.data_ptr());
      }
    }
    // Copied before tail moves, since the sender may overwrite the space from then on.
    if (in.dst) copy_out(in.dst + rec.offset, data, ring_, tail + sizeof(Record), rec.bytes);
    in.got += rec.bytes;
    tail += size;
    r.tail.store(tail);
    bump(r.space_epoch, r.space_sleepers);
    any = true;
    if (in.got == in.total) {
      if (in.current) {
        if (in.current->state == 0) in.current->state = 1;
        in.current.reset();
      } else {
        // A message that started arriving before its receive was posted.
        in.kept[in.tag].push_back(std::move(in.kept_bytes));
        // A receive posted while the message was half read is in posted; irecv found nothing whole
        // to give it.
        auto it = std::find_if(in.posted.begin(), in.posted.end(), [&](const auto& p) { return p->tag == in.tag; });
        if (it != in.posted.end()) {
          auto req = *it;
          in.posted.erase(it);
          take_kept(in, *req);
        }
      }
      in.kept_bytes = at::Tensor();
      in.reading = false;
    }
  }
  return any;
}

// Leaves the request in progress when nothing with its tag is kept. Messages of one tag are given
// out oldest first, and one whose size does not match is used up all the same.
void ShmP2P::take_kept(Incoming& in, Request& req) {
  auto k = in.kept.find(req.tag);
  if (k == in.kept.end() || k->second.empty()) return;
  at::Tensor bytes = std::move(k->second.front());
  k->second.pop_front();
  if (k->second.empty()) in.kept.erase(k);
  if (static_cast<uint64_t>(bytes.numel()) != req.total) {
    req.error =
        std::make_exception_ptr(ValueError(str_cat("a message of ", bytes.numel(), " bytes from group rank ", in.peer,
                                                   " (tag ", req.tag, ") for a receive of ", req.total, " bytes")));
    req.state = 2;
    return;
  }
  if (req.total > 0) std::memcpy(req.bytes, bytes.data_ptr(), req.total);
  req.state = 1;
}

std::shared_ptr<ShmP2P::Request> ShmP2P::irecv(const at::Tensor& tensor, int peer, int tag) {
  check_tensor(tensor, "receive");
  auto it = std::find_if(incoming_.begin(), incoming_.end(), [&](const auto& i) { return i->peer == peer; });
  if (it == incoming_.end()) throw ValueError(str_cat("group rank ", peer, " is not a neighbour of ", rank_));
  Incoming& in = **it;
  auto req = std::make_shared<Request>();
  req->peer = peer;
  req->tag = tag;
  req->tensor = tensor;
  req->bytes = static_cast<char*>(tensor.data_ptr());
  req->total = tensor.nbytes();
  std::lock_guard<std::mutex> lk(recv_mu_);
  // The order matters: messages in the ring go to receives posted earlier, or are kept; then this
  // one takes the oldest kept with its tag. It is posted only if still unmet, so posted holds only
  // requests that are waiting.
  drain(in);
  take_kept(in, *req);
  if (req->state == 0) in.posted.push_back(req);
  return req;
}

void ShmP2P::wait(const std::shared_ptr<Request>& request) {
  if (!request) return;
  if (request->send)
    wait_send(*request);
  else
    wait_recv(*request);
  if (request->state == 2) std::rethrow_exception(request->error);
  request->tensor = at::Tensor();
}

void ShmP2P::wait_send(Request& req) {
  // No incoming ring is read here, so a queued send moves on only as the peer reads, in its own
  // irecv or receive wait.
  std::unique_lock<std::mutex> lk(send_mu_);
  // The progress thread ends every queued send within the timeout: done, or failed.
  while (req.state == 0) send_cv_.wait_for(lk, kSleepSlice);
}

void ShmP2P::wait_recv(Request& req) {
  auto it = std::find_if(incoming_.begin(), incoming_.end(), [&](const auto& i) { return i->peer == req.peer; });
  Incoming& in = **it;
  Ring& r = ring(in.index);
  auto start = Clock::now();
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lk(recv_mu_);
      if (drain(in)) start = Clock::now();  // the peer is sending: its time starts again
      if (req.state != 0) return;
      seen = in.seen_head;  // data written after drain looked wakes the sleep below
    }
    auto arrived = [&] { return r.head.load() != seen; };
    if (spin_until(arrived)) continue;
    sleep_on(r.data_epoch, r.data_sleepers, arrived, kSleepSlice);
    // Looked at before the peer is checked, so data written by a process that has since exited is
    // still read.
    if (arrived()) continue;
    static_cast<Header*>(base_)->member[req.peer].check(req.peer, Clock::now() - start, timeout_,
                                                        " (a shared-memory receive)");
  }
}

}  // namespace vorlen::core
