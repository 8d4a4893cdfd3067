/*
 * Reads, validates and writes safetensors files. Opening by path and opening from a buffer both
 * end in parse_header(), which parses the JSON under HeaderParseGuard, turns each entry into a
 * SafetensorsInfo with parse_entry(), sorts them and checks that they tile the data area. After
 * that get() trusts the stored offsets and copies one tensor's bytes from the file or the buffer.
 * The header length has to pass check_header_length() first, because later code allocates and
 * subtracts with it. save_file() goes over the tensors twice, first to lay out the header and then
 * to write the data in the same order.
 */
#include "vorlen/io/safetensors.h"

#include <ATen/ATen.h>
#include <torch/version.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "vorlen/common/errors.h"
#include "vorlen/io/atomic_file.h"
#include "vorlen/io/read_file.h"

namespace vorlen::io {
namespace {

// Sizes and offsets from the file are 64-bit and get cast to size_t without a further check; a
// narrower size_t would cut them off.
static_assert(sizeof(size_t) == 8, "64-bit platform expected");

// Applied before the path constructor allocates the header text, so this also bounds that
// allocation.
constexpr uint64_t kMaxHeaderSize = 100000000;
constexpr const char* kMetadataKey = "__metadata__";

// Tensor bytes are copied raw, with no byte swapping, so get() and save_file() refuse to run on
// other hosts. The header length is coded byte by byte and doesn't depend on this.
bool little_endian_host() {
  const uint16_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// Being noreturn, a failed check ends the caller, so the code after it can rely on the condition
// it tested.
[[noreturn]] void bad(const std::string& file, const std::string& problem) {
  throw FormatError(str_cat("invalid safetensors file '", file, "': ", problem));
}

// Keeps names in messages readable even when a hostile file uses huge ones.
std::string show_name(const std::string& s) {
  if (s.size() <= 200) return "'" + s + "'";
  return "'" + s.substr(0, 200) + "...'";
}

// size holds for every row and is used for validation even where LibTorch lacks the dtype. When
// torch_has is false, type is just a filler and must not be used.
struct DtypeEntry {
  const char* name;
  size_t size;
  bool torch_has;
  at::ScalarType type;
};

const std::vector<DtypeEntry>& dtype_table() {
  // Built once and not changed afterwards, so the pointers find_dtype() returns into it stay
  // valid. A row without a LibTorch type still needs its real size, or parse_entry() would reject
  // valid files holding it.
  static const std::vector<DtypeEntry> table = {
    {"BOOL", 1, true, at::kBool},
    {"U8", 1, true, at::kByte},
    {"I8", 1, true, at::kChar},
    {"I16", 2, true, at::kShort},
#if TORCH_VERSION_MAJOR > 2 || (TORCH_VERSION_MAJOR == 2 && TORCH_VERSION_MINOR >= 3)
    {"U16", 2, true, at::kUInt16},
    {"U32", 4, true, at::kUInt32},
    {"U64", 8, true, at::kUInt64},
#else
    {"U16", 2, false, at::kByte},
    {"U32", 4, false, at::kByte},
    {"U64", 8, false, at::kByte},
#endif
    {"F16", 2, true, at::kHalf},
    {"BF16", 2, true, at::kBFloat16},
    {"I32", 4, true, at::kInt},
    {"F32", 4, true, at::kFloat},
    {"F64", 8, true, at::kDouble},
    {"I64", 8, true, at::kLong},
#if TORCH_VERSION_MAJOR > 2 || (TORCH_VERSION_MAJOR == 2 && TORCH_VERSION_MINOR >= 1)
    {"F8_E4M3", 1, true, at::kFloat8_e4m3fn},
    {"F8_E5M2", 1, true, at::kFloat8_e5m2},
#else
    {"F8_E4M3", 1, false, at::kByte},
    {"F8_E5M2", 1, false, at::kByte},
#endif
  };
  return table;
}

// Returns nullptr for an unknown name. parse_entry() rejects such names, which is why get() can
// dereference the result unchecked.
const DtypeEntry* find_dtype(const std::string& name) {
  for (const auto& e : dtype_table()) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

// The writer's lookup. Rows with torch_has false are skipped because their kByte filler says
// nothing about the real type.
const DtypeEntry* find_dtype(at::ScalarType type) {
  for (const auto& e : dtype_table()) {
    if (e.torch_has && e.type == type) return &e;
  }
  return nullptr;
}

// Starts at the most significant byte, p[7], so the result doesn't depend on host byte order:
// bytes 10 01 followed by six zeros give 0x0110, which is 272.
uint64_t read_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Rejects duplicate keys (which the JSON parser would silently merge) and deep nesting
// (a well-formed header is at most three levels deep).
class HeaderParseGuard {
 public:
  explicit HeaderParseGuard(const std::string& file) : file_(file) {}
  // Called by the parser for each event. It rejects by throwing FormatError, which leaves the
  // parser directly; returning true keeps the value.
  bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (depth > 4) bad(file_, "header JSON is nested too deeply");
    switch (event) {
      case E::object_start:
        // One key set per open object, so "dtype" may occur in every tensor entry but only once
        // within an entry.
        keys_.emplace_back();
        break;
      case E::object_end:
        if (!keys_.empty()) keys_.pop_back();
        break;
      case E::key:
        if (!keys_.empty() && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!keys_.back().insert(key).second) bad(file_, "duplicate key " + show_name(key));
        }
        break;
      default:
        break;
    }
    return true;
  }

 private:
  const std::string& file_;
  std::vector<std::set<std::string>> keys_;
};

// The flag is set on overflow and never cleared, so a chain of products can be tested once at the
// end. Until then a wrapped result may be in use and means nothing.
uint64_t checked_mul(uint64_t a, uint64_t b, bool* overflow) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) *overflow = true;
  return r;
}

