// A regular file opened for positioned reads: the one way the readers open weights, data
// and JSON files that come from outside.
//
// Only a regular file is accepted. A FIFO, device, socket or directory is refused with a
// message naming it, without blocking (the file is opened with O_NONBLOCK, then checked
// with fstat), so `--data /dev/zero` or a named pipe fails at once instead of hanging or
// reading forever. Reads are pread()s into the caller's memory: a file that is truncated
// while it is held ends in an error naming it, never in SIGBUS (which a memory mapping
// would raise), and a file renamed over it is not seen (the open descriptor keeps the
// original).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vorlen::io {

/// A read-only regular file. Copies share the descriptor; reads are thread-safe.
///
///   ReadFile f("model.safetensors", "safetensors file 'model.safetensors'");
///   f.read_at(header, 8, 0);  // throws vorlen::FormatError when fewer than 8 bytes remain
class ReadFile {
 public:
  /// Opens `path`. `name` says what the file is in messages ("cannot open <name>: ...",
  /// "cannot read <name>: is a named pipe (FIFO), not a regular file"). Throws
  /// vorlen::FormatError.
  ReadFile(const std::string& path, std::string name);

  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  /// The size when the file was opened.
  uint64_t size() const { return size_; }
  int fd() const;

  /// Reads exactly `n` bytes at `offset` into `dst`. Throws vorlen::FormatError naming the
  /// file when it fails or when the file now ends before offset + n (it was truncated after
  /// it was opened).
  void read_at(void* dst, size_t n, uint64_t offset) const;
  /// Reads up to `n` bytes at `offset`; returns how many were read (fewer only at the end).
  size_t read_some(void* dst, size_t n, uint64_t offset) const;

 private:
  struct Fd;
  std::string path_, name_;
  std::shared_ptr<Fd> fd_;
  uint64_t size_ = 0;
};

/// What `st_mode` is, in words ("a directory", "a named pipe (FIFO)", ...).
std::string file_kind(unsigned mode);

/// "16 MiB" for whole mebibytes, else "N bytes".
std::string show_bytes(uint64_t n);

/// The whole of the regular file `path` (opened as ReadFile does), refused before anything is
/// read when it holds more than `max_bytes`: "PATH: N bytes exceed the limit of 16 MiB for a
/// KIND". The bound is the format's: a file vorlen reads whole never costs more memory than
/// its kind can plausibly need. Throws vorlen::FormatError.
///
///   std::string text = read_whole_file("tok/tokenizer.model", "tokenizer model", kMaxModel);
std::string read_whole_file(const std::string& path, const std::string& kind, uint64_t max_bytes);

}  // namespace vorlen::io
