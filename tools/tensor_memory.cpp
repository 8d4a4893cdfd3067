#include "tools/tensor_memory.h"

#include <c10/core/CPUAllocator.h>
#include <torch/version.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace vorlen::tools {
namespace {

std::atomic<int64_t> live{0}, peak{0};

void add(int64_t n) {
  const int64_t now = live.fetch_add(n) + n;
  for (int64_t p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
  }
}

// The inner allocator's blocks by their data pointer, each with its size. The data pointer is
// also the context of the blocks handed out, as raw_allocate() requires (oneDNN's buffers take
// that road).
struct Blocks {
  std::mutex mu;
  std::unordered_map<void*, std::pair<c10::DataPtr, int64_t>> held;
};
Blocks& blocks() {
  static Blocks* b = new Blocks;  // outlives every tensor freed at exit
  return *b;
}

void release(void* data) {
  auto& b = blocks();
  c10::DataPtr inner;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    auto it = b.held.find(data);
    if (it == b.held.end()) return;
    live.fetch_sub(it->second.second);
    inner = std::move(it->second.first);
    b.held.erase(it);
  }
  // `inner` frees the block here, outside the lock.
}

class CountingAllocator final : public c10::Allocator {
 public:
  explicit CountingAllocator(c10::Allocator* inner) : inner_(inner) {}

#if TORCH_VERSION_MAJOR > 2 || (TORCH_VERSION_MAJOR == 2 && TORCH_VERSION_MINOR >= 3)
  c10::DataPtr allocate(size_t n) override { return counted(n); }
  void copy_data(void* dest, const void* src, std::size_t count) const override { default_copy_data(dest, src, count); }
#else
  c10::DataPtr allocate(size_t n) const override { return counted(n); }
#endif
  c10::DeleterFnPtr raw_deleter() const override { return &release; }

 private:
  c10::DataPtr counted(size_t n) const {
    c10::DataPtr inner = inner_->allocate(n);
    void* data = inner.get();
    if (data == nullptr) return inner;  // an empty block
    const c10::Device device = inner.device();
    {
      auto& b = blocks();
      std::lock_guard<std::mutex> lock(b.mu);
      b.held.emplace(data, std::make_pair(std::move(inner), static_cast<int64_t>(n)));
    }
    add(static_cast<int64_t>(n));
    return {data, data, &release, device};
  }

  c10::Allocator* inner_;
};

}  // namespace

void count_tensor_memory() {
  static std::once_flag once;
  std::call_once(once, [] {
    static CountingAllocator counting(c10::GetCPUAllocator());
    c10::SetCPUAllocator(&counting, /*priority=*/100);
  });
}

int64_t tensor_memory_bytes() { return live.load(); }
int64_t tensor_memory_peak_bytes() { return peak.load(); }
void reset_tensor_memory_peak() { peak.store(live.load()); }

}  // namespace vorlen::tools
