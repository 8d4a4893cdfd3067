/*
 * Serves fixed-length training samples, as input and target tensors, from token ids stored in a
 * file or held in memory. A TokenData constructor settles the storage layout, checks every id that
 * a sample can use against the vocabulary, and then fixes the source as shared and const, so
 * batch() decodes without checking ids again. Each sample is seq_len + 1 consecutive tokens, and
 * samples do not overlap. An EpochOrder maps an ever-growing sample number to a stored sample,
 * reshuffling for each epoch once shuffle() was called. Windows share their parent's source but
 * have an order of their own.
 */
#include "vorlen/train/data.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <type_traits>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/common/format.h"
#include "vorlen/io/npy.h"
#include "vorlen/io/read_file.h"

namespace vorlen::train {
namespace {

// load() swaps bytes only when the file is big-endian, which gives the right value only if the
// host itself is little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "token files are decoded on a little-endian host");

// How one token is stored: its integer type and whether its bytes must be swapped.
enum class Elem : uint8_t { I8, U8, I16, U16, I32, U32, I64, U64 };

struct Layout {
  Elem elem;
  size_t size;  // bytes per token
  bool swap;    // big-endian file
};

struct NpyElem {
  const char* code;
  Elem elem;
  size_t size;
};
// The TokenData constructor looks up the header's type code here and refuses a code that is
// missing, such as a float's. A new entry needs its Elem and a case in with_type as well.
constexpr NpyElem kNpyElems[] = {{"i1", Elem::I8, 1},  {"u1", Elem::U8, 1},  {"i2", Elem::I16, 2},
                                 {"u2", Elem::U16, 2}, {"i4", Elem::I32, 4}, {"u4", Elem::U32, 4},
                                 {"i8", Elem::I64, 8}, {"u8", Elem::U64, 8}};

// Calls f(T{}) with the C++ type of `e`.
template <class F>
void with_type(Elem e, F&& f) {
  // The argument is only a type tag: callers take decltype of it and ignore its value. Choosing
  // the type once out here keeps the branch out of the per-token loops.
  switch (e) {
    case Elem::I8:
      return f(int8_t{});
    case Elem::U8:
      return f(uint8_t{});
    case Elem::I16:
      return f(int16_t{});
    case Elem::U16:
      return f(uint16_t{});
    case Elem::I32:
      return f(int32_t{});
    case Elem::U32:
      return f(uint32_t{});
    case Elem::I64:
      return f(int64_t{});
    case Elem::U64:
      return f(uint64_t{});
  }
}

template <class T>
T load(const uint8_t* p, bool swap) {
  using U = std::make_unsigned_t<T>;
  // Copied rather than read through a cast pointer, since p may be unaligned for T. The swap works
  // on the unsigned twin of T, and the sign comes back with the final cast.
  U u;
  std::memcpy(&u, p, sizeof u);
  if constexpr (sizeof(U) == 2) {
    if (swap) u = __builtin_bswap16(u);
  } else if constexpr (sizeof(U) == 4) {
    if (swap) u = __builtin_bswap32(u);
  } else if constexpr (sizeof(U) == 8) {
    if (swap) u = __builtin_bswap64(u);
  }
  return static_cast<T>(u);
}

// Tokens src[0, n) as int64 into dst (ids were checked at open, so every value fits).
void decode(const uint8_t* src, size_t n, const Layout& layout, int64_t* dst) {
  with_type(layout.elem, [&](auto tag) {
    using T = decltype(tag);
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<int64_t>(load<T>(src + i * sizeof(T), layout.swap));
  });
}

// The first token of src[0, n) outside [0, vocab): its index (or -1) and its value in words.
std::pair<int64_t, std::string> first_outside(const uint8_t* src, size_t n, const Layout& layout, int64_t vocab) {
  std::pair<int64_t, std::string> out{-1, ""};
  with_type(layout.elem, [&](auto tag) {
    using T = decltype(tag);
    for (size_t i = 0; i < n; ++i) {
      const T v = load<T>(src + i * sizeof(T), layout.swap);
      // The unsigned branch compares as uint64_t, so a u8 id above the int64 range counts as
      // outside instead of turning negative. For signed types the negative test comes first.
      const bool outside =
          std::is_signed_v<T> ? (int64_t(v) < 0 || int64_t(v) >= vocab) : uint64_t(v) >= uint64_t(vocab);
      if (outside) {
        out = {int64_t(i), std::to_string(v)};
        return;
      }
    }
  });
  return out;
}

// True when every value the type can hold lies in [0, vocab): the check can be skipped.
bool always_inside(const Layout& layout, int64_t vocab) {
  bool inside = false;
  with_type(layout.elem, [&](auto tag) {
    using T = decltype(tag);
    // With a vocabulary of 65536, U16 passes because its maximum 65535 is below it; with 65535 it
    // does not, and the file is scanned. Signed types can hold negative values, so they are always
    // scanned.
    inside = !std::is_signed_v<T> && uint64_t(std::numeric_limits<T>::max()) < uint64_t(vocab);
  });
  return inside;
}

}  // namespace

TokenFormat parse_token_format(const std::string& name) {
  // Names are matched through token_format_name, so both directions agree. A new format must be
  // added to this list too, or its name is rejected.
  for (TokenFormat f : {TokenFormat::Auto, TokenFormat::Npy, TokenFormat::U16, TokenFormat::U32, TokenFormat::Bytes})
    if (name == token_format_name(f)) return f;
  throw ValueError(str_cat("unknown token data format '", name, "' (expected npy, u16, u32 or bytes)"));
}

const char* token_format_name(TokenFormat format) {
  switch (format) {
    case TokenFormat::Auto:
      return "auto";
    case TokenFormat::Npy:
      return "npy";
    case TokenFormat::U16:
      return "u16";
    case TokenFormat::U32:
      return "u32";
    case TokenFormat::Bytes:
      return "bytes";
  }
  return "?";
}

// A token file read in place, or tokens held in memory (int64, contiguous).
struct TokenData::Source {
  // Set for a file source; when empty, batch() reads `memory` instead. Both constructors fill this
  // struct by position, so the order of the fields matters.
  std::optional<io::ReadFile> file;
  Layout layout;
  uint64_t offset;  // of token 0 in the file
  at::Tensor memory;
};

// Resetting perm_epoch_ to -1 drops the cached permutation, so the next at() rebuilds it with the
// new seed even within the same epoch.
void EpochOrder::shuffle(uint64_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  shuffled_ = true;
  seed_ = seed;
  perm_epoch_ = -1;
}

// Maps the running sample number g to a sample in [0, n_). With n_ = 10, g = 23 is position 3 of
// epoch 2: sample 3 unshuffled, or perm_[3] of that epoch's permutation. The lock covers the
// cached permutation, which concurrent callers may replace.
int64_t EpochOrder::at(int64_t g) {
  const int64_t i = g % n_;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!shuffled_) return i;
  const int64_t epoch = g / n_;
  if (epoch != perm_epoch_) {
    perm_.resize(size_t(n_));
    // Starting again from the identity makes the permutation depend only on seed and epoch, not on
    // which epochs were visited before. A run that jumps straight to a later g therefore sees the
    // same order.
    std::iota(perm_.begin(), perm_.end(), 0);
    std::mt19937_64 rng(seed_ * 1000003ULL + static_cast<uint64_t>(epoch));
    std::shuffle(perm_.begin(), perm_.end(), rng);
    perm_epoch_ = epoch;
  }
  return perm_[size_t(i)];
}

