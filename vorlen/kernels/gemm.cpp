/*
 * Multiplies row-major float32 or bfloat16 matrices, with optional scaling, accumulation and bias,
 * through oneDNN or BLAS, and finds out by timing which of the two is faster. choose_path settles
 * the path: a forced mode wins, then a choice already known in this process, then the record on
 * disk, and failing those a measurement. gemm runs the path it is handed and does no choosing
 * itself, so a caller picks first and multiplies second. Choices are kept per class of shapes
 * under one mutex and shared between processes through a locked record file. oneDNN primitives
 * live in a separate cache with a mutex of its own.
 */
#include "vorlen/kernels/gemm.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <c10/util/BFloat16.h>
#include <fcntl.h>
#include <omp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <oneapi/dnnl/dnnl.hpp>
#include <sstream>
#include <thread>
#include <unordered_map>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#define VORLEN_X86 1
#endif

#include "vorlen/common/errors.h"
#include "vorlen/common/xxh64.h"
#include "vorlen/kernels/bf16.h"
#include "vorlen/kernels/blas.h"

namespace vorlen::kernels {

// ---------------------------------------------------------------------------------------
// CPU features.

std::string CpuFeatures::isa() const {
  return avx512_bf16 ? "avx512_bf16" : avx512 ? "avx512" : avx2 ? "avx2" : "baseline";
}

namespace {

// Levels of the caps, in the order the features build on each other.
enum Level { kBaseline = 0, kAvx2 = 1, kAvx512 = 2, kAvx512Bf16 = 3, kAmx = 4, kAll = 5 };

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An unknown name maps to kAll, so a misspelt or newer ISA name leaves the features uncapped.
// Matching ignores case.
int dnnl_level(const std::string& v) {
  static const std::map<std::string, int> names = {{"sse41", kBaseline},
                                                   {"avx", kBaseline},
                                                   {"avx2", kAvx2},
                                                   {"avx2_vnni", kAvx2},
                                                   {"avx512_core", kAvx512},
                                                   {"avx512_core_vnni", kAvx512},
                                                   {"avx512_core_bf16", kAvx512Bf16},
                                                   {"avx512_core_fp16", kAvx512Bf16},
                                                   {"avx512_core_amx", kAmx},
                                                   {"all", kAll}};
  auto it = names.find(lower(v));
  return it == names.end() ? kAll : it->second;
}

int aten_level(const std::string& v) {
  const std::string s = lower(v);
  if (s == "default") return kBaseline;
  if (s == "avx2") return kAvx2;
  return kAll;  // avx512 (ATen's widest) and anything else: no cap
}

CpuFeatures detect() {
  CpuFeatures f;
#ifdef VORLEN_X86
  __builtin_cpu_init();
  f.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  // The flags nest: avx512 requires avx2 (which includes FMA), and both bfloat16 flags require
  // avx512. Code that tests a higher flag may therefore rely on the lower ones.
  f.avx512 = f.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (f.avx512 && __get_cpuid_count(7, 1, &a, &b, &c, &d)) f.avx512_bf16 = (a >> 5) & 1;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) f.amx_bf16 = f.avx512 && ((d >> 22) & 1);
#endif
  return f;
}

// A variable set to the empty string counts as unset, which lets cap_features read an empty
// argument as no cap.
const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

}  // namespace

// The lower of the two caps wins, and each flag above that level is cleared. With avx512_core (2)
// and ATen's default (0) the level is 0, so all four flags go and isa() reports baseline. With
// avx2 (1) alone, 1 < 1 is false and avx2 survives. Caps can only clear flags, so naming an ISA
// the machine lacks does not turn it on.
CpuFeatures cap_features(CpuFeatures f, const std::string& dnnl_max_cpu_isa, const std::string& aten_capability) {
  const int level = std::min(dnnl_max_cpu_isa.empty() ? kAll : dnnl_level(dnnl_max_cpu_isa),
                             aten_capability.empty() ? kAll : aten_level(aten_capability));
  if (level < kAmx) f.amx_bf16 = false;
  if (level < kAvx512Bf16) f.avx512_bf16 = false;
  if (level < kAvx512) f.avx512 = false;
  if (level < kAvx2) f.avx2 = false;
  return f;
}

