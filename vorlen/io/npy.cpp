/*
 * Writes tensors as .npy files and reads them back, refusing a file whose header and length
 * disagree. save_npy picks a type string, brings the tensor to dense, contiguous CPU memory, and
 * writes the npy_preamble text followed by the raw elements. Reading goes the other way:
 * read_npy_header checks the fixed prefix, passes the dict text to HeaderParser and compares the
 * promised data size with the file, and load_npy reads the elements at the offset it gets back.
 * Both reading steps look codes up in kTypes, so a new type needs a row there and, to be saved, a
 * case in save_npy.
 */
#include "vorlen/io/npy.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/io/atomic_file.h"
#include "vorlen/io/read_file.h"

namespace vorlen::io {
namespace {

constexpr char kMagic[] = "\x93NUMPY";
// Counts the bytes without the literal's terminating NUL, which is not part of the file.
constexpr size_t kMagicLen = 6;
// Bounds the allocation for the header text: the four-byte length of versions 2 and 3 could
// otherwise ask for almost 4 GiB.
constexpr size_t kMaxHeader = size_t(1) << 20;

struct NpyType {
  const char* code;  // without the byte-order character
  // Enters the data length check in read_npy_header, so it must equal the element size of
  // file_type.
  size_t size;
  at::ScalarType file_type;  // how the bytes are read
  at::ScalarType result;     // what load_npy returns
};

// Unsigned types torch lacks are read into the same-size signed type, then widened.
constexpr NpyType kTypes[] = {
    {"f2", 2, at::kHalf, at::kHalf}, {"f4", 4, at::kFloat, at::kFloat}, {"f8", 8, at::kDouble, at::kDouble},
    {"i1", 1, at::kChar, at::kChar}, {"i2", 2, at::kShort, at::kShort}, {"i4", 4, at::kInt, at::kInt},
    {"i8", 8, at::kLong, at::kLong}, {"u1", 1, at::kByte, at::kByte},   {"b1", 1, at::kBool, at::kBool},
    {"u2", 2, at::kShort, at::kInt}, {"u4", 4, at::kInt, at::kLong},    {"u8", 8, at::kLong, at::kLong},
};

[[noreturn]] void bad(const std::string& path, const std::string& problem) {
  throw FormatError(str_cat("invalid .npy file '", path, "': ", problem));
}

// The header is a Python dict literal: {'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }
class HeaderParser {
 public:
  HeaderParser(const std::string& text, const std::string& path) : s_(text), path_(path) {}

  struct Header {
    std::string descr;
    bool fortran_order = false;
    std::vector<int64_t> shape;
  };

  // Accepts the three keys in any order, each exactly once. A key seen a second time fails its
  // have_ test and falls through to the error branch. A comma before the closing brace is fine,
  // because the loop looks for '}' again before it asks for another key.
  Header parse() {
    Header h;
    bool have_descr = false, have_order = false, have_shape = false;
    expect('{');
    while (true) {
      skip_space();
      if (peek() == '}') break;
      const std::string key = string_literal();
      expect(':');
      skip_space();
      if (key == "descr" && !have_descr) {
        h.descr = string_literal();
        have_descr = true;
      } else if (key == "fortran_order" && !have_order) {
        h.fortran_order = boolean();
        have_order = true;
      } else if (key == "shape" && !have_shape) {
        h.shape = int_tuple();
        have_shape = true;
      } else {
        bad(path_, "header has an unexpected or repeated key '" + key + "'");
      }
      skip_space();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != '}') bad(path_, "header dict is malformed");
    }
    ++i_;
    skip_space();
    if (i_ != s_.size()) bad(path_, "header has content after its dict");
    if (!have_descr || !have_order || !have_shape) {
      bad(path_, "header lacks one of 'descr', 'fortran_order', 'shape'");
    }
    return h;
  }

