/*
 * Records the name, size and XXH64 checksum of files in a directory and checks them later.
 * describe_file() produces an entry, write_manifest() stores the entries it is given without
 * looking at the files, and read_manifest() loads them back with their shape checked.
 * verify_manifest() calls describe_file() again and compares, so both sides of the comparison come
 * from the same hashing code.
 */
#include "vorlen/io/manifest.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/common/json_text.h"
#include "vorlen/io/atomic_file.h"
#include "vorlen/io/json_file.h"
#include "vorlen/io/read_file.h"

namespace vorlen::io {
namespace {

// The file list uses three levels (top object, array, entry), so the limit of 16 mainly bounds
// what "meta" may nest.
const JsonLimits kManifestJson{"manifest", uint64_t(64) << 20, 16};

}  // namespace

ManifestEntry describe_file(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  ReadFile file(path, path);
  constexpr size_t kChunk = size_t(4) << 20;
  // At least one byte and at most 4 MiB: a 10 MiB file is read as 4, 4 and 2 MiB. An empty file
  // skips the loop and gets the digest of no input.
  std::vector<unsigned char> buf(std::min<uint64_t>(kChunk, std::max<uint64_t>(file.size(), 1)));
  Xxh64 h;
  for (uint64_t at = 0; at < file.size();) {
    const size_t n = size_t(std::min<uint64_t>(buf.size(), file.size() - at));
    file.read_at(buf.data(), n, at);
    h.update(buf.data(), n);
    at += n;
  }
  return {name, file.size(), hex64(h.digest())};
}

void write_manifest(const std::string& dir, const Manifest& manifest, unsigned mode) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : manifest.files) files.push_back({{"name", f.name}, {"size", f.size}, {"xxh64", f.xxh64}});
  nlohmann::ordered_json out;
  out["format"] = "vorlen-manifest";
  out["version"] = 1;
  out["meta"] = manifest.meta;
  out["files"] = std::move(files);
  const std::string text = json_dump(out, 1) + "\n";
  AtomicFile file(dir + "/" + kManifestName);
  file.write(text.data(), text.size());
  // Applied to the temporary, so the manifest already has these permissions when it appears under
  // its final name. Mode 0 keeps those AtomicFile chose.
  if (mode != 0) ::chmod(file.temp_path().c_str(), mode);
  file.commit();
}

std::optional<Manifest> read_manifest(const std::string& dir) {
  const std::string path = dir + "/" + kManifestName;
  struct stat st {};
  // lstat() does not follow links, so a dangling symlink counts as present and goes on to the read
  // instead of passing for a directory without a manifest.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const nlohmann::json j = read_json_file(path, kManifestJson);
  auto bad = [&](const std::string& what) -> FormatError { return FormatError(str_cat(path, ": ", what)); };
  if (!j.is_object() || j.value("format", "") != "vorlen-manifest") throw bad("not a vorlen manifest");
  if (!j.contains("files") || !j["files"].is_array()) throw bad("missing the \"files\" list");
  Manifest m;
  if (j.contains("meta") && j["meta"].is_object()) m.meta = j["meta"];
  for (const auto& f : j["files"]) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("size") ||
        !f["size"].is_number_unsigned() || !f.contains("xxh64") || !f["xxh64"].is_string())
      throw bad(str_cat("malformed file entry ", f.dump()));
    ManifestEntry e{f["name"].get<std::string>(), f["size"].get<uint64_t>(), f["xxh64"].get<std::string>()};
    // Names are later joined to dir, so a separator or ".." would let an entry point outside the
    // directory.
    if (e.name.empty() || e.name.find('/') != std::string::npos || e.name == "." || e.name == "..")
      throw bad(str_cat("file entry '", e.name, "' is not a plain file name"));
    m.files.push_back(std::move(e));
  }
  return m;
}

// Throws at the first mismatch, with the cheap checks first: a file is read and hashed only once
// its type and size agree. Files in the directory that the manifest does not list are not noticed,
// and an empty list passes.
void verify_manifest(const std::string& dir, const Manifest& manifest) {
  for (const auto& f : manifest.files) {
    const std::string path = dir + "/" + f.name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      throw FormatError(str_cat(dir, ": ", f.name, " is listed in the manifest but missing"));
    // Since lstat() is used, a symlink is rejected here even when its target is a regular file.
    if (!S_ISREG(st.st_mode)) throw FormatError(str_cat(dir, ": ", f.name, " is not a regular file"));
    if (uint64_t(st.st_size) != f.size)
      throw FormatError(str_cat(dir, ": ", f.name, " has ", st.st_size, " bytes, the manifest says ", f.size,
                                " (truncated or replaced): it does not match the manifest"));
    const ManifestEntry now = describe_file(dir, f.name);
    if (now.xxh64 != f.xxh64)
      throw FormatError(str_cat(dir, ": ", f.name, " has checksum ", now.xxh64, ", the manifest says ", f.xxh64,
                                ": it does not match the manifest"));
  }
}

}  // namespace vorlen::io
