// Where a path really points, for telling inputs from outputs: `resolve_path` follows every
// symbolic link of the part that exists (realpath) and appends the rest lexically, so a file
// that is about to be created resolves to where it will be.
//
//   resolve_path("m/../m/./model.safetensors");  // "/abs/m/model.safetensors"
//   path_within("/abs/m/x.npy", "/abs/m");       // true: the same path or inside it
#pragma once

#include <string>

namespace vorlen::io {

/// The absolute path `path` names: the longest existing prefix through realpath(3), the
/// remaining components appended with "." and ".." resolved lexically.
std::string resolve_path(const std::string& path);

/// True when `path` resolves to `root` or to something inside it (both resolved).
bool path_within(const std::string& path, const std::string& root);

}  // namespace vorlen::io
