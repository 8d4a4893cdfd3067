// NumPy .npy files (format versions 1.0-3.0 read, 1.0 written): little-endian, C order.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorlen::io {

class ReadFile;

/// Writes `tensor` (any device/layout; made contiguous on the CPU) as a .npy file,
/// atomically. Supported dtypes: float16/32/64, int8/16/32/64, uint8, bool. Throws
/// vorlen::ValueError naming the file for other dtypes (e.g. bfloat16, which NumPy lacks).
///
///   save_npy("tokens.npy", ids);   // ids: int64 [N]
void save_npy(const std::string& path, const at::Tensor& tensor);

/// The bytes a .npy file starts with (magic, version, header) for an array of `descr` ("<u2")
/// and `shape`, padded to a multiple of 64 bytes and to at least `min_bytes`. A writer that
/// streams its data writes it with a provisional shape and rewrites it in place at the end
/// (same `min_bytes`, so the same length).
std::string npy_preamble(const std::string& descr, const std::vector<int64_t>& shape, size_t min_bytes = 0);

/// Reads a .npy file into a new CPU tensor. Element types '<f2' '<f4' '<f8' '|i1' '<i2' '<i4'
/// '<i8' '|u1' '|b1' map to the same torch dtype; unsigned types torch lacks are widened
/// losslessly ('<u2' -> int32, '<u4' -> int64, '<u8' -> int64 when every value fits).
/// Fortran order, big-endian data, object arrays, and a header or data size that does
/// not match the file give a vorlen::FormatError naming the file.
at::Tensor load_npy(const std::string& path);

/// The header of a .npy file, checked: a dtype of the table above in any byte order ('<',
/// '>', '|', '='), and a data area that fills the rest of the file exactly.
struct NpyHeader {
  std::string descr;  // as written, e.g. "<u2"
  char byte_order;    // descr[0]
  std::string code;   // descr without the byte order, e.g. "u2"
  size_t item_size;
  bool fortran_order;
  std::vector<int64_t> shape;
  uint64_t numel;
  uint64_t data_offset;  // where the data starts in the file
  uint64_t data_bytes;   // numel * item_size = file size - data_offset
};

/// Reads and checks the header of an open .npy file; any violation is a vorlen::FormatError
/// naming the file. For readers that take the data in place (e.g. token files).
NpyHeader read_npy_header(const ReadFile& file);

}  // namespace vorlen::io
