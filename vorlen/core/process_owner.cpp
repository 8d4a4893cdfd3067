/*
 * Records which process owns something and later judges whether that process has ended. current()
 * takes the identity, to_text and from_text carry it through four lines of text, and
 * certainly_gone compares it with what /proc shows now. Pid and start time are compared only when
 * the pid space matches this process's own.
 */
#include "vorlen/core/process_owner.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "vorlen/common/errors.h"
#include "vorlen/core/host.h"

namespace vorlen::core {

namespace {

// Field 22 of /proc/<pid>/stat (the start time), or nothing when there is no such process.
std::optional<uint64_t> start_ticks_of(int64_t pid) {
  std::ifstream f(str_cat("/proc/", pid, "/stat"));
  std::string line;
  if (!f || !std::getline(f, line)) return std::nullopt;
  // "pid (comm) S f4 ... f22 ...": the command may hold spaces and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields 1 and 2 end at the last parenthesis, so counting starts at 3. The loop overwrites field
  // on each pass and leaves number 22 in it.
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    if (!(rest >> field)) return std::nullopt;
  try {
    return std::stoull(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

ProcessOwner ProcessOwner::current() {
  ProcessOwner o;
  o.host = host_name();
  o.pid_space = pid_namespace_identity();
  o.pid = ::getpid();
  o.start_ticks = start_ticks_of(o.pid).value_or(0);
  return o;
}

std::string ProcessOwner::to_text() const { return str_cat(host, "\n", pid_space, "\n", pid, "\n", start_ticks, "\n"); }

std::optional<ProcessOwner> ProcessOwner::from_text(const std::string& text) {
  std::istringstream in(text);
  ProcessOwner o;
  std::string pid, start;
  if (!std::getline(in, o.host) || !std::getline(in, o.pid_space) || !std::getline(in, pid) || !std::getline(in, start))
    return std::nullopt;
  try {
    size_t used = 0;
    o.pid = std::stoll(pid, &used);
    // stoll stops at the first character it can't use: "12x" gives used 2 against a size of 3 and
    // is refused.
    if (used != pid.size() || o.pid <= 0) return std::nullopt;
    o.start_ticks = std::stoull(start, &used);
    if (used != start.size()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return o;
}

bool ProcessOwner::certainly_gone() const {
  if (pid_space.empty() || pid_space != pid_namespace_identity()) return false;
  const auto now = start_ticks_of(pid);
  // A reused pid shows a different start: recorded 9000, now 12000, so the owner has ended.
  return !now || *now != start_ticks;
}

std::string ProcessOwner::describe() const { return str_cat("process ", pid, " on ", host); }

}  // namespace vorlen::core