TokenData::TokenData(const std::string& path, int64_t seq_len, int64_t vocab_size, TokenFormat format)
    : seq_len_(seq_len) {
  if (seq_len < 1) throw ValueError(str_cat("sequence length must be positive, got ", seq_len));
  if (vocab_size < 1) throw ValueError(str_cat("vocabulary size must be positive, got ", vocab_size));
  io::ReadFile file(path, str_cat("data file ", path));
  char magic[6] = {};
  // A file shorter than the magic gives a short read and counts as not .npy.
  const bool is_npy = file.read_some(magic, sizeof magic, 0) == sizeof magic && std::memcmp(magic, "\x93NUMPY", 6) == 0;
  const bool is_text = path.size() > 4 && path.compare(path.size() - 4, 4, ".txt") == 0;
  // The magic wins over the name: under Auto, a .txt file that begins with it is still read as
  // .npy.
  if (format == TokenFormat::Auto && !is_npy && is_text) format = TokenFormat::Bytes;
  if (format == TokenFormat::Auto) {
    if (!is_npy)
      throw FormatError(str_cat(path, ": not a .npy file; give `data_format` u16|u32|bytes to read raw tokens"));
    format = TokenFormat::Npy;
  } else if (format != TokenFormat::Npy && is_npy) {
    // Read as raw tokens, the header bytes would be decoded as ids.
    throw FormatError(str_cat(path, ": is a .npy file, read by its header; do not give it the raw format ",
                              token_format_name(format)));
  }

  Layout layout{};
  uint64_t offset = 0;
  std::string kind;
  if (format == TokenFormat::Npy) {
    const io::NpyHeader h = io::read_npy_header(file);
    const NpyElem* e = nullptr;
    for (const auto& c : kNpyElems)
      if (h.code == c.code) e = &c;
    if (e == nullptr || h.shape.size() != 1)
      throw FormatError(str_cat(path, ": expected a 1-D integer array of token ids, got '", h.descr, "' of shape ",
                                c10::IntArrayRef(h.shape)));
    // A 1-D array is laid out the same in C and Fortran order.
    layout = {e->elem, e->size, h.byte_order == '>' && e->size > 1};
    offset = h.data_offset;
    num_tokens_ = int64_t(h.numel);
    kind = str_cat(".npy ", h.descr, " tokens");
  } else {
    const bool u16 = format == TokenFormat::U16, u32 = format == TokenFormat::U32;
    layout = {u16 ? Elem::U16 : u32 ? Elem::U32 : Elem::U8, size_t(u16 ? 2 : u32 ? 4 : 1), false};
    if (file.size() % layout.size != 0)
      throw FormatError(str_cat(path, ": ", file.size(), " bytes are not a whole number of ", token_format_name(format),
                                " tokens of ", layout.size, " bytes"));
    num_tokens_ = int64_t(file.size() / layout.size);
    kind = format == TokenFormat::Bytes ? "raw byte tokens" : str_cat("raw ", token_format_name(format), " tokens");
  }

  // For seq_len 4 the width is 5, so 23 tokens give 4 samples and the last 3 tokens are never
  // used. Unsigned arithmetic keeps the + 1 from overflowing at the largest seq_len.
  const uint64_t width = uint64_t(seq_len) + 1;
  num_samples_ = int64_t(uint64_t(num_tokens_) / width);
  if (num_samples_ < 1)
    throw ValueError(str_cat(path, ": ", num_tokens_, " tokens are shorter than one sample of ", width,
                             " tokens (sequence length ", seq_len, " + 1)"));

  // One pass over the tokens the samples use, in parallel chunks read into small buffers
  // (the process keeps none of the file); the first id outside the vocabulary is reported.
  if (!always_inside(layout, vocab_size)) {
    const int64_t used = num_samples_ * int64_t(width);
    constexpr int64_t kChunk = int64_t(1) << 16;  // tokens
    // Rounded up: 150000 used tokens make 3 chunks, the last holding 18928.
    const int64_t chunks = (used + kChunk - 1) / kChunk;
    std::atomic<int64_t> first_bad{std::numeric_limits<int64_t>::max()};
    std::mutex bad_mutex;
    std::string bad_id;
    at::parallel_for(0, chunks, 1, [&](int64_t begin, int64_t end) {
      std::vector<uint8_t> buf(size_t(kChunk) * layout.size);
      for (int64_t c = begin; c < end; ++c) {
        const int64_t start = c * kChunk;
        // Chunks in this range only go up, so once one starts past a known bad id the rest can be
        // skipped. A stale value merely costs an extra scan; the decision is made again under the
        // mutex.
        if (start > first_bad.load(std::memory_order_relaxed)) return;  // an earlier bad id is known
        const size_t n = size_t(std::min(kChunk, used - start));
        file.read_at(buf.data(), n * layout.size, offset + uint64_t(start) * layout.size);
        const auto [pos, id] = first_outside(buf.data(), n, layout, vocab_size);
        if (pos < 0) continue;
        std::lock_guard<std::mutex> lock(bad_mutex);
        // Threads finish in any order, so the lowest position is kept, and the id is stored under
        // the same lock so that the two match. That makes the reported error independent of
        // scheduling.
        if (start + pos < first_bad.load()) {
          first_bad = start + pos;
          bad_id = id;
        }
        return;
      }
    });
    if (first_bad.load() != std::numeric_limits<int64_t>::max())
      throw ValueError(str_cat(path, ": token id ", bad_id, " at position ", first_bad.load(),
                               " is outside the vocabulary [0, ", vocab_size, ")"));
  }

  description_ = str_cat(path, ": ", kind, ", ", grouped(num_tokens_), " tokens, ", grouped(num_samples_),
                         " samples of ", seq_len);
  // The open file moves into the source here, so this must stay after the last use of `file`
  // above.
  src_ = std::make_shared<const Source>(Source{std::move(file), layout, offset, {}});
  order_ = std::make_unique<EpochOrder>(num_samples_);
}