// Detected once, on first use: changing either environment variable afterwards has no effect in
// this process.
const CpuFeatures& cpu_features() {
  static const CpuFeatures f =
      cap_features(detect(), env_or("DNNL_MAX_CPU_ISA", ""), env_or("ATEN_CPU_CAPABILITY", ""));
  return f;
}

// ---------------------------------------------------------------------------------------
// Modes and paths.

const char* path_name(GemmPath p) {
  switch (p) {
    case GemmPath::kOneDnn:
      return "onednn";
    case GemmPath::kBlas:
      return "blas";
    case GemmPath::kWiden:
      return "widen";
  }
  return "?";
}

GemmMode parse_gemm_mode(const std::string& name, const char* what) {
  if (name == "auto") return GemmMode::kAuto;
  if (name == "onednn") return GemmMode::kOneDnn;
  if (name == "blas") return GemmMode::kBlas;
  if (name == "widen") return GemmMode::kWiden;
  throw ValueError(str_cat(what, " must be onednn, blas, widen or auto, got \"", name, "\""));
}

namespace {

std::atomic<int> g_mode_set{-1};  // a GemmMode set by set_gemm_mode(), or -1

struct EnvMode {
  GemmMode all = GemmMode::kAuto;   // VORLEN_MATMUL
  GemmMode bf16 = GemmMode::kAuto;  // VORLEN_BF16_MATMUL, when VORLEN_MATMUL is unset
};

// The environment is read once. VORLEN_MATMUL hides VORLEN_BF16_MATMUL whenever it is non-empty,
// even when it says auto. A bad value throws out of the static's initializer, which leaves the
// static uninitialized, so the next call parses again and throws again.
const EnvMode& env_mode() {
  static const EnvMode m = [] {
    EnvMode e;
    if (const char* v = std::getenv("VORLEN_MATMUL"); v && *v) {
      e.all = parse_gemm_mode(v, "VORLEN_MATMUL");
    } else if (const char* b = std::getenv("VORLEN_BF16_MATMUL"); b && *b) {
      const std::string s = b;
      if (s == "native")
        e.bf16 = GemmMode::kOneDnn;
      else if (s == "widen")
        e.bf16 = GemmMode::kWiden;
      else
        throw ValueError(str_cat("VORLEN_BF16_MATMUL must be native or widen, got \"", s, "\""));
    }
    return e;
  }();
  return m;
}

// Precedence is set_gemm_mode(), then VORLEN_MATMUL, then, for bfloat16 operands alone,
// VORLEN_BF16_MATMUL.
GemmMode mode_for(c10::ScalarType ab) {
  const int set = g_mode_set.load();
  if (set >= 0) return static_cast<GemmMode>(set);
  const EnvMode& e = env_mode();
  if (e.all != GemmMode::kAuto) return e.all;
  return ab == c10::ScalarType::BFloat16 ? e.bf16 : GemmMode::kAuto;
}

}  // namespace

// Asks on behalf of float32, so a mode that comes from VORLEN_BF16_MATMUL does not show here.
GemmMode gemm_mode() { return mode_for(c10::ScalarType::Float); }

// kAuto is stored as -1, which hands the decision back to the environment rather than forcing a
// measurement: with VORLEN_MATMUL=blas set, kAuto still ends in BLAS.
void set_gemm_mode(GemmMode mode) { g_mode_set.store(mode == GemmMode::kAuto ? -1 : static_cast<int>(mode)); }

// The order matters: the first entry is the preferred path, which measured_choice keeps on a near
// tie. A list of one entry means there is nothing to measure.
std::vector<GemmPath> available_paths(c10::ScalarType ab) {
  const CpuFeatures& f = cpu_features();
  if (ab == c10::ScalarType::BFloat16) {
    // oneDNN's bfloat16 kernels need AVX-512 (with bfloat16 instructions, or emulating them
    // on AVX-512 alone); elsewhere it has only reference loops.
    if (f.avx512) return {GemmPath::kOneDnn, GemmPath::kWiden};
    return {GemmPath::kWiden};
  }
  return {GemmPath::kOneDnn, GemmPath::kBlas};
}

