/*
 * Resolves paths that may not exist yet and tests whether one lies inside another, comparing both
 * only after resolution.
 */
#include "vorlen/io/paths.h"

#include <limits.h>
#include <stdlib.h>

#include <filesystem>

namespace vorlen::io {

namespace fs = std::filesystem;

std::string resolve_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), ec).lexically_normal();
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();  // "a/b/" -> "a/b"
  // Walk up to the longest prefix that exists, then put the rest back on its real path.
  fs::path rest;
  // If /d/link points to /m and /d/link/new does not exist, the first pass moves "new" to rest and
  // the second returns /m/new.
  for (fs::path head = p;; head = head.parent_path()) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) {
      fs::path out(buf);
      for (const auto& part : rest) out /= part;
      return out.lexically_normal().string();
    }
    if (head == head.parent_path()) break;
    rest = rest.empty() ? head.filename() : head.filename() / rest;
  }
  return p.string();
}

bool path_within(const std::string& path, const std::string& root) {
  std::string p = resolve_path(path), r = resolve_path(root);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (p == r) return true;
  if (r == "/") return true;
  // The separator test keeps /abs/model from counting as inside /abs/m.
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

}  // namespace vorlen::io