 private:
  // Gives NUL at the end of the text, so callers need no bounds check of their own. This is
  // unambiguous because read_npy_header refuses text that holds a NUL.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skip_space() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  void expect(char c) {
    skip_space();
    if (peek() != c) bad(path_, std::string("header dict is malformed (expected '") + c + "')");
    ++i_;
  }
  // Ends at the next quote of the same kind as the opening one; a backslash has no special
  // meaning.
  std::string string_literal() {
    skip_space();
    const char q = peek();
    if (q != '\'' && q != '"') bad(path_, "header dict is malformed (expected a string)");
    const size_t end = s_.find(q, i_ + 1);
    if (end == std::string::npos) bad(path_, "header has an unterminated string");
    std::string out = s_.substr(i_ + 1, end - i_ - 1);
    i_ = end + 1;
    return out;
  }
  bool boolean() {
    if (s_.compare(i_, 4, "True") == 0) {
      i_ += 4;
      return true;
    }
    if (s_.compare(i_, 5, "False") == 0) {
      i_ += 5;
      return false;
    }
    bad(path_, "fortran_order is not True or False");
  }
  std::vector<int64_t> int_tuple() {
    expect('(');
    std::vector<int64_t> out;
    while (true) {
      skip_space();
      // Reached at once for "()", which leaves the shape empty (a scalar), and after the trailing
      // comma of "(3,)".
      if (peek() == ')') break;
      if (!std::isdigit(static_cast<unsigned char>(peek())))
        bad(path_, "shape holds a value that is not a non-negative integer");
      uint64_t v = 0;
      while (std::isdigit(static_cast<unsigned char>(peek()))) {
        // Tests each step before its result is used, so a long run of digits cannot wrap into a
        // small, plausible size. The last test keeps the value within int64, which makes the cast
        // below exact.
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, uint64_t(s_[i_] - '0'), &v) ||
            v > uint64_t(std::numeric_limits<int64_t>::max())) {
          bad(path_, "shape dimension too large");
        }
        ++i_;
      }
      if (peek() == 'L') ++i_;  // Python 2 long literal
      out.push_back(int64_t(v));
      skip_space();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != ')') bad(path_, "shape is malformed");
    }
    ++i_;
    return out;
  }

  const std::string& s_;
  const std::string& path_;
  size_t i_ = 0;
};

}  // namespace

// The result depends on the length of the shape's digits only until padding is applied, so a large
// enough min_bytes lets a later shape with more digits fill the same space.
std::string npy_preamble(const std::string& descr, const std::vector<int64_t>& shape, size_t min_bytes) {
  // Python tuple syntax: (), (3,), (2, 3).
  std::string dims = "(";
  for (size_t d = 0; d < shape.size(); ++d) dims += (d > 0 ? ", " : "") + std::to_string(shape[d]);
  dims += shape.size() == 1 ? ",)" : ")";
  std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + dims + ", }";
  // Magic, version and length take 10 bytes (12 for version 2.0); the whole preamble is
  // padded with spaces to a multiple of 64 (and to min_bytes) and ends with a newline.
  const bool v2 = header.size() + 11 > 65535;
  const size_t pre = v2 ? 12 : 10;
  // The 1 stands for the newline added below. For "<f4" and shape (2, 3) the dict has 59
  // characters: 10 + 59 + 1 = 70, so 58 spaces bring the whole preamble to 128 bytes. The outer %
  // 64 adds nothing when the sum is already a multiple.
  header.append((64 - (pre + header.size() + 1) % 64) % 64, ' ');
  if (pre + header.size() + 1 < min_bytes) header.append(min_bytes - pre - header.size() - 1, ' ');
  header += '\n';
  std::string preamble(kMagic, kMagicLen);
  preamble += char(v2 ? 2 : 1);
  preamble += char(0);
  // Taken after padding and newline, since the stored length covers both; in the example above it
  // is 118.
  const uint64_t len = header.size();
  // Lowest byte first, as read_npy_header puts it together again.
  for (size_t i = 0; i < (v2 ? 4u : 2u); ++i) preamble += char((len >> (8 * i)) & 0xFF);
  return preamble + header;
}