GemmSpec GemmSpec::compact(c10::ScalarType ab, c10::ScalarType c, int64_t m, int64_t n, int64_t k, bool trans_a,
                           bool trans_b) {
  GemmSpec s;
  s.ab = ab, s.c = c, s.m = m, s.n = n, s.k = k, s.trans_a = trans_a, s.trans_b = trans_b;
  // A leading dimension is the row length of the matrix as stored, so transposing swaps which size
  // counts: for m = 2, k = 3 a transposed A is stored 3 × 2 and lda is 2, otherwise it is 2 × 3
  // and lda is 3. The floor of 1 keeps the leading dimensions positive for empty matrices.
  s.lda = std::max<int64_t>(1, trans_a ? m : k);
  s.ldb = std::max<int64_t>(1, trans_b ? k : n);
  s.ldc = std::max<int64_t>(1, n);
  return s;
}

namespace {

// Float32 operands with a bfloat16 result are rejected. The leading dimensions are checked against
// the stored row length, so rows cannot overlap; zero sizes pass and are dealt with in gemm.
void check_spec(const GemmSpec& s) {
  const bool ok_types = (s.ab == c10::ScalarType::Float || s.ab == c10::ScalarType::BFloat16) &&
                        (s.c == c10::ScalarType::Float || s.c == c10::ScalarType::BFloat16) &&
                        (s.ab == c10::ScalarType::BFloat16 || s.c == c10::ScalarType::Float);
  if (!ok_types)
    throw ValueError(str_cat("gemm: operands of ", s.ab, " with a result of ", s.c,
                             " (float32 or bfloat16 operands; a bfloat16 result only of bfloat16 operands)"));
  if (s.m < 0 || s.n < 0 || s.k < 0 || s.lda < (s.trans_a ? s.m : s.k) || s.ldb < (s.trans_b ? s.k : s.n) ||
      s.ldc < s.n)
    throw ValueError(str_cat("gemm: shape m ", s.m, " n ", s.n, " k ", s.k, " with leading dimensions ", s.lda, ", ",
                             s.ldb, ", ", s.ldc, " (", s.trans_a ? "A transposed" : "A", ", ",
                             s.trans_b ? "B transposed" : "B", ")"));
}

// Inside a parallel region the answer is 1 whatever the spec asks for, because the threads there
// are already in use. Outside, a count of 0 or less means the calling thread's OpenMP setting.
int threads_of(const GemmSpec& s) {
  if (omp_in_parallel()) return 1;
  return s.threads > 0 ? s.threads : omp_get_max_threads();
}

// Runs f with the calling thread's OpenMP thread count (a per-thread setting, also inside a
// parallel region) at `threads`, restoring it after. oneDNN plans a primitive for the count
// in force when it is created, and OpenBLAS reads it at every call.
template <class F>
void with_threads(int threads, const F& f) {
  const int before = omp_get_max_threads();
  if (threads > 0 && threads != before) omp_set_num_threads(threads);
  try {
    f();
  } catch (...) {
    // The count is put back on the error path too; otherwise a throwing f would leave this
    // thread's later parallel work at the wrong size.
    omp_set_num_threads(before);
    throw;
  }
  omp_set_num_threads(before);
}

// ---------------------------------------------------------------------------------------
// oneDNN: one matmul primitive per spec (types, shape, strides, scale, accumulation, bias),
// created on first use; each call brings its own scratchpad, so one primitive may run on
// several threads at once.

dnnl::memory::data_type dt(c10::ScalarType t) {
  return t == c10::ScalarType::BFloat16 ? dnnl::memory::data_type::bf16 : dnnl::memory::data_type::f32;
}

struct OneDnnPrimitive {
  dnnl::matmul prim;
  dnnl::memory::desc a, b, c, bias, scratch;
};

dnnl::engine& engine() {
  static dnnl::engine e(dnnl::engine::kind::cpu, 0);
  return e;
}

// Holds what a primitive is built from, so two specs with equal keys can share one. The scales are
// printed with %a, which is exact, so nearby values do not collapse into one key. An absent bias
// is written as -1, and being inside a parallel region is part of the key because the plan is made
// for that situation.
std::string spec_key(const GemmSpec& s, int threads) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%d %d %ld %ld %ld %ld %ld %ld %d %d %a %a %d %d %d", static_cast<int>(s.ab),
                static_cast<int>(s.c), static_cast<long>(s.m), static_cast<long>(s.n), static_cast<long>(s.k),
                static_cast<long>(s.lda), static_cast<long>(s.ldb), static_cast<long>(s.ldc), s.trans_a, s.trans_b,
                static_cast<double>(s.alpha), static_cast<double>(s.beta),
                s.has_bias ? static_cast<int>(s.bias_type) : -1, threads, omp_in_parallel() ? 1 : 0);
  return buf;
}

