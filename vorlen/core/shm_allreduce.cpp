/*
 * Combines one tensor across the processes that map the same segment, which holds a header of
 * counters and member records, then one slot per member. all_reduce cuts the tensor into chunks
 * that fit a slot, and barrier separates the phases that write slots from those that read them. A
 * barrier compares a private count with counters in the header, so members must make the same
 * calls in the same order. plan_segments stands apart: it works on numbers alone and divides a
 * memory budget into slot sizes.
 */
#include "vorlen/core/shm_allreduce.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "vorlen/common/errors.h"
#include "vorlen/core/group.h"

namespace vorlen::core {
namespace {

using Clock = std::chrono::steady_clock;

// Fills a 64-byte cache line, so a member storing its counter does not disturb the one another is
// spinning on.
struct alignas(64) Counter {
  std::atomic<uint64_t> value;
  char pad[64 - sizeof(std::atomic<uint64_t>)];
};

// Laid over the start of the segment by a cast, with no constructor run. The first barrier waits
// for counters of 1, so they have to start at zero.
struct Header {
  Counter arrived[ShmAllReduce::kMaxMembers];
  ShmMember member[ShmAllReduce::kMaxMembers];
  alignas(64) std::atomic<uint32_t> epoch;  // futex word: bumped by every arrival
  std::atomic<uint32_t> sleepers;           // members sleeping on it
};

size_t header_bytes() { return (sizeof(Header) + 4095) / 4096 * 4096; }

}  // namespace

ShmAllReduce::ShmAllReduce(const std::string& name, bool create, int rank, int size, size_t slot_bytes,
                           std::chrono::milliseconds timeout)
    : rank_(rank), size_(size), timeout_(timeout) {
  if (size > kMaxMembers) throw ValueError(str_cat("shared-memory groups hold at most ", kMaxMembers, " ranks"));
  // 10000 is rounded down to 8192, and less than 4096 to 0, which is refused. Slot addresses
  // follow from this value, so all members need the same one.
  slot_ = slot_bytes / 4096 * 4096;
  if (slot_ == 0) throw ValueError("shared-memory slot too small");
  segment_ = std::make_unique<ShmSegment>(name, create, segment_bytes(size, slot_));
  base_ = segment_->data();
  static_cast<Header*>(base_)->member[rank].publish();
}

ShmAllReduce::~ShmAllReduce() = default;

size_t ShmAllReduce::segment_bytes(int size, size_t slot_bytes) {
  return header_bytes() + slot_bytes * static_cast<size_t>(size);
}

void ShmAllReduce::unlink() { segment_->unlink(); }

bool ShmAllReduce::supports(const at::Tensor& t, ReduceOp op) {
  const auto s = t.scalar_type();
  return t.device().is_cpu() && t.is_contiguous() &&
         (s == at::kFloat || s == at::kDouble || s == at::kLong || (s == at::kBFloat16 && op == ReduceOp::SUM));
}

void ShmAllReduce::barrier() {
  auto* h = static_cast<Header*>(base_);
  const uint64_t gen = ++generation_;
  h->arrived[rank_].value.store(gen);
  h->epoch.fetch_add(1);
  if (h->sleepers.load() > 0) futex_wake_all(&h->epoch);
  const auto start = Clock::now();
  // Our own counter passes at once. A member may already be at gen + 1, having left this barrier
  // and entered the next, hence the test for less than gen. The acquire load makes what it wrote
  // to its slot before arriving visible here.
  for (int j = 0; j < size_; ++j)
    if (h->arrived[j].value.load(std::memory_order_acquire) < gen) wait_for(j, gen, start);
}

void ShmAllReduce::wait_for(int j, uint64_t gen, Clock::time_point start) {
  auto* h = static_cast<Header*>(base_);
  auto arrived = [&] { return h->arrived[j].value.load() >= gen; };
  if (spin_until(arrived)) return;
  // Sleep on the epoch word. Order (all sequentially consistent): announce the sleeper, read
  // the epoch, look again; an arrival stores its counter, bumps the epoch, then reads the
  // sleepers. Either this member sees the arrival, or the arrival sees the sleeper and the
  // epoch change makes the futex wait return.
  for (;;) {
    h->sleepers.fetch_add(1);
    const uint32_t e = h->epoch.load();
    if (arrived()) {
      h->sleepers.fetch_sub(1);
      return;
    }
    futex_wait(&h->epoch, e, kSleepSlice);
    h->sleepers.fetch_sub(1);
    // All arrivals share the futex word, so a wake may be due to another member; the counter of j
    // decides. It is tested before check, so a member seen to have arrived is not failed for
    // having exited since.
    if (arrived()) return;
    h->member[j].check(j, Clock::now() - start, timeout_, "");
  }
}

template <class T>
void ShmAllReduce::reduce_chunk(T* data, int64_t n, ReduceOp op) {
  char* slots = static_cast<char*>(base_) + header_bytes();
  auto slot = [&](int j) { return reinterpret_cast<T*>(slots + slot_ * static_cast<size_t>(j)); };
  std::memcpy(slot(rank_), data, sizeof(T) * static_cast<size_t>(n));
  barrier();
  // This member's piece of the chunk, reduced over all slots into its own slot.
  const int64_t per = (n + size_ - 1) / size_;
  // Rounding up leaves the last pieces short or empty: 5 elements over 4 members give per = 2 and
  // the pieces [0,2), [2,4), [4,5) and [5,5). The clamp to n keeps both bounds within the chunk.
  const int64_t lo = std::min<int64_t>(n, per * rank_), hi = std::min<int64_t>(n, lo + per);
  // A member writes its own slot only inside its own piece and reads the others only there, so no
  // element is read by one member while another writes it. Each result is computed once and then
  // copied, which gives all members the same bits although the order of additions differs between
  // pieces.
  T* mine = slot(rank_);
  for (int j = 0; j < size_; ++j) {
    if (j == rank_) continue;
    const T* other = slot(j);
    at::parallel_for(lo, hi, 16384, [&](int64_t b, int64_t e) {
      switch (op) {
        case ReduceOp::SUM:
          for (int64_t i = b; i < e; ++i) mine[i] += other[i];
          break;
        case ReduceOp::MAX:
          for (int64_t i = b; i < e; ++i) mine[i] = std::max(mine[i], other[i]);
          break;
        case ReduceOp::MIN:
          for (int64_t i = b; i < e; ++i) mine[i] = std::min(mine[i], other[i]);
          break;
      }
    });
  }
  barrier();
  for (int j = 0; j < size_; ++j) {
    const int64_t jlo = std::min<int64_t>(n, per * j), jhi = std::min<int64_t>(n, jlo + per);
    if (jhi > jlo) std::memcpy(data + jlo, slot(j) + jlo, sizeof(T) * static_cast<size_t>(jhi - jlo));
  }
  // A faster member would otherwise copy its next chunk into a slot that a slower one is still
  // reading.
  barrier();
}

// Like reduce_chunk, but member r sums piece r over all slots in member order in float32 and
// rounds once: the result does not depend on which member reduced the piece.
void ShmAllReduce::reduce_chunk_bf16(c10::BFloat16* data, int64_t n) {
  using T = c10::BFloat16;
  char* slots = static_cast<char*>(base_) + header_bytes();
  auto slot = [&](int j) { return reinterpret_cast<T*>(slots + slot_ * static_cast<size_t>(j)); };
  std::memcpy(slot(rank_), data, sizeof(T) * static_cast<size_t>(n));
  barrier();
  const int64_t per = (n + size_ - 1) / size_;
  const int64_t lo = std::min<int64_t>(n, per * rank_), hi = std::min<int64_t>(n, lo + per);
  // Reading every slot before writing ours: ours is read too.
  at::parallel_for(lo, hi, 16384, [&](int64_t b, int64_t e) {
    // Sums are held in float32 one block at a time, 4 KB on the stack. For 256 + 1 + 1 this gives
    // 258, while rounding to bfloat16 after each addition would stay at 256.
    constexpr int64_t kBlock = 1024;
    float acc[kBlock];
    for (int64_t i0 = b; i0 < e; i0 += kBlock) {
      const int64_t m = std::min(kBlock, e - i0);
      const T* first = slot(0);
      for (int64_t i = 0; i < m; ++i) acc[i] = static_cast<float>(first[i0 + i]);
      for (int j = 1; j < size_; ++j) {
        const T* other = slot(j);
        for (int64_t i = 0; i < m; ++i) acc[i] += static_cast<float>(other[i0 + i]);
      }
      T* mine = slot(rank_);
      for (int64_t i = 0; i < m; ++i) mine[i0 + i] = static_cast<T>(acc[i]);
    }
  });
  barrier();
  for (int j = 0; j < size_; ++j) {
    const int64_t jlo = std::min<int64_t>(n, per * j), jhi = std::min<int64_t>(n, jlo + per);
    if (jhi > jlo) std::memcpy(data + jlo, slot(j) + jlo, sizeof(T) * static_cast<size_t>(jhi - jlo));
  }
  barrier();
}

void ShmAllReduce::all_reduce(at::Tensor& t, ReduceOp op) {
  auto run = [&](auto* p) {
    using T = std::remove_pointer_t<decltype(p)>;
    // A slot of 4096 bytes holds 1024 floats, so 2500 elements go as 1024, 1024 and 452. An empty
    // tensor runs no chunk and no barrier.
    const int64_t chunk = static_cast<int64_t>(slot_ / sizeof(T));
    const int64_t n = t.numel();
    for (int64_t off = 0; off < n; off += chunk) reduce_chunk<T>(p + off, std::min(chunk, n - off), op);
  };
  switch (t.scalar_type()) {
    case at::kFloat:
      run(t.data_ptr<float>());
      break;
    case at::kDouble:
      run(t.data_ptr<double>());
      break;
    case at::kLong:
      run(t.data_ptr<int64_t>());
      break;
    case at::kBFloat16: {
      if (op != ReduceOp::SUM) throw ValueError("shared-memory all_reduce sums bfloat16 only");
      auto* p = t.data_ptr<c10::BFloat16>();
      const int64_t chunk = static_cast<int64_t>(slot_ / sizeof(c10::BFloat16)), n = t.numel();
      for (int64_t off = 0; off < n; off += chunk) reduce_chunk_bf16(p + off, std::min(chunk, n - off));
      break;
    }
    default:
      throw ValueError(str_cat("shared-memory all_reduce does not take ", t.scalar_type()));
  }
}

std::vector<size_t> plan_segments(uint64_t budget, const std::vector<SegmentRequest>& requests) {
  std::vector<size_t> slots(requests.size(), 0);
  const uint64_t header = header_bytes();
  uint64_t left = budget;
  uint64_t cap = UINT64_MAX;
  int max_priority = 0;
  for (const auto& r : requests) max_priority = std::max(max_priority, r.priority);
  for (int p = 0; p <= max_priority; ++p) {
    // What the later priorities need at least, kept back where possible.
    uint64_t later = 0, members = 0, headers = 0;
    std::vector<size_t> mine;
    for (size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].priority > p) later += header + kMinSlot * static_cast<uint64_t>(requests[i].members);
      if (requests[i].priority == p) {
        mine.push_back(i);
        members += static_cast<uint64_t>(requests[i].members);
        headers += header;
      }
    }
    if (mine.empty()) continue;
    uint64_t avail = left > later ? left - later : left;
    // Each member of these requests needs a slot, so the space is divided by the member total: 6
    // MiB after headers for groups of 2 and 4 gives slots of 1 MiB.
    const uint64_t even = avail > headers ? (avail - headers) / members / 4096 * 4096 : 0;
    if (even >= kMinSlot) {
      for (size_t i : mine) slots[i] = std::min<uint64_t>({even, cap, requests[i].max_slot / 4096 * 4096});
    } else {
      // Not enough for all of them: the minimum for as many as fit, in order.
      for (size_t i : mine) {
        const uint64_t need = header + kMinSlot * static_cast<uint64_t>(requests[i].members);
        if (need > avail || requests[i].max_slot < kMinSlot) continue;
        slots[i] = kMinSlot;
        avail -= need;
      }
    }
    // A later priority never gets larger slots than an earlier one.
    for (size_t i : mine) {
      // A group that got 0 lowers the cap to kMinSlot, not to 0, so later priorities can still be
      // given the minimum.
      cap = std::min<uint64_t>(cap, std::max(slots[i], kMinSlot));
      if (slots[i]) left -= std::min<uint64_t>(left, header + slots[i] * static_cast<uint64_t>(requests[i].members));
    }
  }
  return slots;
}

}  // namespace vorlen::core