// Checks one entry on its own; parse_header() checks how entries fit together. The byte count from
// dtype and shape must equal the offset span: F32 with shape [2, 3] needs 6 * 4 = 24 bytes, so [8,
// 32] passes and [8, 30] doesn't.
SafetensorsInfo parse_entry(const std::string& file, const std::string& name, const nlohmann::json& entry,
                            uint64_t data_size) {
  const std::string where = "tensor " + show_name(name);
  if (!entry.is_object()) bad(file, where + ": entry is not an object");
  // Three fields in total and all three names present leaves no room for an unknown field.
  if (entry.size() != 3 || !entry.contains("dtype") || !entry.contains("shape") || !entry.contains("data_offsets")) {
    bad(file, where + ": entry must have exactly the fields dtype, shape and data_offsets");
  }
  SafetensorsInfo info;
  info.name = name;

  const auto& dtype = entry.at("dtype");
  if (!dtype.is_string()) bad(file, where + ": dtype is not a string");
  info.dtype = dtype.get<std::string>();
  const DtypeEntry* dt = find_dtype(info.dtype);
  if (dt == nullptr) bad(file, where + ": unknown dtype " + show_name(info.dtype));

  const auto& shape = entry.at("shape");
  if (!shape.is_array()) bad(file, where + ": shape is not an array");
  bool overflow = false;
  // Starting from 1 gives a scalar, whose shape is [], exactly one element.
  uint64_t numel = 1, span = 1;  // span: the product with zero sizes as one, which bounds the strides
  for (const auto& d : shape) {
    // The parser stores non-negative integer literals as unsigned, so -1 and 2.0 both fail here.
    if (!d.is_number_unsigned()) bad(file, where + ": shape holds a value that is not a non-negative integer");
    const uint64_t v = d.get<uint64_t>();
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) bad(file, where + ": shape dimension too large");
    info.shape.push_back(int64_t(v));
    numel = checked_mul(numel, v, &overflow);
    // For shape [0, 2^62, 4] numel stays 0, but span reaches 2^64 and overflows, so the shape is
    // rejected even though it holds no bytes.
    span = checked_mul(span, std::max<uint64_t>(v, 1), &overflow);
  }
  const uint64_t nbytes = checked_mul(numel, dt->size, &overflow);
  if (overflow || span > uint64_t(std::numeric_limits<int64_t>::max())) bad(file, where + ": shape product overflows");

  const auto& offsets = entry.at("data_offsets");
  if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
      !offsets[1].is_number_unsigned()) {
    bad(file, where + ": data_offsets is not a pair of non-negative integers");
  }
  info.begin = offsets[0].get<uint64_t>();
  info.end = offsets[1].get<uint64_t>();
  // Has to come before the span is computed below, where end - begin would wrap. Together with the
  // next check it puts both offsets inside the data area.
  if (info.end < info.begin) bad(file, where + ": data_offsets end before they begin");
  if (info.end > data_size) {
    bad(file, str_cat(where, ": data_offsets [", info.begin, ", ", info.end, "] lie outside the data area of ",
                      data_size, " bytes"));
  }
  if (info.end - info.begin != nbytes) {
    bad(file, str_cat(where, ": data_offsets span ", info.end - info.begin, " bytes but dtype ", info.dtype,
                      " and shape need ", nbytes));
  }
  return info;
}

}  // namespace

