// Permissions of files vorlen derives from a model (training checkpoints, caches, merged
// checkpoints): never wider than the model they come from. A private model (0700 directory,
// 0600 files) gives private derived files; a shared one (0755) gives files others can read,
// as far as the process umask allows.
//
//   const DerivedModes m = derived_modes("/models/llama");  // 0700 -> {dir 0700, file 0600}
//   make_private_dir(tmp, m.dir);                         // created with m.dir, no window
//   ... write files ...; apply_file_mode(path, m.file);
#pragma once

#include <sys/types.h>

#include <string>

namespace vorlen::io {

struct DerivedModes {
  mode_t dir = 0755;
  mode_t file = 0644;
};

/// The source directory's permission bits less the process umask; files get the same without
/// execute bits. A source that cannot be examined gives {0700, 0600}: the safe side.
DerivedModes derived_modes(const std::string& source_dir);

/// chmod; throws std::system_error naming the path.
void set_mode(const std::string& path, mode_t mode);

/// Creates `path` (its parent must exist) with exactly `mode` (the umask does not widen or
/// narrow it further); an existing directory is left as it is. Throws std::system_error
/// naming the path.
void make_dir_with_mode(const std::string& path, mode_t mode);

}  // namespace vorlen::io
