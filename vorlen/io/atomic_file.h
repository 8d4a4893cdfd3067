// Atomic file replacement and directory creation.
//
// A file is written under a temporary name in its own directory, flushed to disk and
// renamed over the final name, so readers see either the old file or the complete new one,
// never a half-written file. On any failure the temporary is removed and the final name is
// left as it was.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace vorlen::io {

/// A file being written under a temporary name; `commit()` moves it into place.
///
///   AtomicFile out("/ckpt/model.safetensors");
///   out.write(header.data(), header.size());
///   out.commit();  // without this (e.g. an exception), the temporary is removed
class AtomicFile {
 public:
  /// Creates `<path>.tmp.<pid>.<random>` beside `path`. Throws std::system_error naming it.
  explicit AtomicFile(std::string path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  /// Appends `size` bytes; throws std::system_error on a failed or short write.
  void write(const void* data, size_t size);
  /// Overwrites `size` bytes at `offset` of what was written so far (a header patched once
  /// the length of what follows is known); throws std::system_error, or std::logic_error
  /// for a range past the end written.
  void write_at(const void* data, size_t size, size_t offset);
  /// Flushes to disk and renames over the final name. After this the object is inert.
  void commit();
  /// Removes the temporary without touching the final name (also done by the destructor).
  void abort() noexcept;

  const std::string& path() const { return path_; }
  const std::string& temp_path() const { return temp_path_; }
  /// Bytes written so far.
  size_t size() const { return written_; }

 private:
  // Writes all `size` bytes at `offset`, or at the file position when offset < 0.
  void write_fully(const char* p, size_t size, off_t offset);

  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
  size_t written_ = 0;
  bool done_ = false;
};

/// Runs `body` on a fresh AtomicFile for `path` and commits it when `body` returns.
void write_file_atomic(const std::string& path, const std::function<void(AtomicFile&)>& body);

/// Replaces `path` atomically with `content`.
void write_file_atomic(const std::string& path, const std::string& content);

/// True for names of the form "<name>.tmp.<pid>.<12 lowercase hex digits>": what AtomicFile
/// (and a training checkpoint being saved) is still writing.
bool is_temporary_name(const std::string& name);

/// mkdir -p: creates `path` and any missing parents. An existing directory is fine, also
/// when other processes create the same directories at the same time. Throws
/// std::system_error naming the path when a component cannot be created or is not a
/// directory.
void make_dirs(const std::string& path);

}  // namespace vorlen::io
