/*
 * Writes messages straight to descriptor 2 and keeps one process-wide activity string, shared by
 * its setter and getter under a mutex.
 */
#include "vorlen/core/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace vorlen::core {

void log_line(const std::string& message) {
  const std::string line = "vorlen: " + message + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Any error but EINTR drops the rest of the message; the caller is not told.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

namespace {
std::mutex activity_mutex;
std::string current_activity;
}  // namespace

void set_activity(const std::string& what) {
  std::lock_guard<std::mutex> lock(activity_mutex);
  current_activity = what;
}

std::string activity() {
  std::lock_guard<std::mutex> lock(activity_mutex);
  // The copy is made before the lock is released, so a later set_activity cannot change it.
  return current_activity;
}

bool debug_enabled() {
  const char* v = std::getenv("VORLEN_DEBUG");
  // Exactly "1" enables it: unset, empty or "true" all give false.
  return v && std::string(v) == "1";
}

}  // namespace vorlen::core
