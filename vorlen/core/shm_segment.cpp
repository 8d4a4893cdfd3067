/*
 * Maps a named file as memory shared between processes and supplies what waiting on that memory
 * needs. The creating side makes and reserves the file and the others open it and check its size;
 * after the mapping exists the descriptor is closed and the mapping alone keeps the memory.
 * Members publish their pid and a pid-namespace hash into the segment, and waiting peers alternate
 * timed futex sleeps with check(), which turns a dead process or an overlong wait into a
 * ShmPeerError.
 */
#include "vorlen/core/shm_segment.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include "vorlen/common/errors.h"
#include "vorlen/common/xxh64.h"

namespace vorlen::core {

ShmSegment::ShmSegment(const std::string& name, bool create, size_t bytes) : bytes_(bytes), owner_(create) {
  if (name.empty() || name.find('/') != std::string::npos) throw ValueError("bad shared-memory segment name " + name);
  if (bytes == 0) throw ValueError("empty shared-memory segment");
  path_ = shm_directory() + "/" + name;
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT | O_EXCL : 0), 0600);
  if (fd < 0) throw std::runtime_error(str_cat("opening ", path_, ": ", std::strerror(errno)));
  if (create) {
    const int err = posix_fallocate(fd, 0, static_cast<off_t>(bytes_));
    // posix_fallocate returns its error and does not set errno, hence strerror(err) here.
    if (err != 0) {
      ::close(fd);
      ::unlink(path_.c_str());
      throw std::runtime_error(
          str_cat("reserving ", bytes_ >> 20, " MB in ", shm_directory(), ": ", std::strerror(err)));
    }
  } else {
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != bytes_) {
      ::close(fd);
      throw std::runtime_error(str_cat(path_, " is not the segment this group expects"));
    }
  }
  // Populated up front: no page faults in the first passes over the memory.
  base_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (base_ == MAP_FAILED) {
    // The destructor does not run when a constructor throws, so the new name has to be removed
    // here.
    base_ = nullptr;
    if (create) ::unlink(path_.c_str());
    throw std::runtime_error(str_cat("mapping ", path_, ": ", std::strerror(errno)));
  }
}

ShmSegment::~ShmSegment() {
  if (owner_) ::unlink(path_.c_str());
  if (base_) munmap(base_, bytes_);
}

void ShmSegment::unlink() {
  if (owner_) ::unlink(path_.c_str());
  // Gives up the name, so the destructor does not unlink a later segment that reuses the path.
  owner_ = false;
}

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::nanoseconds timeout) {
  // Splits the timeout for timespec: 1500 ms becomes 1 s and 500000000 ns.
  timespec ts{static_cast<time_t>(timeout.count() / 1000000000), static_cast<long>(timeout.count() % 1000000000)};
  // The result is dropped: a wake, a signal, a timeout and a changed word all just return, so
  // callers must test their condition again.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

namespace {
uint64_t own_pid_ns() {
  static const uint64_t h = xxh64(pid_namespace_identity());
  return h;
}
}  // namespace

void ShmMember::publish() {
  pid_ns.store(own_pid_ns());
  pid.store(static_cast<int64_t>(getpid()));
}

ProcessState ShmMember::state() const {
  if (pid_ns.load() != own_pid_ns()) return ProcessState::kUnknown;
  return process_state(pid.load());
}

void ShmMember::check(int index, std::chrono::steady_clock::duration waited, std::chrono::milliseconds timeout,
                      const std::string& what) const {
  const ProcessState s = state();
  const int64_t p = pid.load();
  // Tested before the timeout, so a dead peer is reported as dead even when the wait has also run
  // out. A kUnknown peer can end the wait only by timeout.
  if (s == ProcessState::kGone || s == ProcessState::kZombie)
    throw ShmPeerError(str_cat("group rank ", index, " (process ", p, ") ", describe(s)), index, s, false);
  if (waited > timeout)
    throw ShmPeerError(str_cat("timed out after ", timeout.count(), " ms waiting for group rank ", index, what,
                               s == ProcessState::kStopped ? str_cat(" (process ", p, " is stopped)") : ""),
                       index, s, true);
}

}  // namespace vorlen::core