const OneDnnPrimitive& onednn_primitive(const GemmSpec& s) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<OneDnnPrimitive>> cache;
  const std::string key = spec_key(s, threads_of(s));
  {
    // The lock covers the lookup and the insertion but not the creation, which is slow. Two
    // threads may thus build the same primitive at once; the first to insert wins and the other's
    // copy is dropped. Returned references stay valid, since entries are held by unique_ptr and
    // are not removed.
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(key);
    if (it != cache.end()) return *it->second;
  }
  using md = dnnl::memory::desc;
  using dims = dnnl::memory::dims;
  auto p = std::make_unique<OneDnnPrimitive>();
  // A transposed operand is described by its strides instead of being copied: element (i, j) of
  // the logical m × k matrix lies at i + j·lda. With m = 2, k = 3 and lda = 2, element (1, 2) is
  // at 1 + 2·2 = 5, the last of the six stored values.
  p->a = s.trans_a ? md(dims{s.m, s.k}, dt(s.ab), dims{1, s.lda}) : md(dims{s.m, s.k}, dt(s.ab), dims{s.lda, 1});
  p->b = s.trans_b ? md(dims{s.k, s.n}, dt(s.ab), dims{1, s.ldb}) : md(dims{s.k, s.n}, dt(s.ab), dims{s.ldb, 1});
  p->c = md(dims{s.m, s.n}, dt(s.c), dims{s.ldc, 1});
  if (s.has_bias) p->bias = md(dims{1, s.n}, dt(s.bias_type), dims{s.n, 1});
  dnnl::primitive_attr attr;
  // The caller supplies the scratchpad, so the shared primitive holds no mutable working memory.
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  if (s.alpha != 1.0f) attr.set_output_scales(0, {s.alpha});
  if (s.beta != 0.0f) {
    dnnl::post_ops ops;
    ops.append_sum(s.beta);
    attr.set_post_ops(ops);
  }
  const auto desc = s.has_bias ? dnnl::matmul::desc(p->a, p->b, p->bias, p->c) : dnnl::matmul::desc(p->a, p->b, p->c);
  // Planned for the threads it will run on: one inside a parallel region (where oneDNN runs
  // sequentially, and a plan for more threads would leave their share of the work undone).
  with_threads(threads_of(s), [&] {
    const dnnl::matmul::primitive_desc pd(desc, attr, engine());
    p->scratch = pd.scratchpad_desc();
    p->prim = dnnl::matmul(pd);
  });
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = cache[key];
  if (!slot) slot = std::move(p);
  return *slot;
}

void onednn_gemm(const GemmSpec& s, const void* a, const void* b, void* c, const void* bias) {
  const OneDnnPrimitive& p = onednn_primitive(s);
  thread_local std::unique_ptr<dnnl::stream> stream;
  // One buffer per thread, grown to the largest scratchpad this thread has needed and kept for
  // later calls. Being thread-local is what lets several threads execute the same cached primitive
  // without sharing working memory.
  thread_local std::vector<uint8_t> scratch;
  if (!stream) stream = std::make_unique<dnnl::stream>(engine());
  const size_t need = p.scratch.get_size();
  if (scratch.size() < need) scratch.resize(need);
  dnnl::engine& e = engine();
  std::unordered_map<int, dnnl::memory> args = {
      {DNNL_ARG_SRC, dnnl::memory(p.a, e, const_cast<void*>(a))},
      {DNNL_ARG_WEIGHTS, dnnl::memory(p.b, e, const_cast<void*>(b))},
      {DNNL_ARG_DST, dnnl::memory(p.c, e, c)},
      {DNNL_ARG_SCRATCHPAD, dnnl::memory(p.scratch, e, need ? scratch.data() : nullptr)}};
  if (s.has_bias) args.emplace(DNNL_ARG_BIAS, dnnl::memory(p.bias, e, const_cast<void*>(bias)));
  p.prim.execute(*stream, args);
  stream->wait();
}

