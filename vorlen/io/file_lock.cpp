/*
 * Holds a flock() lock through an open descriptor, so closing the descriptor gives the lock up.
 * try_lock() and wait() both go through take(), which opens, locks and then checks the path again,
 * looping until the locked file is the one the path names. fd_ carries the state: a descriptor
 * when held, kNotNeeded for a shared lock on a missing file, and -1 once released or moved from.
 */
#include "vorlen/io/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "vorlen/common/errors.h"

namespace vorlen::io {

namespace {

int flock_retrying(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The file `fd` is still the one `path` names (it was not removed or replaced meanwhile).
bool still_named(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  // The lock belongs to the open file and not to its name, so device and inode are compared; a
  // path that no longer exists also counts as a mismatch.
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::optional<FileLock> FileLock::take(const std::string& path, Mode mode, bool block) {
  for (;;) {
    // An exclusive holder makes the file; a shared one only opens it (read-only where it must).
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (mode == kExclusive ? O_CREAT : 0), 0644);
    if (fd < 0 && mode == kShared && (errno == EROFS || errno == EACCES || errno == EPERM))
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && mode == kShared) return FileLock(path, kNotNeeded, mode);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), str_cat("cannot open the lock file ", path));
    if (flock_retrying(fd, (mode == kShared ? LOCK_SH : LOCK_EX) | (block ? 0 : LOCK_NB)) != 0) {
      // Saved first because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return std::nullopt;
      throw std::system_error(err, std::generic_category(), str_cat("cannot lock ", path));
    }
    if (still_named(fd, path)) return FileLock(path, fd, mode);
    ::close(fd);  // its holder removed it while we waited: lock the file the path names now
  }
}

std::optional<FileLock> FileLock::try_lock(const std::string& path, Mode mode) { return take(path, mode, false); }

FileLock FileLock::wait(const std::string& path, Mode mode, const std::function<void()>& waiting) {
  if (auto lock = take(path, mode, false)) return std::move(*lock);
  if (waiting) waiting();
  // Dereferencing is sound because take() returns nullopt only for EWOULDBLOCK, which flock()
  // reports only with LOCK_NB, and a blocking take() does not pass it.
  return std::move(*take(path, mode, true));
}

std::string FileLock::holder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[1024];
  // Reads without taking the lock, so it works while another process holds it; text beyond 1024
  // bytes is cut off.
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

FileLock::FileLock(FileLock&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), mode_(o.mode_) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // The lock held so far is dropped before the other one is adopted; the self-assignment test
    // keeps an object from releasing its own lock.
    release();
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    mode_ = o.mode_;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::describe(const std::string& text) {
  if (fd_ < 0) return;
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    throw std::system_error(errno, std::generic_category(), str_cat("cannot write the lock file ", path_));
}

void FileLock::change(Mode mode) {
  // With no descriptor there is nothing to convert, so only the recorded mode changes.
  if (fd_ < 0 || mode == mode_) {
    mode_ = mode;
    return;
  }
  if (flock_retrying(fd_, mode == kShared ? LOCK_SH : LOCK_EX) != 0)
    throw std::system_error(errno, std::generic_category(), str_cat("cannot lock ", path_));
  mode_ = mode;
}

void FileLock::release(bool remove) {
  if (fd_ == kNotNeeded) fd_ = -1;
  if (fd_ < 0) return;
  // Unlinked while the lock is still held. After close() another process could already have locked
  // this file, and the unlink would take the name away from under it.
  if (remove) ::unlink(path_.c_str());
  ::close(fd_);  // releases the lock
  fd_ = -1;
}

}  // namespace vorlen::io
