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

// XXH64: four lanes over 32-byte stripes, then the tail in 8-, 4- and 1-byte steps, then
// the avalanche.
constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull, kP2 = 0xC2B2AE3D27D4EB4Full, kP3 = 0x165667B19E3779F9ull,
                   kP4 = 0x85EBCA77C2B2AE63ull, kP5 = 0x27D4EB2F165667C5ull;

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline uint64_t read64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian host (checked where tokens are decoded)
}
inline uint32_t read32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t round(uint64_t acc, uint64_t input) { return rotl(acc + input * kP2, 31) * kP1; }
inline uint64_t merge_round(uint64_t acc, uint64_t v) { return (acc ^ round(0, v)) * kP1 + kP4; }

uint64_t finish(uint64_t h, const unsigned char* p, size_t n) {
  for (; n >= 8; p += 8, n -= 8) h = rotl(h ^ round(0, read64(p)), 27) * kP1 + kP4;
  if (n >= 4) {
    h = rotl(h ^ (uint64_t(read32(p)) * kP1), 23) * kP2 + kP3;
    p += 4;
    n -= 4;
  }
  for (; n > 0; ++p, --n) h = rotl(h ^ (uint64_t(*p) * kP5), 11) * kP1;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

const JsonLimits kManifestJson{"manifest", uint64_t(64) << 20, 16};

}  // namespace

Xxh64::Xxh64(uint64_t seed) : v_{seed + kP1 + kP2, seed + kP2, seed, seed - kP1}, seed_(seed) {}

void Xxh64::update(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  total_ += size;
  if (buffered_ > 0) {
    const size_t take = std::min(size, 32 - buffered_);
    std::memcpy(buf_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    size -= take;
    if (buffered_ < 32) return;
    for (int i = 0; i < 4; ++i) v_[i] = round(v_[i], read64(buf_ + 8 * i));
    buffered_ = 0;
  }
  uint64_t v0 = v_[0], v1 = v_[1], v2 = v_[2], v3 = v_[3];
  for (; size >= 32; p += 32, size -= 32) {
    v0 = round(v0, read64(p));
    v1 = round(v1, read64(p + 8));
    v2 = round(v2, read64(p + 16));
    v3 = round(v3, read64(p + 24));
  }
  v_[0] = v0, v_[1] = v1, v_[2] = v2, v_[3] = v3;
  std::memcpy(buf_, p, size);
  buffered_ = size;
}

uint64_t Xxh64::digest() const {
  uint64_t h;
  if (total_ >= 32) {
    h = rotl(v_[0], 1) + rotl(v_[1], 7) + rotl(v_[2], 12) + rotl(v_[3], 18);
    for (int i = 0; i < 4; ++i) h = merge_round(h, v_[i]);
  } else {
    h = seed_ + kP5;
  }
  return finish(h + total_, buf_, buffered_);
}

uint64_t xxh64(const void* data, size_t size, uint64_t seed) {
  Xxh64 h(seed);
  h.update(data, size);
  return h.digest();
}

std::string hex64(uint64_t value) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
  return buf;
}

ManifestEntry describe_file(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  ReadFile file(path, path);
  constexpr size_t kChunk = size_t(4) << 20;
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
  if (mode != 0) ::chmod(file.temp_path().c_str(), mode);
  file.commit();
}

std::optional<Manifest> read_manifest(const std::string& dir) {
  const std::string path = dir + "/" + kManifestName;
  struct stat st {};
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
    if (e.name.empty() || e.name.find('/') != std::string::npos || e.name == "." || e.name == "..")
      throw bad(str_cat("file entry '", e.name, "' is not a plain file name"));
    m.files.push_back(std::move(e));
  }
  return m;
}

void verify_manifest(const std::string& dir, const Manifest& manifest) {
  for (const auto& f : manifest.files) {
    const std::string path = dir + "/" + f.name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      throw FormatError(str_cat(dir, ": ", f.name, " is listed in the manifest but missing"));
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