// rows × cols bfloat16 with rows ld apart, widened into a compact float32 buffer.
void widen_matrix(const c10::BFloat16* x, int64_t rows, int64_t cols, int64_t ld, float* y) {
  // The grain is about 16384 elements per task: 32 rows at 512 columns, and at least one row when
  // a row is longer than that. The inner max avoids a division by zero for matrices without
  // columns.
  at::parallel_for(0, rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(cols, 1)), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) widen_bf16(x + r * ld, y + r * cols, cols);
  });
}

// The tensor in `keep` owns the memory, so the pointer is good only while the caller holds it. At
// least one element is allocated, so an empty matrix still gets a real address.
float* float_scratch(at::Tensor& keep, int64_t n) {
  keep = at::empty({std::max<int64_t>(n, 1)}, at::kFloat);
  return keep.data_ptr<float>();
}

void blas_gemm(const GemmSpec& s, const void* a_in, const void* b_in, void* c_out, const void* bias) {
  const bool bf16_in = s.ab == c10::ScalarType::BFloat16, bf16_out = s.c == c10::ScalarType::BFloat16;
  at::Tensor ka, kb, kc;
  const float *a = static_cast<const float*>(a_in), *b = static_cast<const float*>(b_in);
  int64_t lda = s.lda, ldb = s.ldb;
  if (bf16_in) {
    // Rows and columns as stored, not as multiplied: widening copies the operand in its stored
    // orientation and the transpose flags still go to BLAS. The copies are compact, so the leading
    // dimensions become ac and bc.
    const int64_t ar = s.trans_a ? s.k : s.m, ac = s.trans_a ? s.m : s.k;
    const int64_t br = s.trans_b ? s.n : s.k, bc = s.trans_b ? s.k : s.n;
    float* wa = float_scratch(ka, ar * ac);
    float* wb = float_scratch(kb, br * bc);
    widen_matrix(static_cast<const c10::BFloat16*>(a_in), ar, ac, s.lda, wa);
    widen_matrix(static_cast<const c10::BFloat16*>(b_in), br, bc, s.ldb, wb);
    a = wa, b = wb, lda = ac, ldb = bc;
  }
  float* c = static_cast<float*>(c_out);
  int64_t ldc = s.ldc;
  // BLAS cannot write bfloat16, so the result is built in a compact float32 buffer and narrowed at
  // the end. The old contents of C are loaded only when they take part in the result.
  if (bf16_out) {
    c = float_scratch(kc, s.m * s.n), ldc = s.n;
    if (s.beta != 0.0f) widen_matrix(static_cast<const c10::BFloat16*>(c_out), s.m, s.n, s.ldc, c);
  }
  blas_gemm_rm<float>(s.trans_a, s.trans_b, s.m, s.n, s.k, s.alpha, a, lda, b, ldb,
                      bf16_out ? (s.beta != 0.0f ? 1.0f : 0.0f) : s.beta, c, ldc);
  // A float32 result without a bias is finished here, as BLAS wrote straight into the caller's
  // memory.
  if (!s.has_bias && !bf16_out) return;
  // The bias, then the one rounding to bfloat16.
  std::vector<float> bias32;
  // The bias is brought to float32 once, before the loop, and the threads then only read it.
  if (s.has_bias) {
    bias32.resize(static_cast<size_t>(s.n));
    if (s.bias_type == c10::ScalarType::BFloat16)
      widen_bf16(static_cast<const c10::BFloat16*>(bias), bias32.data(), s.n);
    else
      std::memcpy(bias32.data(), bias, sizeof(float) * static_cast<size_t>(s.n));
  }
  at::parallel_for(0, s.m, std::max<int64_t>(1, 16384 / std::max<int64_t>(s.n, 1)), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      float* row = c + r * ldc;
      if (s.has_bias)
        for (int64_t j = 0; j < s.n; ++j) row[j] += bias32[static_cast<size_t>(j)];
      if (bf16_out) narrow_bf16(row, static_cast<c10::BFloat16*>(c_out) + r * s.ldc, s.n);
    }
  });
}

}  // namespace

