// The safetensors format: an 8-byte little-endian header length N, N bytes of JSON header
// (tensor name -> {dtype, shape, data_offsets}, plus an optional "__metadata__" object of
// strings), then the data area holding the tensors back to back.
//
// The reader validates the whole header when a file is opened; any violation is a
// vorlen::FormatError naming the file and the problem. The writer writes atomically.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vorlen/io/tensor_dict.h"

namespace vorlen::io {

class ReadFile;
using SafetensorsMetadata = std::map<std::string, std::string>;

/// One tensor's header entry. Offsets are relative to the start of the data area.
struct SafetensorsInfo {
  std::string name;
  std::string dtype;  // "F32", "BF16", ...
  std::vector<int64_t> shape;
  uint64_t begin = 0;
  uint64_t end = 0;
};

/// A parsed and validated header.
struct SafetensorsHeader {
  std::vector<SafetensorsInfo> tensors;  // in offset order
  SafetensorsMetadata metadata;
  uint64_t data_start = 0;  // 8 + N
};

/// Parses and validates the header of a complete safetensors file held in `data[0, size)`.
/// `name` (usually the path) goes into error messages. Reads nothing outside the buffer.
SafetensorsHeader validate_header(const uint8_t* data, size_t size, const std::string& name);

/// Bytes per element of a safetensors dtype name; 0 for an unknown name.
size_t safetensors_dtype_size(const std::string& dtype);

/// A safetensors file, validated on open. Tensors are read with pread() into the memory of
/// the tensors returned (see ReadFile): no mapping, so a file truncated while it is held
/// gives a FormatError naming it rather than SIGBUS.
///
///   SafetensorsFile f("model.safetensors");
///   for (const auto& name : f.keys()) std::cout << name << " " << f.info(name).dtype;
///   at::Tensor w = f.get("lm_head.weight");  // reads only this tensor
class SafetensorsFile {
 public:
  explicit SafetensorsFile(const std::string& path);
  /// Validates a file image held in memory (copied); `name` is used in messages.
  static SafetensorsFile from_buffer(const uint8_t* data, size_t size, std::string name);

  const std::string& path() const { return path_; }
  /// Tensor names in offset order.
  std::vector<std::string> keys() const;
  bool contains(const std::string& name) const;
  /// Throws vorlen::KeyError naming the tensor and file when absent.
  const SafetensorsInfo& info(const std::string& name) const;
  /// A new CPU tensor owning a copy of the named tensor's bytes. Throws FormatError for
  /// dtypes LibTorch lacks (U16, U32, U64, F8_E4M3, F8_E5M2).
  at::Tensor get(const std::string& name) const;
  const SafetensorsMetadata& metadata() const { return header_.metadata; }
  const SafetensorsHeader& header() const { return header_; }

 private:
  SafetensorsFile() = default;
  std::string path_;
  std::shared_ptr<const ReadFile> file_;  // a file, or
  std::shared_ptr<const uint8_t> bytes_;  // a whole file image held in memory
  size_t size_ = 0;
  SafetensorsHeader header_;
  std::map<std::string, size_t> index_;
};

/// Reads every tensor of a safetensors file (offset order) as owned CPU tensors.
TensorDict load_file(const std::string& path);

/// Writes `tensors` (insertion order) to `path` atomically. Tensors may be on any device and
/// of any layout; they are written as contiguous CPU data one at a time. The header is
/// padded with spaces to a multiple of 8 bytes. Throws vorlen::ValueError naming the tensor
/// for an undefined tensor, an unsupported dtype or the reserved name "__metadata__".
void save_file(const TensorDict& tensors, const std::string& path,
               const SafetensorsMetadata& metadata = {{"format", "pt"}});

}  // namespace vorlen::io