TokenData::TokenData(const at::Tensor& tokens, int64_t seq_len, int64_t vocab_size, const std::string& name)
    : seq_len_(seq_len) {
  if (seq_len < 1) throw ValueError(str_cat("sequence length must be positive, got ", seq_len));
  if (vocab_size < 1) throw ValueError(str_cat("vocabulary size must be positive, got ", vocab_size));
  if (!tokens.defined() || tokens.dim() != 1 || !at::isIntegralType(tokens.scalar_type(), /*includeBool=*/false))
    throw ValueError(
        str_cat(name, ": expected a 1-D integer tensor of token ids, got ",
                tokens.defined() ? str_cat(tokens.scalar_type(), " of shape ", tokens.sizes()) : std::string("none")));
  at::Tensor ids = tokens.to(at::kCPU, at::kLong).contiguous();
  // The conversion returns the same storage when the tensor is already a contiguous CPU int64 one;
  // only then is a copy needed.
  if (ids.data_ptr() == tokens.data_ptr()) ids = ids.clone();  // the caller's tensor may change later
  num_tokens_ = ids.numel();
  num_samples_ = num_tokens_ / (seq_len + 1);
  if (num_samples_ < 1)
    throw ValueError(str_cat(name, ": ", num_tokens_, " tokens are shorter than one sample of ", seq_len + 1,
                             " tokens (sequence length ", seq_len, " + 1)"));
  const at::Tensor used = ids.narrow(0, 0, num_samples_ * (seq_len + 1));
  // nonzero() lists indices in ascending order, so the first row is the earliest bad id.
  const at::Tensor outside = ((used < 0) | (used >= vocab_size)).nonzero();
  if (outside.numel() > 0) {
    const int64_t pos = outside[0][0].item<int64_t>();
    throw ValueError(str_cat(name, ": token id ", used[pos].item<int64_t>(), " at position ", pos,
                             " is outside the vocabulary [0, ", vocab_size, ")"));
  }
  description_ =
      str_cat(name, ": ", grouped(num_tokens_), " tokens in memory, ", grouped(num_samples_), " samples of ", seq_len);
  src_ = std::make_shared<const Source>(Source{std::nullopt, Layout{Elem::I64, 8, false}, 0, std::move(ids)});
  order_ = std::make_unique<EpochOrder>(num_samples_);
}

