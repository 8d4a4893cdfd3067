// NumPy .npy files (format versions 1.0-3.0 read, 1.0 written): little-endian, C order.
#pragma once

#include <ATen/core/Tensor.h>

#include <string>

namespace vorlen::io {

/// Writes `tensor` (any device/layout; made contiguous on the CPU) as a .npy file,
/// atomically. Supported dtypes: float16/32/64, int8/16/32/64, uint8, bool. Throws
/// vorlen::ValueError naming the file for other dtypes (e.g. bfloat16, which NumPy lacks).
///
///   save_npy("tokens.npy", ids);   // ids: int64 [N]
void save_npy(const std::string& path, const at::Tensor& tensor);

/// Reads a .npy file into a new CPU tensor. Element types '<f2' '<f4' '<f8' '|i1' '<i2' '<i4'
/// '<i8' '|u1' '|b1' map to the same torch dtype; unsigned types torch lacks are widened
/// losslessly ('<u2' -> int32, '<u4' -> int64, '<u8' -> int64 when every value fits).
/// Fortran order, big-endian data, object arrays, and a header or data size that does
/// not match the file give a vorlen::FormatError naming the file.
at::Tensor load_npy(const std::string& path);

}  // namespace vorlen::io
