#include "vorlen/io/permissions.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace vorlen::io {
namespace {

// The process umask, read without changing it for longer than the two calls (once: a
// process does not change its umask while it runs).
mode_t process_umask() {
  static const mode_t mask = [] {
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
  return mask;
}

}  // namespace

DerivedModes derived_modes(const std::string& source_dir) {
  struct stat st {};
  if (::stat(source_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {0700, 0600};
  const mode_t dir = (st.st_mode & 0777 & ~process_umask()) | S_IRWXU;  // the owner keeps full access
  const mode_t file = dir & 0666;
  return {dir, file};
}

void set_mode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot set the permissions of '" + path + "'");
}

void make_dir_with_mode(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw std::system_error(err, std::generic_category(), "cannot create directory '" + path + "'");
  }
  set_mode(path, mode);
}

}  // namespace vorlen::io
