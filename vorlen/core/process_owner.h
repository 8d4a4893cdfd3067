// Who owns a file or a directory that a process leaves behind while it works (a temporary
// checkpoint, a lock): enough to tell later, from another process, whether that owner has
// certainly ended. A pid alone is not: pids are reused, mean nothing on another host or in
// another pid namespace, and a machine reboots; the start time, the boot and the pid
// namespace pin the process down.
//
//   ProcessOwner me = ProcessOwner::current();
//   write(dir + "/.owner", me.to_text());
//   ...
//   if (ProcessOwner::from_text(text).certainly_gone()) remove_all(dir);   // else leave it
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorlen::core {

struct ProcessOwner {
  std::string host;       // host name, for messages
  std::string pid_space;  // pid_namespace_identity(): this boot of the kernel and the pid namespace
  int64_t pid = 0;
  uint64_t start_ticks = 0;  // when the process started, in clock ticks since boot (/proc/PID/stat)

  /// This process.
  static ProcessOwner current();
  /// "host\npid_space\npid\nstart_ticks\n", and back; nullopt for text of another form.
  std::string to_text() const;
  static std::optional<ProcessOwner> from_text(const std::string& text);

  /// True only when the owner has certainly ended: it ran in this pid namespace of this boot,
  /// and no process of its pid and start time runs now. False while it runs, and whenever
  /// that cannot be told from here (another host, another boot, another pid namespace).
  bool certainly_gone() const;
  /// "process 123 on node-a".
  std::string describe() const;
};

}  // namespace vorlen::core
