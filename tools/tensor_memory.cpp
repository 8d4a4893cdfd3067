#include "tools/tensor_memory.h"

#include <c10/core/CPUAllocator.h>
#include <torch/version.h>

#include <atomic>
#include <mutex>

namespace vorlen::tools {
namespace {

std::atomic<int64_t> live{0}, peak{0};

void add(int64_t n) {
  const int64_t now = live.fetch_add(n) + n;
  for (int64_t p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
  }
}

// The inner allocator's block and its size, freed through the inner block's own deleter.
struct Block {
  c10::DataPtr inner;
  int64_t bytes;
};

void release(void* ctx) {
  auto* block = static_cast<Block*>(ctx);
  live.fetch_sub(block->bytes);
  delete block;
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

 private:
  c10::DataPtr counted(size_t n) const {
    c10::DataPtr inner = inner_->allocate(n);
    void* data = inner.get();
    const c10::Device device = inner.device();
    add(static_cast<int64_t>(n));
    return {data, new Block{std::move(inner), static_cast<int64_t>(n)}, &release, device};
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
