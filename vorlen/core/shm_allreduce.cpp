#include "vorlen/core/shm_allreduce.h"

#include <ATen/Parallel.h>
#include <fcntl.h>
#include <immintrin.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "vorlen/common/errors.h"
#include "vorlen/core/group.h"

namespace vorlen::core {
namespace {

constexpr int kMaxMembers = 64;

struct alignas(64) Counter {
  std::atomic<uint64_t> value;
  char pad[64 - sizeof(std::atomic<uint64_t>)];
};

struct Header {
  Counter arrived[kMaxMembers];
  std::atomic<int64_t> pid[kMaxMembers];
};

size_t header_bytes() { return (sizeof(Header) + 4095) / 4096 * 4096; }

}  // namespace

ShmAllReduce::ShmAllReduce(const std::string& name, bool create, int rank, int size, std::chrono::milliseconds timeout)
    : name_(name), rank_(rank), size_(size), timeout_(timeout), owner_(create) {
  if (size > kMaxMembers) throw ValueError(str_cat("shared-memory groups hold at most ", kMaxMembers, " ranks"));
  slot_ = slot_bytes(size);
  bytes_ = header_bytes() + slot_ * static_cast<size_t>(size);
  int fd = shm_open(name.c_str(), O_RDWR | (create ? O_CREAT | O_EXCL : 0), 0600);
  if (fd < 0) throw std::runtime_error(str_cat("shm_open ", name, ": ", std::strerror(errno)));
  if (create) {
    const int err = posix_fallocate(fd, 0, static_cast<off_t>(bytes_));
    if (err != 0) {
      close(fd);
      shm_unlink(name.c_str());
      throw std::runtime_error(
          str_cat("reserving ", bytes_, " bytes of shared memory for ", name, ": ", std::strerror(err)));
    }
  }
  base_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (base_ == MAP_FAILED) {
    base_ = nullptr;
    if (create) shm_unlink(name.c_str());
    throw std::runtime_error(str_cat("mmap ", name, ": ", std::strerror(errno)));
  }
  auto* h = static_cast<Header*>(base_);
  h->pid[rank].store(static_cast<int64_t>(getpid()));
}

ShmAllReduce::~ShmAllReduce() {
  if (base_) munmap(base_, bytes_);
}

size_t ShmAllReduce::slot_bytes(int size) {
  const size_t cap = (size_t{256} << 20) / static_cast<size_t>(std::max(size, 1));
  return std::min<size_t>(size_t{8} << 20, cap / 4096 * 4096);
}

void ShmAllReduce::unlink() {
  if (owner_) shm_unlink(name_.c_str());
  owner_ = false;
}

bool ShmAllReduce::supports(const at::Tensor& t, ReduceOp) {
  const auto s = t.scalar_type();
  return t.device().is_cpu() && t.is_contiguous() && (s == at::kFloat || s == at::kDouble || s == at::kLong);
}

void ShmAllReduce::barrier() {
  auto* h = static_cast<Header*>(base_);
  const uint64_t gen = ++generation_;
  h->arrived[rank_].value.store(gen, std::memory_order_release);
  const auto start = std::chrono::steady_clock::now();
  for (int j = 0; j < size_; ++j) {
    uint64_t spins = 0;
    while (h->arrived[j].value.load(std::memory_order_acquire) < gen) {
      if (++spins < 2000) {
        _mm_pause();
        continue;
      }
      sched_yield();
      if (spins % 1024 == 0) {
        const int64_t pid = h->pid[j].load();
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
          throw std::runtime_error(str_cat("all_reduce: group rank ", j, " (process ", pid, ") has exited"));
        if (std::chrono::steady_clock::now() - start > timeout_)
          throw std::runtime_error(
              str_cat("all_reduce: timed out after ", timeout_.count(), " ms waiting for group rank ", j));
      }
    }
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
  const int64_t lo = std::min<int64_t>(n, per * rank_), hi = std::min<int64_t>(n, lo + per);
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
  barrier();
}

void ShmAllReduce::all_reduce(at::Tensor& t, ReduceOp op) {
  auto run = [&](auto* p) {
    using T = std::remove_pointer_t<decltype(p)>;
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
    default:
      throw ValueError(str_cat("shared-memory all_reduce does not take ", t.scalar_type()));
  }
}

}  // namespace vorlen::core