void gemm(GemmPath path, const GemmSpec& s, const void* a, const void* b, void* c, const void* bias) {
  check_spec(s);
  // A result without elements needs no work. With k = 0 the product is empty but C still has
  // elements to write, so that case goes to blas_gemm even when oneDNN was asked for. kBlas and
  // kWiden share that function too: whether it widens follows from the operand type, not from the
  // path.
  if (s.m == 0 || s.n == 0) return;
  if (path == GemmPath::kOneDnn && s.k > 0)
    onednn_gemm(s, a, b, c, bias);
  else
    blas_gemm(s, a, b, c, bias);
}

// ---------------------------------------------------------------------------------------
// Measurement and the record.

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Times the paths on compact random matrices of the spec's shape; the caller's own strides are not
// reproduced. Rates are in GFLOP/s, counting a multiply and an add per step: m = n = k = 512 is
// 2·512³ ≈ 268 million operations, so a best run of 2 ms gives about 134.
PathRates measure_paths(const GemmSpec& spec_in, int runs) {
  GemmSpec s =
      GemmSpec::compact(spec_in.ab, spec_in.c, spec_in.m, spec_in.n, spec_in.k, spec_in.trans_a, spec_in.trans_b);
  s.alpha = spec_in.alpha, s.beta = spec_in.beta, s.has_bias = spec_in.has_bias, s.bias_type = spec_in.bias_type;
  s.threads = spec_in.threads;
  const auto ab = spec_in.ab;
  // A generator of its own: measuring must not move the process's random stream.
  at::Generator gen = at::detail::createCPUGenerator(12345);
  at::Tensor A = at::randn({s.trans_a ? s.k : s.m, s.trans_a ? s.m : s.k}, gen).to(ab);
  at::Tensor B = at::randn({s.trans_b ? s.n : s.k, s.trans_b ? s.k : s.n}, gen).to(ab);
  at::Tensor C = at::zeros({s.m, s.n}, spec_in.c), bias = at::zeros({s.n}, spec_in.bias_type);
  const double flop = 2.0 * static_cast<double>(s.m) * static_cast<double>(s.n) * static_cast<double>(s.k);
  PathRates r;
  with_threads(s.threads, [&] {
    for (GemmPath p : available_paths(ab)) {
      auto once = [&] { gemm(p, s, A.data_ptr(), B.data_ptr(), C.data_ptr(), s.has_bias ? bias.data_ptr() : nullptr); };
      // Warm-up: oneDNN's first calls of a primitive generate its kernels and fault in its
      // buffers (milliseconds each), the thread pool wakes.
      for (int i = 0; i < 3; ++i) once();
      // The best run: other work on a shared machine only ever slows one.
      double best = 1e30;
      for (int i = 0; i < std::max(1, runs); ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        once();
        best = std::min(best, seconds_since(t0));
      }
      const double rate = flop / std::max(best, 1e-9) / 1e9;
      (p == GemmPath::kOneDnn ? r.onednn : p == GemmPath::kBlas ? r.blas : r.widen) = rate;
    }
  });
  return r;
}

