// Directory manifests: a file "manifest.json" that lists every file of a directory written as
// one set (a training checkpoint, a conversion cache) with its size and XXH64 checksum, and is
// written last. A reader checks the directory against it before trusting any file, so a set
// mixed from two writes, a truncated file or a file changed later is refused with the name of
// the file, instead of being loaded.
//
//   Manifest m;
//   m.meta = {{"run_id", id}, {"step", 100}};
//   for (const auto& name : written) m.files.push_back(describe_file(dir, name));
//   write_manifest(dir, m);                    // atomically, after every listed file is complete
//   ...
//   if (auto m = read_manifest(dir)) verify_manifest(dir, *m);  // FormatError naming a bad file
//
// XXH64 (vorlen/common/xxh64.h) is the checksum: it hashes at memory speed, so checking a
// directory costs about one read of its files, which the page cache often holds.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorlen/common/xxh64.h"

namespace vorlen::io {

/// The name a directory's manifest has.
inline constexpr const char* kManifestName = "manifest.json";

struct ManifestEntry {
  std::string name;  // relative to the directory, no '/'
  uint64_t size = 0;
  std::string xxh64;  // hex64
};

/// Size and checksum of dir/name, read from disk. Throws FormatError naming the file.
ManifestEntry describe_file(const std::string& dir, const std::string& name);

struct Manifest {
  /// Facts about the set the writer records beside the files (run id, step, layout).
  nlohmann::json meta = nlohmann::json::object();
  std::vector<ManifestEntry> files;
};

/// Writes dir/manifest.json atomically (see AtomicFile); `mode` 0 keeps the default mode.
void write_manifest(const std::string& dir, const Manifest& manifest, unsigned mode = 0);

/// The manifest of `dir`, or nothing when it has none. Throws FormatError naming the file
/// when it is malformed (read with a size and depth bound).
std::optional<Manifest> read_manifest(const std::string& dir);

/// Checks every listed file: present, a regular file, of its size and checksum. Throws
/// FormatError "DIR: FILE ... does not match the manifest" naming the first bad file. Files
/// the manifest does not list are not looked at.
void verify_manifest(const std::string& dir, const Manifest& manifest);

}  // namespace vorlen::io
