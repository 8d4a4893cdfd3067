// Starting the processes of a local job: this program re-executed with its output on pipes or
// files, a chosen environment and default signal handling, plus what a started process does
// first so that it never outlives the process that started it. The vorlen launcher (--nproc)
// and the multi-rank test harness both start their ranks through here.
//
//   const int port = core::free_loopback_port();
//   core::SpawnOptions o;
//   o.argv = {"/proc/self/exe", "train", "--steps", "10"};
//   o.env = core::environment_with({"RANK=0", "WORLD_SIZE=2", core::launcher_pid_entry()});
//   o.stdout_fd = pipe_write_end;
//   o.stderr_fd = pipe_write_end;
//   pid_t pid = core::spawn_process(o);
//
// and, first thing in the started program's main: core::bind_to_launcher();
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vorlen::core {

struct SpawnOptions {
  /// The program; "/proc/self/exe" re-executes the running binary.
  std::string path = "/proc/self/exe";
  /// Arguments including argv[0].
  std::vector<std::string> argv;
  /// The whole environment, "NAME=value" entries (see environment_with).
  std::vector<std::string> env;
  /// Descriptors that become the child's stdout and stderr; -1 keeps the parent's. Standard
  /// input is always /dev/null.
  int stdout_fd = -1;
  int stderr_fd = -1;
  /// Start the child as the leader of a new process group (so a kill of -pid reaches
  /// everything it starts).
  bool new_process_group = false;
};

/// Starts the process and returns its pid. The child starts with the default disposition of
/// every signal a parent commonly changes (SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD) and an
/// empty signal mask. Throws std::runtime_error naming the program when it cannot start.
pid_t spawn_process(const SpawnOptions& options);

/// This process's environment with each "NAME=value" of `overrides`, in order, replacing the
/// variable of that name (or added): a later entry for a name wins. "NAME=" sets it empty,
/// which the job readers treat as unset.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

/// A pipe whose two ends close on exec (spawn_process duplicates the write end into the
/// child); throws std::runtime_error when none can be made.
struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
};
Pipe make_pipe();

/// A TCP port on 127.0.0.1 that was free a moment ago (bound and released), chosen at random
/// below the kernel's ephemeral range where that range leaves room, so that no outgoing
/// connection is given it meanwhile; throws std::runtime_error when no socket can be bound.
int free_loopback_port();

/// The variable a launcher sets in each process it starts to its own pid.
inline constexpr const char* kLauncherPidVariable = "VORLEN_LAUNCHED";
/// "VORLEN_LAUNCHED=<this process's pid>", for the environment of a started process.
std::string launcher_pid_entry();

/// Called first in main of a program a launcher may start. In a started process (the
/// variable set): asks the kernel to kill this process when its parent ends
/// (PR_SET_PDEATHSIG), then, because the parent may have ended before that call, exits at once
/// with status 1 when the parent is no longer the launcher the variable names; makes standard
/// output line-buffered (it goes to a pipe or a log, and lines must show as they are written
/// and survive a kill); and removes the variable, so programs this one starts are not taken
/// for launched workers. Returns whether this process was started by a launcher.
bool bind_to_launcher();

/// Whether bind_to_launcher found this process started by a launcher.
bool launched_by_launcher();

/// Writes all of `text` to `fd`, again after short writes and interruptions; best effort: stops
/// when the reader went away (with SIGPIPE ignored) or the descriptor fails.
void write_all(int fd, const std::string& text);

/// "exited with status 3", "killed by signal 9 (Killed)" for a waitpid status.
std::string describe_wait_status(int status);
/// The shell's convention for a waitpid status: the exit status, or 128 + the signal.
int exit_code_of(int status);

}  // namespace vorlen::core