namespace {

// Sizes are classed on a ladder (exact up to 16, then 2^i and 1.5·2^i): shapes of one class
// take one path.
int64_t size_class(int64_t x) {
  if (x <= 16) return x;
  // From a power of two the next step is b/2·3, from the size between it is b/3·4, and both
  // divisions are exact. For x = 100 the ladder runs 16, 24, 32, 48, 64, 96, 128 and stops at 128.
  int64_t b = 16;
  while (b < x) b = (b & (b - 1)) == 0 ? b / 2 * 3 : b / 3 * 4;
  return b;
}

// For example, float32 with m = 100, n = 512, k = 20 on 8 threads gives "fp32>fp32 m128 n512 k24
// threads8". Alpha, the bias and the leading dimensions are left out, so specs that differ only
// there share a choice, and the first shape met in a class decides for the rest of it.
std::string class_key(const GemmSpec& s, int threads) {
  return str_cat(s.ab == c10::ScalarType::BFloat16 ? "bf16" : "fp32",
                 s.c == c10::ScalarType::BFloat16 ? ">bf16" : ">fp32", " m", size_class(s.m), " n", size_class(s.n),
                 " k", size_class(s.k), s.trans_a ? " At" : "", s.trans_b ? " Bt" : "", s.beta != 0.0f ? " acc" : "",
                 " threads", threads);
}

// Includes the ISA after capping, so a run under a lower cap does not reuse choices measured at
// full width. The thread count is not part of it, being in each class key instead.
std::string machine_signature() {
  std::string model;
  std::ifstream f("/proc/cpuinfo");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 1);
      break;
    }
  const dnnl_version_t* v = dnnl_version();
  return str_cat(model, " | ", cpu_features().isa(), " | cores ", std::thread::hardware_concurrency(), " | onednn ",
                 v->major, ".", v->minor, ".", v->patch, " | OPENBLAS_CORETYPE=", env_or("OPENBLAS_CORETYPE", ""));
}

struct Choices {
  std::mutex mu;
  std::unordered_map<std::string, GemmPath> known;
};
Choices& choices() {
  static Choices c;
  return c;
}

bool parse_path(const std::string& s, GemmPath* p) {
  for (GemmPath q : {GemmPath::kOneDnn, GemmPath::kBlas, GemmPath::kWiden})
    if (s == path_name(q)) return *p = q, true;
  return false;
}

// Lines "class<TAB>path<TAB>rates"; the first line names the machine. Lines that do not
// parse are skipped.
void read_record(const std::string& path, std::unordered_map<std::string, GemmPath>* into,
                 std::vector<std::string>* lines) {
  std::ifstream f(path);
  std::string line;
  // A record from another machine or library set is ignored whole, and the next write_record
  // replaces it.
  if (!std::getline(f, line) || line != "# " + machine_signature()) return;
  while (std::getline(f, line)) {
    const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    GemmPath p;
    // The rates column is for people and is not parsed. If a class appears twice, the later line
    // wins.
    if (t1 == std::string::npos || !parse_path(line.substr(t1 + 1, t2 - t1 - 1), &p)) continue;
    (*into)[line.substr(0, t1)] = p;
    if (lines) lines->push_back(line);
  }
}

