/*
 * Owns one append-mode descriptor from construction to close, writes each record to it as a
 * newline-terminated line, and turns system call errors into exceptions.
 */
#include "vorlen/train/json_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "vorlen/common/errors.h"
#include "vorlen/common/json_text.h"

namespace vorlen::train {

JsonLinesFile::JsonLinesFile(std::string what, std::string path) : what_(std::move(what)), path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) fail("open", errno);
}

JsonLinesFile::~JsonLinesFile() {
  if (fd_ >= 0) ::close(fd_);
}

void JsonLinesFile::append(const nlohmann::ordered_json& record) {
  if (fd_ < 0) throw std::logic_error(str_cat("write to the closed ", what_, " file ", path_));
  const std::string line = json_dump(record) + "\n";
  const char* p = line.data();
  size_t left = line.size();
  // A short write resumes where it stopped: 10 of 25 bytes taken leaves 15 for the next pass.
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A zero return sets no errno, so EIO stands in.
    if (n <= 0) fail("write", n < 0 ? errno : EIO);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void JsonLinesFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  // Cleared first, so the destructor cannot close the descriptor again if fail throws.
  fd_ = -1;
  if (::close(fd) != 0) fail("write", errno);
}

void JsonLinesFile::fail(const char* action, int err) const {
  throw std::runtime_error(str_cat("cannot ", action, " ", what_, " file ", path_, ": ", std::strerror(err)));
}

}  // namespace vorlen::train
