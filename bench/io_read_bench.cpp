// Google Benchmark programs for the readers: a 100 MB safetensors file read whole with
// pread() into the tensors (what SafetensorsFile does) against a memory mapping copied into
// the same tensors (what it did before), with the page cache warm; and the token data
// reader's open-time vocabulary pass and batches over a 100 MB u16 token file.
//   build/io_read_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <torch/torch.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "vorlen/io/safetensors.h"
#include "vorlen/train/data.h"

namespace {

std::string scratch(const std::string& name) {
  const char* base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/vorlen_bench_" + std::to_string(::getpid()) + "_" + name;
}

// 100 MB in 16 tensors of 6.25 MB, as a checkpoint shard holds them.
const std::string& safetensors_file() {
  static const std::string path = [] {
    const std::string p = scratch("m.safetensors");
    vorlen::io::TensorDict d;
    for (int i = 0; i < 16; ++i) d.insert("w" + std::to_string(i), torch::rand({1600, 1024}));
    vorlen::io::save_file(d, p);
    return p;
  }();
  return path;
}

void BM_SafetensorsPread(benchmark::State& state) {
  const std::string& path = safetensors_file();
  for (auto _ : state) {
    const vorlen::io::SafetensorsFile f(path);
    for (const auto& t : f.header().tensors) benchmark::DoNotOptimize(f.get(t.name).data_ptr());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 100 << 20);
}
BENCHMARK(BM_SafetensorsPread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SafetensorsMmapCopy(benchmark::State& state) {
  const std::string& path = safetensors_file();
  const vorlen::io::SafetensorsFile header(path);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    void* map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    for (const auto& t : header.header().tensors) {
      at::Tensor out = at::empty(t.shape, at::kFloat);
      std::memcpy(out.data_ptr(), static_cast<const char*>(map) + header.header().data_start + t.begin,
                  t.end - t.begin);
      benchmark::DoNotOptimize(out.data_ptr());
    }
    ::munmap(map, size_t(st.st_size));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 100 << 20);
}
BENCHMARK(BM_SafetensorsMmapCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 MB of u16 tokens below 60000.
const std::string& token_file() {
  static const std::string path = [] {
    const std::string p = scratch("tokens.bin");
    std::ofstream out(p, std::ios::binary);
    std::vector<uint16_t> chunk(1 << 19);
    for (int c = 0; c < 100; ++c) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint16_t((c * 7919 + i * 31) % 60000);
      out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size() * 2));
    }
    return p;
  }();
  return path;
}

// Opening checks every id: vocabulary 60000 (a u16 can exceed it).
void BM_TokenDataOpen(benchmark::State& state) {
  for (auto _ : state) {
    vorlen::train::TokenData data(token_file(), 2047, 60000, vorlen::train::TokenFormat::U16);
    benchmark::DoNotOptimize(data.num_samples());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 100 << 20);
}
BENCHMARK(BM_TokenDataOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

// One step's batch: 32 shuffled samples of 2048 tokens.
void BM_TokenDataBatch(benchmark::State& state) {
  vorlen::train::TokenData data(token_file(), 2047, 60000, vorlen::train::TokenFormat::U16);
  data.shuffle(1);
  int64_t step = 0;
  for (auto _ : state) {
    auto batch = data.batch((step++ * 32) % data.num_samples(), 32);
    benchmark::DoNotOptimize(batch.first.data_ptr());
  }
}
BENCHMARK(BM_TokenDataBatch)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::unlink(safetensors_file().c_str());
  ::unlink(token_file().c_str());
  return 0;
}
