// The pieces every shared-memory transport between the ranks of one host uses: a named
// segment in shm_directory(), futex sleeps on words inside it, the identity of the member
// processes (to tell a dead or stopped peer from a slow one) and the error a wait ends in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "vorlen/core/host.h"

namespace vorlen::core {

/// A member of a segment did not arrive: it exited, or the timeout passed (with the state
/// of its process when it could be seen).
struct ShmPeerError : std::runtime_error {
  ShmPeerError(const std::string& message, int member, ProcessState state, bool timed_out)
      : std::runtime_error(message), member(member), state(state), timed_out(timed_out) {}
  int member;  // group rank
  ProcessState state;
  bool timed_out;
};

/// A file of `bytes` in shm_directory() mapped read-write and shared. The creator (`create`)
/// makes it exclusively, mode 0600, and reserves the memory up front, so a full /dev/shm is
/// an error here rather than a SIGBUS later; the others open it and check its size.
class ShmSegment {
 public:
  ShmSegment(const std::string& name, bool create, size_t bytes);
  ~ShmSegment();
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  /// Removes the name (the mapping stays valid); done once every member has opened it.
  void unlink();
  void* data() const { return base_; }
  size_t size() const { return bytes_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* base_ = nullptr;
  size_t bytes_ = 0;
  bool owner_ = false;
};

/// Sleeps while *word == expected, at most `timeout` (a shared futex: the word may live in a
/// segment mapped by several processes, or in private memory).
void futex_wait(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::nanoseconds timeout);
void futex_wake_all(std::atomic<uint32_t>* word);

/// Where a member process publishes who it is, inside a segment.
struct ShmMember {
  std::atomic<int64_t> pid;
  std::atomic<uint64_t> pid_ns;  // hash of the member's pid namespace

  /// Records this process.
  void publish();
  /// The state of the member's process; kUnknown when its pid means nothing here.
  ProcessState state() const;
  /// Throws ShmPeerError (member `index`) when the process has exited, or when `waited`
  /// exceeds `timeout` (saying whether it is stopped). `what` names the wait.
  void check(int index, std::chrono::steady_clock::duration waited, std::chrono::milliseconds timeout,
             const std::string& what) const;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == 4);

/// Waiting: pause for about this many rounds (tens of microseconds), then yield the core a
/// few times, then sleep. Peers arriving within the spin cost no system call.
constexpr int kSpinRounds = 4000;
constexpr int kYieldRounds = 50;
/// Sleeps are cut into slices so that a peer's process state is looked at regularly.
constexpr auto kSleepSlice = std::chrono::milliseconds(100);

/// Spins, then yields, until ready() holds; false when it still does not (time to sleep).
template <class Ready>
bool spin_until(Ready&& ready, int spin_rounds = kSpinRounds, int yield_rounds = kYieldRounds);

}  // namespace vorlen::core

#include "vorlen/core/shm_segment_inl.h"