void save_npy(const std::string& path, const at::Tensor& tensor) {
  if (!tensor.defined()) throw ValueError(str_cat("cannot save an undefined tensor to '", path, "'"));
  const char* descr = nullptr;
  switch (tensor.scalar_type()) {
    case at::kHalf:
      descr = "<f2";
      break;
    case at::kFloat:
      descr = "<f4";
      break;
    case at::kDouble:
      descr = "<f8";
      break;
    case at::kChar:
      descr = "|i1";
      break;
    case at::kShort:
      descr = "<i2";
      break;
    case at::kInt:
      descr = "<i4";
      break;
    case at::kLong:
      descr = "<i8";
      break;
    case at::kByte:
      descr = "|u1";
      break;
    case at::kBool:
      descr = "|b1";
      break;
    default:
      throw ValueError(str_cat("cannot save a ", tensor.scalar_type(), " tensor to '", path,
                               "': .npy supports float16/32/64, int8/16/32/64, uint8 and bool"));
  }
  at::Tensor t = tensor.detach();
  if (t.layout() != at::kStrided) t = t.to_dense();
  // The elements are written below as one block straight from memory, so a strided view such as a
  // transpose must first be copied into C order, matching the 'fortran_order': False of the
  // preamble.
  t = t.to(at::kCPU).contiguous();

  std::vector<int64_t> shape(t.sizes().begin(), t.sizes().end());
  const std::string preamble = npy_preamble(descr, shape);
  AtomicFile out(path);
  out.write(preamble.data(), preamble.size());
  // A tensor with a zero dimension has no data, and its file consists of the preamble alone.
  if (t.nbytes() > 0) out.write(t.data_ptr(), t.nbytes());
  out.commit();
}

NpyHeader read_npy_header(const ReadFile& file) {
  const std::string& path = file.path();
  const uint64_t file_size = file.size();
  if (file_size < 10) bad(path, "file too small for a .npy header");
  uint8_t pre[12] = {};
  // Version 1 needs only 10 bytes here, so a file of 10 or 11 bytes must not fail on this read;
  // the bytes it lacks stay zero. Versions 2 and 3 check for 12 bytes below.
  file.read_at(pre, size_t(std::min<uint64_t>(12, file_size)), 0);
  if (std::memcmp(pre, kMagic, kMagicLen) != 0) bad(path, "missing the \\x93NUMPY magic");
  const int major = pre[6];
  if (major < 1 || major > 3) bad(path, str_cat("unsupported format version ", major, ".", int(pre[7])));
  uint64_t header_len = 0, data_start = 0;
  if (major == 1) {
    header_len = uint64_t(pre[8]) | (uint64_t(pre[9]) << 8);
    data_start = 10 + header_len;
  } else {
    if (file_size < 12) bad(path, "file too small for a .npy header");
    header_len = uint64_t(pre[8]) | (uint64_t(pre[9]) << 8) | (uint64_t(pre[10]) << 16) | (uint64_t(pre[11]) << 24);
    data_start = 12 + header_len;
  }
  if (header_len > kMaxHeader) bad(path, str_cat("header of ", header_len, " bytes is too large"));
  // Must come before the data size check, where file_size - data_start would wrap around if the
  // header ran past the end.
  if (data_start > file_size) bad(path, "header goes beyond the end of the file");
  std::string text(size_t(header_len), '\0');
  file.read_at(text.data(), text.size(), data_start - header_len);
  if (text.find('\0') != std::string::npos) bad(path, "header holds a NUL byte");
  const auto h = HeaderParser(text, path).parse();

  NpyHeader out;
  out.descr = h.descr;
  out.fortran_order = h.fortran_order;
  out.shape = h.shape;
  if (h.descr.size() < 2) bad(path, "unsupported dtype '" + h.descr + "'");
  out.byte_order = h.descr[0];
  out.code = h.descr.substr(1);
  const NpyType* type = nullptr;
  for (const auto& t : kTypes) {
    if (out.code == t.code) type = &t;
  }
  if (type == nullptr ||
      (out.byte_order != '<' && out.byte_order != '|' && out.byte_order != '=' && out.byte_order != '>')) {
    bad(path, "unsupported dtype '" + h.descr + "'");
  }
  out.item_size = type->size;

  // The strides of the array (products of trailing sizes, a zero size counting as one) must
  // fit int64 too: a shape like (0, 2^40, 2^40) holds nothing but has no tensor layout.
  uint64_t numel = 1, nbytes = 0, span = 1;
  bool overflow = false;
  // numel drops to 0 at a zero dimension, which is right for the data size but would hide the size
  // of the dimensions after it. span counts that dimension as 1: for (0, 2^40, 2^40) numel stays 0
  // while span overflows, and the file is refused.
  for (int64_t d : h.shape) {
    overflow |= __builtin_mul_overflow(numel, uint64_t(d), &numel);
    overflow |= __builtin_mul_overflow(span, uint64_t(std::max<int64_t>(d, 1)), &span);
  }
  overflow |= __builtin_mul_overflow(numel, uint64_t(type->size), &nbytes);
  if (overflow || span > uint64_t(std::numeric_limits<int64_t>::max())) bad(path, "shape product overflows");
  // Requires equality, so trailing bytes are refused as well as missing ones. Shape (2, 3) of
  // "<f4" needs exactly 24 bytes; an empty shape leaves numel at 1 and needs one element.
  if (file_size - data_start != nbytes) {
    bad(path, str_cat("data holds ", file_size - data_start, " bytes, but dtype '", h.descr, "' and shape ",
                      c10::IntArrayRef(h.shape), " need ", nbytes));
  }
  out.numel = numel;
  out.data_offset = data_start;
  out.data_bytes = nbytes;
  return out;
}