TokenData::~TokenData() = default;
TokenData::TokenData(TokenData&&) noexcept = default;
TokenData& TokenData::operator=(TokenData&&) noexcept = default;

// Affects this object only: windows taken from it, before or after, keep their own order.
void TokenData::shuffle(uint64_t seed) { order_->shuffle(seed); }

TokenData TokenData::window(int64_t first, int64_t count) const {
  // Written as a subtraction because first + count could overflow. With 10 samples and a count of
  // 3, first may be at most 7.
  if (first < 0 || count < 1 || first > num_samples_ - count)
    throw ValueError(str_cat("samples [", first, ", ", first, " + ", count, ") are not inside the ", num_samples_,
                             " samples of ", description_));
  TokenData w;
  w.src_ = src_;
  // The window starts unshuffled even if its parent is shuffled: `first` counts stored samples,
  // not shuffled positions.
  w.order_ = std::make_unique<EpochOrder>(count);
  // Adding the parent's own start lets windows nest: sample 10 of a window that begins at 100 is
  // stored sample 110.
  w.first_ = first_ + first;
  w.seq_len_ = seq_len_;
  w.num_samples_ = count;
  w.num_tokens_ = count * (seq_len_ + 1);
  w.description_ = description_;
  return w;
}

std::pair<at::Tensor, at::Tensor> TokenData::batch(int64_t first, int64_t count) const {
  // No check against num_samples_: numbers past the end continue into the next epoch, so one batch
  // may span two. A count of 0 gives tensors with no rows.
  if (first < 0 || count < 0 || first > std::numeric_limits<int64_t>::max() - count)
    throw ValueError(str_cat("batch: samples [", first, ", ", first, " + ", count, ") are not a valid range"));
  const int64_t width = seq_len_ + 1;
  const size_t row_bytes = size_t(width) * src_->layout.size;
  // Built row by row without ATen ops: a batch costs microseconds, not a parallel region
  // that waits for busy cores.
  at::Tensor inputs = at::empty({count, seq_len_}, at::kLong), targets = at::empty({count, seq_len_}, at::kLong);
  int64_t* in = inputs.data_ptr<int64_t>();
  int64_t* out = targets.data_ptr<int64_t>();
  std::vector<uint8_t> raw(row_bytes);
  std::vector<int64_t> row(static_cast<size_t>(width));
  for (int64_t r = 0; r < count; ++r) {
    // The order works within this window, and first_ then shifts the result to the sample's place
    // in the shared source.
    const int64_t i = order_->at(first + r) + first_;
    if (src_->file) {
      // Samples lie back to back, so sample i starts i rows after token 0. With seq_len 4 and u16
      // tokens a row is 10 bytes, and sample 3 starts 30 bytes in.
      src_->file->read_at(raw.data(), row_bytes, src_->offset + uint64_t(i) * row_bytes);
      decode(raw.data(), size_t(width), src_->layout, row.data());
    } else {
      std::memcpy(row.data(), src_->memory.data_ptr<int64_t>() + i * width, size_t(width) * sizeof(int64_t));
    }
    // Targets are the inputs moved on by one token, which is why a row holds one extra: 5 6 7 8 9
    // gives inputs 5 6 7 8 and targets 6 7 8 9.
    std::memcpy(in + r * seq_len_, row.data(), size_t(seq_len_) * sizeof(int64_t));
    std::memcpy(out + r * seq_len_, row.data() + 1, size_t(seq_len_) * sizeof(int64_t));
  }
  return {inputs, targets};
}

}  // namespace vorlen::train
