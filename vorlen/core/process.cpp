#include "vorlen/core/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "vorlen/common/errors.h"

extern char** environ;

namespace vorlen::core {
namespace {

bool g_launched = false;

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

pid_t spawn_process(const SpawnOptions& o) {
  if (o.argv.empty()) throw std::invalid_argument("spawn_process: argv is empty");
  std::vector<char*> cargv, cenv;
  for (const auto& a : o.argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : o.env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (o.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, o.stdout_fd, 1);
  if (o.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, o.stderr_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (o.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, o.path.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(str_cat("cannot start ", o.path, ": ", std::strerror(rc)));
  return pid;
}

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  for (const auto& o : overrides) {
    const std::string name = name_of(o);
    out.erase(std::remove_if(out.begin(), out.end(), [&](const std::string& e) { return name_of(e) == name; }),
              out.end());
    out.push_back(o);
  }
  return out;
}

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(str_cat("cannot create a pipe: ", std::strerror(errno)));
  return {fds[0], fds[1]};
}

namespace {

// Binds a TCP socket to 127.0.0.1:port (0: one the kernel picks) and releases it; the port bound,
// or -1 when it is taken.
int try_loopback_port(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(str_cat("cannot open a socket: ", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    if (port != 0 && err == EADDRINUSE) return -1;
    throw std::runtime_error(str_cat("cannot find a free port on 127.0.0.1: ", std::strerror(err)));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The low end of the kernel's ephemeral port range (32768 when it cannot be read).
int ephemeral_low() {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

}  // namespace

int free_loopback_port() {
  // Below the ephemeral range: a port the kernel hands out to outgoing connections (of this
  // job's Gloo pairs, or of anything else on the machine) cannot take it between this check
  // and the rendezvous binding it.
  const int low = ephemeral_low();
  if (low >= 4096) {
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> in_range(std::max(1024, low - 12000), low - 1);
    for (int tries = 0; tries < 64; ++tries) {
      const int port = try_loopback_port(in_range(pick));
      if (port > 0) return port;
    }
  }
  return try_loopback_port(0);
}

std::string launcher_pid_entry() { return str_cat(kLauncherPidVariable, "=", ::getpid()); }

bool bind_to_launcher() {
  const char* value = std::getenv(kLauncherPidVariable);
  if (!value || !*value) return false;
  const std::string launcher = value;
  ::unsetenv(kLauncherPidVariable);
  // Set before looking at the parent: if the launcher ends after this line the kernel kills
  // us; if it ended before, we have been handed to another parent, which the check sees.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(::getppid()) != launcher) {
    std::fprintf(stderr, "vorlen: the launcher (pid %s) has ended; not starting\n", launcher.c_str());
    std::_Exit(1);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  g_launched = true;
  return true;
}

bool launched_by_launcher() { return g_launched; }

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return str_cat("exited with status ", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    return str_cat("killed by signal ", sig, name ? str_cat(" (", name, ")") : std::string());
  }
  return str_cat("ended with wait status ", status);
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader went away; output is best effort
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vorlen::core
