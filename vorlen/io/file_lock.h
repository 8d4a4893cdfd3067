// Advisory locks on a lock file (flock(2)): shared for readers, exclusive for a writer, held
// while the object lives and released by the kernel when the process ends, however it ends.
// They bind every process that takes them, on one host or, where the file system passes
// flock on (NFS does), on several; processes that do not take them are not held back.
//
//   auto lock = FileLock::try_lock("/runs/a/.lock", FileLock::kExclusive);
//   if (!lock) ...                                        // another holds it: FileLock::holder(path) says who
//   lock->describe("pid 123 on node-a");                  // what FileLock::holder reads
//   FileLock shared = FileLock::wait("/cache/.lock", FileLock::kShared, [] { say("waiting"); });
//
// A lock file that is removed while held (release(true)) cannot hand one lock to two
// processes: a taker checks, once it holds the lock, that the path still names the file it
// locked, and opens it again when it does not.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vorlen::io {

class FileLock {
 public:
  enum Mode { kShared, kExclusive };

  /// Takes the lock at once or not at all; nullopt when another process holds a conflicting
  /// one. An exclusive lock creates the file (mode 0644: it says who holds it) when it is
  /// missing; a shared one opens it read-only where it cannot be written, and a missing file
  /// is no writer to wait for (the lock is then not held, and nothing needs it).
  /// std::system_error naming the file when it cannot be opened or locked.
  static std::optional<FileLock> try_lock(const std::string& path, Mode mode);
  /// Waits for the lock; `waiting` is called once when it is not free at once.
  static FileLock wait(const std::string& path, Mode mode, const std::function<void()>& waiting = {});
  /// What the holder wrote with describe() ("" when nothing, or the file is absent).
  static std::string holder(const std::string& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  /// Replaces the file's content with `text` (exclusive holders: who holds it).
  void describe(const std::string& text);
  /// Changes the mode of the held lock in place (not atomically: another may take the lock
  /// between the release and the new lock, so re-check what the lock guards afterwards).
  void change(Mode mode);
  /// Releases the lock; with `remove`, removes the lock file first (exclusive holders).
  void release(bool remove = false);
  bool held() const { return fd_ >= 0; }
  Mode mode() const { return mode_; }
  const std::string& path() const { return path_; }

 private:
  static constexpr int kNotNeeded = -2;  // fd_ of a shared lock on a file no writer made
  FileLock(std::string path, int fd, Mode mode) : path_(std::move(path)), fd_(fd), mode_(mode) {}
  static std::optional<FileLock> take(const std::string& path, Mode mode, bool block);

  std::string path_;
  int fd_ = -1;
  Mode mode_ = kShared;
};

}  // namespace vorlen::io