at::Tensor load_npy(const std::string& path) {
  const ReadFile file(path, str_cat(".npy file '", path, "'"));
  const NpyHeader h = read_npy_header(file);
  if (h.fortran_order) bad(path, "Fortran-order arrays are not supported (save it in C order)");
  // Byte order means nothing for one-byte elements, so ">i1" still loads.
  if (h.byte_order == '>' && h.item_size > 1) bad(path, "big-endian dtype '" + h.descr + "' is not supported");
  // The search finds a row because read_npy_header has already refused codes that are not in
  // kTypes.
  const NpyType* type = nullptr;
  for (const auto& t : kTypes) {
    if (h.code == t.code) type = &t;
  }
  const std::string& code = h.code;
  const bool is_bool = type->file_type == at::kBool;
  try {
    // Booleans are read as plain bytes and compared with 0 below, so a stored byte such as 2
    // becomes true and does not end up as an odd value inside a bool tensor.
    at::Tensor raw = at::empty(h.shape, at::TensorOptions().dtype(is_bool ? at::kByte : type->file_type));
    if (h.data_bytes > 0) file.read_at(raw.data_ptr(), size_t(h.data_bytes), h.data_offset);
    if (is_bool) return raw.ne(0);
    // Widening extends the sign, and the mask removes it again: the bytes FF FF are read as int16
    // -1, become int32 -1, and end as 65535. The "u4" case works the same way with 32 bits.
    if (code == "u2") return raw.to(at::kInt).bitwise_and(0xFFFF);
    if (code == "u4") return raw.to(at::kLong).bitwise_and(int64_t(0xFFFFFFFF));
    // A value of 2^63 or more has its top bit set and so shows up as negative in int64.
    if (code == "u8" && h.numel > 0 && raw.lt(0).any().item<bool>()) {
      bad(path, "'<u8' values above the int64 range cannot be represented");
    }
    return raw;
  } catch (const c10::Error& e) {  // e.g. an allocation that fails: still an error naming the file
    bad(path, e.what_without_backtrace());
  }
}

}  // namespace vorlen::io