size_t safetensors_dtype_size(const std::string& dtype) {
  const DtypeEntry* e = find_dtype(dtype);
  return e == nullptr ? 0 : e->size;
}

namespace {

// Checks the header length read from a file of `file_size` bytes.
void check_header_length(uint64_t n, uint64_t file_size, const std::string& file) {
  // Tested before 8 + n is formed: with n = 2^64 - 1 that sum would wrap to 7 and pass the next
  // check.
  if (n > kMaxHeaderSize) bad(file, str_cat("header length ", n, " exceeds the limit of ", kMaxHeaderSize));
  if (8 + n > file_size)
    bad(file, str_cat("header length ", n, " goes beyond the end of the file (", file_size, " bytes)"));
}

// Parses and validates the n header bytes at `begin` of a file of `file_size` bytes.
SafetensorsHeader parse_header(const char* begin, uint64_t n, uint64_t file_size, const std::string& file) {
  const char* end = begin + n;
  // The n == 0 test guards the access to begin[0]. Leading whitespace is refused too, since the
  // first byte itself must be the brace.
  if (n == 0 || begin[0] != '{') bad(file, "header does not start with '{'");
  // JSON text never holds a raw NUL; the parser would take one as the end of its input.
  if (std::memchr(begin, '\0', n) != nullptr) bad(file, "header is not valid JSON: it holds a NUL byte");

  nlohmann::json root;
  try {
    HeaderParseGuard guard(file);
    // The parser keeps its callback by value; std::ref makes it use this one guard, so the key
    // stack isn't copied along.
    root = nlohmann::json::parse(begin, end, std::ref(guard), /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    bad(file, std::string("header is not valid JSON: ") + e.what());
  }
  if (!root.is_object()) bad(file, "header is not a JSON object");

  SafetensorsHeader header;
  header.data_start = 8 + n;
  // Can't wrap, because check_header_length() has established that 8 + n <= file_size.
  const uint64_t data_size = file_size - header.data_start;
  try {
    for (const auto& [key, value] : root.items()) {
      if (key == kMetadataKey) {
        if (!value.is_object()) bad(file, "__metadata__ is not an object");
        for (const auto& [mk, mv] : value.items()) {
          if (!mv.is_string()) bad(file, "__metadata__ value of " + show_name(mk) + " is not a string");
          header.metadata.emplace(mk, mv.get<std::string>());
        }
        continue;
      }
      header.tensors.push_back(parse_entry(file, key, value, data_size));
    }
  } catch (const nlohmann::json::exception& e) {
    bad(file, std::string("unexpected header content: ") + e.what());
  }

  // Sorting by end as well puts an empty tensor before a filled one at the same offset. With [0,
  // 0] and [0, 16] the tiling check passes in this order; reversed, it would expect 16 and find 0.
  std::stable_sort(header.tensors.begin(), header.tensors.end(),
                   [](const SafetensorsInfo& a, const SafetensorsInfo& b) {
                     return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
                   });
  // The end of the tensors seen so far. Ranges [0, 24] and [24, 32] take it from 0 to 24 to 32,
  // which must then equal the data size.
  uint64_t expected = 0;
  for (const auto& t : header.tensors) {
    if (t.begin != expected) {
      bad(file, str_cat("tensor ", show_name(t.name), " begins at data offset ", t.begin, " but ",
                        expected == 0 ? "the data area begins at 0" : str_cat("the previous tensor ends at ", expected),
                        " (tensors must tile the data area without gaps or overlaps)"));
    }
    expected = t.end;
  }
  // Catches trailing bytes. A header without tensors passes only when the data area is empty.
  if (expected != data_size) {
    bad(file, str_cat("tensors cover ", expected, " bytes but the data area holds ", data_size, " bytes"));
  }
  return header;
}

}  // namespace

SafetensorsHeader validate_header(const uint8_t* data, size_t size, const std::string& file) {
  // read_le64() reads eight bytes unconditionally, so a shorter buffer must stop here.
  if (size < 8) bad(file, str_cat("file of ", size, " bytes is too small to hold the header length"));
  const uint64_t n = read_le64(data);
  check_header_length(n, size, file);
  return parse_header(reinterpret_cast<const char*>(data + 8), n, size, file);
}

// ---- reader ----------------------------------------------------------------------------

SafetensorsFile::SafetensorsFile(const std::string& path) : path_(path) {
  file_ = std::make_shared<const ReadFile>(path, str_cat("safetensors file '", path, "'"));
  size_ = size_t(file_->size());
  if (size_ < 8) bad(path, str_cat("file of ", size_, " bytes is too small to hold the header length"));
  // The length is read and checked on its own before the header text is allocated. The data area
  // isn't read until get() asks for a tensor.
  uint8_t len[8];
  file_->read_at(len, sizeof len, 0);
  const uint64_t n = read_le64(len);
  check_header_length(n, size_, path);
  std::string text(size_t(n), '\0');
  file_->read_at(text.data(), text.size(), 8);
  header_ = parse_header(text.data(), n, size_, path_);
  // Stores positions in header_.tensors, so that vector must not be reordered after this.
  for (size_t i = 0; i < header_.tensors.size(); ++i) index_[header_.tensors[i].name] = i;
}

SafetensorsFile SafetensorsFile::from_buffer(const uint8_t* data, size_t size, std::string name) {
  SafetensorsFile f;
  f.path_ = std::move(name);
  auto* copy = new uint8_t[size > 0 ? size : 1];
  if (size > 0) std::memcpy(copy, data, size);
  // The array needs delete[], which the default deleter of this pointer type wouldn't use.
  // Ownership is taken before validate_header() runs, so a rejected image is still freed.
  f.bytes_ = std::shared_ptr<const uint8_t>(copy, [](const uint8_t* p) { delete[] p; });
  f.size_ = size;
  f.header_ = validate_header(f.bytes_.get(), size, f.path_);
  for (size_t i = 0; i < f.header_.tensors.size(); ++i) f.index_[f.header_.tensors[i].name] = i;
  return f;
}

std::vector<std::string> SafetensorsFile::keys() const {
  std::vector<std::string> out;
  out.reserve(header_.tensors.size());
  for (const auto& t : header_.tensors) out.push_back(t.name);
  return out;
}

bool SafetensorsFile::contains(const std::string& name) const { return index_.count(name) != 0; }

// The reference points into this object's header and lives no longer than the object.
const SafetensorsInfo& SafetensorsFile::info(const std::string& name) const {
  const auto it = index_.find(name);
  if (it == index_.end()) {
    throw KeyError(str_cat("tensor ", show_name(name), " is not in safetensors file '", path_, "'"));
  }
  return header_.tensors[it->second];
}

at::Tensor SafetensorsFile::get(const std::string& name) const {
  const SafetensorsInfo& ti = info(name);
  const DtypeEntry* dt = find_dtype(ti.dtype);
  if (!dt->torch_has) {
    throw FormatError(str_cat("tensor ", show_name(name), " in safetensors file '", path_, "' has dtype ", ti.dtype,
                              ", which this LibTorch version cannot represent"));
  }
  if (!little_endian_host()) throw FormatError("safetensors reading needs a little-endian host");
  // Header offsets count from the data area; both sources below are addressed from the start of
  // the file.
  const uint64_t offset = header_.data_start + ti.begin;
  const size_t nbytes = size_t(ti.end - ti.begin);
  // Any non-zero byte of a BOOL tensor is true: read bytes, then compare.
  const bool is_bool = dt->type == at::kBool;
  // The memory starts uninitialised. The copy fills it completely because parse_entry() has
  // matched nbytes to shape and dtype.
  at::Tensor out = at::empty(ti.shape, at::TensorOptions().dtype(is_bool ? at::kByte : dt->type));
  if (nbytes > 0) {
    if (file_)
      file_->read_at(out.data_ptr(), nbytes, offset);  // straight into the tensor: one copy
    else
      std::memcpy(out.data_ptr(), bytes_.get() + offset, nbytes);
  }
  return is_bool ? out.ne(0) : out;
}

TensorDict load_file(const std::string& path) {
  SafetensorsFile file(path);
  TensorDict out;
  out.reserve(file.header().tensors.size());
  for (const auto& t : file.header().tensors) out.insert(t.name, file.get(t.name));
  return out;
}

// ---- writer ----------------------------------------------------------------------------

void save_file(const TensorDict& tensors, const std::string& path, const SafetensorsMetadata& metadata) {
  if (!little_endian_host()) throw ValueError("safetensors writing needs a little-endian host");
  // What the first pass promised in the header, kept so that the second pass can check the data
  // against it.
  struct Planned {
    const DtypeEntry* dtype;
    uint64_t nbytes;
  };
  std::vector<Planned> plan;
  plan.reserve(tensors.size());

  // The header text is assembled piece by piece (linear in the number of tensors):
  // metadata first, then the tensors in insertion order, which is also their data order.
  auto dump = [&](const nlohmann::json& j, const std::string& what) {
    // dump() throws on strings that aren't valid UTF-8; that becomes a ValueError saying which
    // text was at fault.
    try {
      return j.dump();
    } catch (const nlohmann::json::exception& e) {
      throw ValueError(str_cat("cannot save '", path, "': ", what, " is not valid UTF-8 (", e.what(), ")"));
    }
  };
  std::string text = "{";
  if (!metadata.empty()) {
    nlohmann::json md = nlohmann::json::object();
    for (const auto& [k, v] : metadata) md[k] = v;
    text += std::string("\"") + kMetadataKey + "\":" + dump(md, "the metadata");
  }
  uint64_t offset = 0;
  for (const auto& item : tensors) {
    const std::string& name = item.key();
    const at::Tensor& t = item.value();
    const std::string where = str_cat("cannot save tensor ", show_name(name), " to '", path, "'");
    if (name == kMetadataKey) throw ValueError(where + ": the name __metadata__ is reserved");
    if (!t.defined()) throw ValueError(where + ": the tensor is undefined");
    const DtypeEntry* dt = find_dtype(t.scalar_type());
    if (dt == nullptr) {
      throw ValueError(str_cat(where, ": dtype ", t.scalar_type(), " is not supported by safetensors"));
    }
    // numel() counts dense elements for sparse layouts too, which matches the to_dense() in the
    // second pass.
    const uint64_t nbytes = uint64_t(t.numel()) * dt->size;
    nlohmann::json e = nlohmann::json::object();
    e["dtype"] = dt->name;
    e["shape"] = t.sizes().vec();
    e["data_offsets"] = {offset, offset + nbytes};
    // A length of 1 means only the opening brace is there, so the first member gets no comma, with
    // or without metadata.
    if (text.size() > 1) text += ',';
    text += dump(name, "tensor name " + show_name(name)) + ":" + e.dump();
    offset += nbytes;
    plan.push_back({dt, nbytes});
  }
  text += '}';
  // The outer % 8 turns a pad of 8 into 0: 61 bytes get 3 spaces, 64 get none. The spaces count
  // towards the header length, so the data area also starts at a multiple of 8.
  text.append((8 - text.size() % 8) % 8, ' ');
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = uint8_t((uint64_t(text.size()) >> (8 * i)) & 0xFF);

  AtomicFile out(path);
  out.write(len, sizeof len);
  out.write(text.data(), text.size());
  size_t i = 0;
  // Must visit the tensors in the same order as the first pass, since the offsets already written
  // depend on it.
  for (const auto& item : tensors) {
    at::Tensor t = item.value().detach();
    // A sparse tensor has to become dense before contiguous() and data_ptr() can apply. The
    // converted copy lasts for one iteration.
    if (t.layout() != at::kStrided) t = t.to_dense();
    t = t.to(at::kCPU).contiguous();
    // The tensors still belong to the caller and could have been resized since the first pass; the
    // header on its way out would then be wrong.
    if (uint64_t(t.numel()) * plan[i].dtype->size != plan[i].nbytes) {
      throw ValueError(
          str_cat("cannot save tensor ", show_name(item.key()), " to '", path, "': its size changed while writing"));
    }
    if (plan[i].nbytes > 0) out.write(t.data_ptr(), plan[i].nbytes);
    ++i;
  }
  // Reached only after the header and all tensors have been written; an exception above skips it.
  out.commit();
}

}  // namespace vorlen::io