// Holds an exclusive lock on `path` + ".lock" while alive (or nothing, when the file cannot
// be made: the choice is then this process's own).
class RecordLock {
 public:
  explicit RecordLock(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // The lock sits on a file beside the record because write_record replaces the record by
    // renaming, which would leave a lock on the old file guarding nothing. O_CLOEXEC keeps a
    // program started meanwhile from inheriting the descriptor and holding the lock on.
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    // Another process measuring holds it for well under a second; do not wait forever on one
    // that hangs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~RecordLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  bool held() const { return fd_ >= 0; }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  int fd_ = -1;
};

void write_record(const std::string& path, const std::vector<std::string>& lines) {
  // Written under a name of this process's own in the same directory, then renamed over the
  // record, so a process killed midway leaves the previous record in place.
  const std::string tmp = str_cat(path, ".tmp", ::getpid());
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << "# " << machine_signature() << "\n";
    for (const auto& l : lines) f << l << "\n";
    if (!f) {
      std::remove(tmp.c_str());
      return;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) std::remove(tmp.c_str());
}

GemmPath measured_choice(const GemmSpec& s, int threads, const std::string& key) {
  const auto paths = available_paths(s.ab);
  if (paths.size() == 1) return paths[0];
  Choices& ch = choices();
  // One measurement at a time in the process, and on the machine while the record is held.
  std::lock_guard<std::mutex> lock(ch.mu);
  // Checked again, since another thread may have measured this class between the lookup in
  // choose_path and this lock.
  if (auto it = ch.known.find(key); it != ch.known.end()) return it->second;
  const std::string path = record_path();
  std::unique_ptr<RecordLock> held;
  std::vector<std::string> lines;
  if (!path.empty()) {
    held = std::make_unique<RecordLock>(path);
    if (held->held()) {
      std::unordered_map<std::string, GemmPath> on_disk;
      // Another process may have measured the class while this one waited for the lock. The lines
      // are kept as text as well, because write_record rewrites the whole file and would otherwise
      // drop the other classes. Entries from disk replace what this process holds for the same
      // class.
      read_record(path, &on_disk, &lines);
      for (const auto& [k, p] : on_disk) ch.known[k] = p;
      if (auto it = ch.known.find(key); it != ch.known.end()) return it->second;
    }
  }
  GemmSpec m = s;
  m.threads = threads;
  const PathRates r = measure_paths(m, 5);
  auto rate_of = [&](GemmPath p) {
    return p == GemmPath::kOneDnn ? r.onednn : p == GemmPath::kBlas ? r.blas : r.widen;
  };
  GemmPath best = paths[0];
  for (GemmPath p : paths)
    if (rate_of(p) > rate_of(best)) best = p;
  // A near tie is noise on a shared machine: it keeps the preferred path (listed first).
  if (rate_of(paths[0]) >= 0.9 * rate_of(best)) best = paths[0];
  ch.known[key] = best;
  // Without the lock the choice stays in memory, as writing unlocked could discard lines another
  // process has just added.
  if (held && held->held()) {
    lines.push_back(str_cat(key, "\t", path_name(best), "\tgflops onednn ", r.onednn, " blas ", r.blas, " widen ",
                            r.widen, " at m", s.m, " n", s.n, " k", s.k));
    write_record(path, lines);
  }
  return best;
}

}  // namespace

std::string record_path() {
  std::string dir;
  // An explicit record path is used as given, without the machine hash; the header check in
  // read_record still keeps a foreign record from being used.
  if (const char* v = std::getenv("VORLEN_MATMUL_RECORD"); v && *v) return v;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x && x[0] == '/')
    dir = x;
  else if (const char* h = std::getenv("HOME"); h && *h && h[0] == '/')
    dir = std::string(h) + "/.cache";
  // An empty path means no record: measured_choice then remembers its choices for this process
  // only. Relative cache or home directories are passed over, so the record does not depend on the
  // working directory.
  if (dir.empty()) return "";
  // Named by the machine and library set, so a record never serves another.
  return dir + "/vorlen/matmul-" + hex64(xxh64(machine_signature())) + ".tsv";
}

// Clears the memory of this process but not the record on disk, so the next choice may be read
// back from there instead of being measured.
void forget_choices() {
  std::lock_guard<std::mutex> lock(choices().mu);
  choices().known.clear();
}

GemmPath choose_path(const GemmSpec& s) {
  const bool bf16 = s.ab == c10::ScalarType::BFloat16;
  switch (mode_for(s.ab)) {
    case GemmMode::kOneDnn:
      return GemmPath::kOneDnn;
    case GemmMode::kBlas:
    case GemmMode::kWiden:
      // Either mode means going through BLAS, and the operand type decides whether widening is
      // needed, so a forced blas also works for bfloat16 and a forced widen for float32.
      return bf16 ? GemmPath::kWiden : GemmPath::kBlas;
    case GemmMode::kAuto:
      break;
  }
  const int threads = threads_of(s);
  const std::string key = class_key(s, threads);
  {
    Choices& ch = choices();
    // The lock ends with this block, before measured_choice takes the same mutex; holding it
    // across that call would deadlock.
    std::lock_guard<std::mutex> lock(ch.mu);
    if (auto it = ch.known.find(key); it != ch.known.end()) return it->second;
  }
  return measured_choice(s, threads, key);
}

}  // namespace vorlen::kernels
