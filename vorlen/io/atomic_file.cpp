/*
 * Writes a file beside its destination and swaps it in by rename. The constructor opens the
 * temporary, write() and write_at() both go through the loop in write_fully(), and commit()
 * flushes, closes and renames in that order. done_ is set by a successful commit() or by abort();
 * the destructor calls abort(), which does nothing once done_ is set. The free functions wrap that
 * sequence, create directory paths and recognise temporary names.
 */
#include "vorlen/io/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

namespace vorlen::io {
namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

std::string directory_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A suffix unique across processes (pid) and within one (counter + random draw).
std::string temp_suffix() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd();
  }();
  // The steps before the mask map distinct counter values to distinct 64-bit values. The mask
  // keeps 48 bits, printed as the 12 lowercase hex digits that is_temporary_name() checks for, so
  // the two must change together.
  uint64_t x = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  char buf[64];
  std::snprintf(buf, sizeof buf, ".tmp.%ld.%012llx", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(x & 0xFFFFFFFFFFFFull));
  return buf;
}

// Makes the rename durable; failure here does not undo the (already visible) rename.
void sync_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
  if (path_.empty() || path_.back() == '/') {
    throw std::system_error(EISDIR, std::generic_category(), "cannot write file '" + path_ + "'");
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_path_ = path_ + temp_suffix();
    // O_EXCL makes the open fail on an existing name, so two writers never share a temporary. Such
    // a clash draws a new suffix, up to 16 attempts; another error ends the loop at once.
    fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      // A replaced file keeps its permission bits.
      struct stat st {};
      if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd_, st.st_mode & 07777);
      return;
    }
    if (errno != EEXIST) break;
  }
  const int err = errno;
  throw_errno(err, "cannot create temporary file for '" + path_ + "'");
}

AtomicFile::~AtomicFile() { abort(); }

void AtomicFile::write_fully(const char* p, size_t size, off_t offset) {
  while (size > 0) {
    // Large single writes are split: Linux writes at most ~2 GiB per call anyway.
    const size_t chunk = size < (size_t(1) << 30) ? size : (size_t(1) << 30);
    // pwrite() leaves the file position alone, so a patch made by write_at() does not move the
    // place where the next write() appends.
    const ssize_t n = offset < 0 ? ::write(fd_, p, chunk) : ::pwrite(fd_, p, chunk, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot write '" + temp_path_ + "'");
    }
    // Without this check a call that writes nothing would be repeated for ever, as size would not
    // shrink.
    if (n == 0) throw_errno(EIO, "cannot write '" + temp_path_ + "'");
    p += n;
    size -= size_t(n);
    if (offset >= 0) offset += n;
  }
}

void AtomicFile::write(const void* data, size_t size) {
  if (done_) throw std::logic_error("AtomicFile::write after commit/abort of " + path_);
  write_fully(static_cast<const char*>(data), size, -1);
  written_ += size;
}

void AtomicFile::write_at(const void* data, size_t size, size_t offset) {
  if (done_) throw std::logic_error("AtomicFile::write_at after commit/abort of " + path_);
  // Compared by subtraction because offset + size could wrap. With 100 bytes written, offset 90
  // accepts 10 bytes and rejects 20.
  if (offset > written_ || size > written_ - offset)
    throw std::logic_error("AtomicFile::write_at past the end written of " + path_);
  write_fully(static_cast<const char*>(data), size, static_cast<off_t>(offset));
}

void AtomicFile::commit() {
  if (done_) throw std::logic_error("AtomicFile::commit after commit/abort of " + path_);
  // The data must be on disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd_) != 0) throw_errno(errno, "cannot flush '" + temp_path_ + "'");
  const int fd = fd_;
  // Cleared before close() so that abort() does not close the descriptor again if a step below
  // throws; done_ is still false then, so the temporary is unlinked.
  fd_ = -1;
  if (::close(fd) != 0) throw_errno(errno, "cannot close '" + temp_path_ + "'");
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    throw_errno(errno, "cannot rename '" + temp_path_ + "' to '" + path_ + "'");
  }
  done_ = true;
  sync_directory(directory_of(path_));
}

void AtomicFile::abort() noexcept {
  if (done_) return;
  done_ = true;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  ::unlink(temp_path_.c_str());
}

void write_file_atomic(const std::string& path, const std::function<void(AtomicFile&)>& body) {
  AtomicFile file(path);
  body(file);
  file.commit();
}

void write_file_atomic(const std::string& path, const std::string& content) {
  AtomicFile file(path);
  file.write(content.data(), content.size());
  file.commit();
}

void make_dirs(const std::string& path) {
  if (path.empty()) throw std::system_error(ENOENT, std::generic_category(), "cannot create directory ''");
  // Walk the components left to right; EEXIST (also from a concurrent creator) is fine as
  // long as the entry is a directory.
  size_t pos = 0;
  while (pos != std::string::npos) {
    // For "a/b/c" the prefixes are "a", "a/b" and "a/b/c"; the last comes with pos at npos, which
    // also ends the loop. Searching from pos + 1 skips a leading slash.
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    const int err = errno;
    struct stat st {};
    // What exists decides, not the error code: a parent that is already a directory passes even if
    // mkdir() failed for another reason, such as a read-only file system.
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      throw std::system_error(ENOTDIR, std::generic_category(),
                              "cannot create directory '" + path + "': '" + prefix + "' exists and is not a directory");
    }
    throw_errno(err, "cannot create directory '" + path + "'");
  }
}

bool is_temporary_name(const std::string& name) {
  // "<name>.tmp.<pid>.<12 hex>"
  const size_t at = name.rfind(".tmp.");
  if (at == std::string::npos || at == 0) return false;
  // For "m.tmp.42.0123456789ab", rest is "42.0123456789ab" and dot is 2, which leaves 15 - 2 - 1 =
  // 12 digits.
  const std::string rest = name.substr(at + 5);
  const size_t dot = rest.find('.');
  if (dot == std::string::npos || dot == 0 || rest.size() - dot - 1 != 12) return false;
  for (size_t i = 0; i < dot; ++i)
    if (rest[i] < '0' || rest[i] > '9') return false;
  for (size_t i = dot + 1; i < rest.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(rest[i])) || std::isupper(static_cast<unsigned char>(rest[i])))
      return false;
  return true;
}

}  // namespace vorlen::io
