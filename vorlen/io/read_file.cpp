/*
 * Opens regular files and reads them by position, turning failures into errors that name the file.
 * The constructor settles the file type and size, read_some does the reading, read_at adds the
 * demand for the full length, and read_whole_file builds on both under a size limit.
 */
#include "vorlen/io/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vorlen/common/errors.h"

namespace vorlen::io {

// Held by shared_ptr, so the descriptor closes with the last ReadFile copy, and also when the
// constructor throws after opening.
struct ReadFile::Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string file_kind(unsigned mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISREG(mode)) return "a regular file";
  return "not a file";
}

ReadFile::ReadFile(const std::string& path, std::string name)
    : path_(path), name_(std::move(name)), fd_(std::make_shared<Fd>()) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It has no
  // effect on regular files, which are all that pass the check below.
  fd_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_->fd < 0) {
    // Saved first, because the stat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // A socket cannot be opened at all (ENXIO): say what it is rather than "no such device".
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      throw FormatError(str_cat("cannot read ", name_, ": is ", file_kind(st.st_mode), ", not a regular file"));
    if (err == ENOENT) throw NotFoundError<FormatError>(str_cat("cannot open ", name_, ": ", std::strerror(err)));
    throw FormatError(str_cat("cannot open ", name_, ": ", std::strerror(err)));
  }
  struct stat st {};
  // Examines the open descriptor, not the path, so the check holds for the very file that will be
  // read even if the path is replaced meanwhile.
  if (::fstat(fd_->fd, &st) != 0)
    throw FormatError(str_cat("cannot read ", name_, ": fstat failed: ", std::strerror(errno)));
  if (!S_ISREG(st.st_mode))
    throw FormatError(str_cat("cannot read ", name_, ": is ", file_kind(st.st_mode), ", not a regular file"));
  size_ = uint64_t(st.st_size);
}

int ReadFile::fd() const { return fd_->fd; }

size_t ReadFile::read_some(void* dst, size_t n, uint64_t offset) const {
  char* p = static_cast<char*>(dst);
  size_t done = 0;
  while (done < n) {
    // One pread may return less than asked, and Linux caps a call just under 2 GiB, so large reads
    // go in pieces of at most 1 GiB until n is reached or the file ends.
    const size_t chunk = std::min<size_t>(n - done, size_t(1) << 30);
    const ssize_t got = ::pread(fd_->fd, p + done, chunk, off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw FormatError(str_cat("cannot read ", name_, ": ", std::strerror(errno)));
    if (got == 0) break;
    done += size_t(got);
  }
  return done;
}

void ReadFile::read_at(void* dst, size_t n, uint64_t offset) const {
  if (read_some(dst, n, offset) == n) return;
  struct stat st {};
  // The current size serves only the message, where it stands beside the size at opening.
  const uint64_t now = ::fstat(fd_->fd, &st) == 0 ? uint64_t(st.st_size) : 0;
  throw FormatError(str_cat("cannot read ", name_, ": the file ends at byte ", now, ", before byte ", offset + n,
                            " (it held ", size_, " bytes when opened: was it truncated while being read?)"));
}

std::string show_bytes(uint64_t n) {
  // 16777216 gives "16 MiB"; 1500000 is not a whole multiple and gives "1500000 bytes".
  if (n >= (uint64_t(1) << 20) && n % (uint64_t(1) << 20) == 0) return str_cat(n >> 20, " MiB");
  return str_cat(n, " bytes");
}

std::string read_whole_file(const std::string& path, const std::string& kind, uint64_t max_bytes) {
  const ReadFile file(path, str_cat(kind, " ", path));
  // Comes before the string is allocated, so an oversized file costs no memory.
  if (file.size() > max_bytes)
    throw FormatError(
        str_cat(path, ": ", file.size(), " bytes exceed the limit of ", show_bytes(max_bytes), " for a ", kind));
  std::string bytes(size_t(file.size()), '\0');
  if (!bytes.empty()) file.read_at(bytes.data(), bytes.size(), 0);
  return bytes;
}

}  // namespace vorlen::io
