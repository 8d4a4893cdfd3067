/*
 * Answers questions about the local machine from the resolver, the interface list, /proc and the
 * file system. A Route is found either from a target, by letting the kernel choose the source
 * address, or from an interface name. The identity functions build strings to be compared for
 * equality between processes, so all ranks must build them the same way. The route functions throw
 * ValueError when they find nothing, while the simpler probes fall back to a value such as "?", 0
 * or kUnknown.
 */
#include "vorlen/core/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "vorlen/common/errors.h"

namespace vorlen::core {
namespace {

// Gives an empty string when the address cannot be formatted. Addresses are compared as text in
// route_to, so a scope suffix such as "%eth0" must not remain.
std::string numeric(const sockaddr* a, socklen_t len) {
  char text[NI_MAXHOST] = {0};
  if (getnameinfo(a, len, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0) return "";
  std::string s = text;
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);  // drop an IPv6 scope
  return s;
}

// Right only for IPv4 and IPv6, so callers check the family first.
socklen_t length_of(const sockaddr* a) { return a->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

// Owns the interface list for one scope. When the list cannot be read, head stays null and loops
// over it do nothing. Use it as a local and do not copy it, as the destructor frees the list.
struct IfAddrs {
  ifaddrs* head = nullptr;
  IfAddrs() {
    if (getifaddrs(&head) != 0) head = nullptr;
  }
  ~IfAddrs() {
    if (head) freeifaddrs(head);
  }
};

std::string interface_names() {
  IfAddrs ifs;
  std::vector<std::string> names;
  // The list has an entry per address, so an interface name can occur several times.
  for (ifaddrs* i = ifs.head; i; i = i->ifa_next)
    if (std::find(names.begin(), names.end(), i->ifa_name) == names.end()) names.push_back(i->ifa_name);
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
  return s.empty() ? "none" : s;
}

// Gives an empty string when the file cannot be read.
std::string read_line(const char* path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  return s;
}

std::string link_target(const char* path) {
  char buf[256] = {0};
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = readlink(path, buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
}

}  // namespace

Route route_to(const std::string& target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (const int gai = getaddrinfo(target.c_str(), "9", &hints, &res); gai != 0)
    throw ValueError(str_cat("MASTER_ADDR '", target, "' does not resolve: ", gai_strerror(gai)));
  // IPv4 first: Gloo and most clusters use it.
  std::vector<addrinfo*> order;
  for (addrinfo* a = res; a; a = a->ai_next)
    if (a->ai_family == AF_INET) order.push_back(a);
  for (addrinfo* a = res; a; a = a->ai_next)
    if (a->ai_family == AF_INET6) order.push_back(a);
  std::string last_error = "no address";
  Route route;
  bool found = false;
  for (addrinfo* a : order) {
    const int fd = socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_storage src{};
    socklen_t len = sizeof(src);
    const bool ok =
        connect(fd, a->ai_addr, a->ai_addrlen) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&src), &len) == 0;
    // errno must be read before close(), which may overwrite it.
    if (!ok) last_error = std::strerror(errno);
    close(fd);
    if (!ok) continue;
    const std::string source = numeric(reinterpret_cast<sockaddr*>(&src), len);
    const std::string dest = numeric(a->ai_addr, a->ai_addrlen);
    IfAddrs ifs;
    for (ifaddrs* i = ifs.head; i; i = i->ifa_next) {
      // Entries without an address have a null pointer here.
      if (!i->ifa_addr || i->ifa_addr->sa_family != src.ss_family) continue;
      if (numeric(i->ifa_addr, length_of(i->ifa_addr)) != source) continue;
      route.iface = i->ifa_name;
      route.address = source;
      // A host that reaches one of its own addresses uses that same address as the source, so
      // equality means local even on an interface that is not loopback.
      route.local = (i->ifa_flags & IFF_LOOPBACK) != 0 || source == dest;
      found = true;
      break;
    }
    if (found) break;
    last_error = str_cat("no interface holds the source address ", source);
  }
  // Freed only after the loop, since the entries of order point into this list.
  freeaddrinfo(res);
  if (!found)
    throw ValueError(str_cat("no route from this host to MASTER_ADDR '", target, "' (", last_error,
                             "); name the interface to use with --iface or GLOO_SOCKET_IFNAME"));
  return route;
}

// Keeps the first address of each family. No target is known here, so local only says whether the
// interface is loopback.
Route interface_route(const std::string& iface) {
  IfAddrs ifs;
  Route v4, v6;
  for (ifaddrs* i = ifs.head; i; i = i->ifa_next) {
    if (!i->ifa_addr || iface != i->ifa_name) continue;
    const int family = i->ifa_addr->sa_family;
    if (family == AF_INET && v4.address.empty()) v4 = {iface, numeric(i->ifa_addr, sizeof(sockaddr_in)), false};
    if (family == AF_INET6 && v6.address.empty()) v6 = {iface, numeric(i->ifa_addr, sizeof(sockaddr_in6)), false};
    // Must follow the assignments above, which reset local to false.
    if (family == AF_INET || family == AF_INET6) {
      const bool loop = (i->ifa_flags & IFF_LOOPBACK) != 0;
      v4.local = v4.local || loop;
      v6.local = v6.local || loop;
    }
  }
  if (!v4.address.empty()) return v4;
  if (!v6.address.empty()) return v6;
  throw ValueError(
      str_cat("network interface '", iface, "' has no IP address on this host (interfaces: ", interface_names(), ")"));
}

std::string host_name() {
  char name[256] = {0};
  // The last byte is left out and stays zero, so even a truncated name is terminated.
  gethostname(name, sizeof(name) - 1);
  return name;
}

// Namespace numbers can repeat on different machines; the boot id in front tells those apart.
std::string network_identity() {
  return read_line("/proc/sys/kernel/random/boot_id") + "/" + link_target("/proc/self/ns/net");
}

std::string pid_namespace_identity() {
  return read_line("/proc/sys/kernel/random/boot_id") + "/" + link_target("/proc/self/ns/pid");
}

std::string shm_directory() {
  const char* dir = std::getenv("VORLEN_SHM_DIR");
  // A variable that is set but empty counts as unset.
  return dir && *dir ? dir : "/dev/shm";
}

std::string shm_identity() {
  const std::string dir = shm_directory();
  std::ostringstream id;
  id << host_name() << "/" << read_line("/proc/sys/kernel/random/boot_id");
  struct statfs fs {};
  struct stat st {};
  if (statfs(dir.c_str(), &fs) == 0 && stat(dir.c_str(), &st) == 0) {
    int fsid[2];
    // The fields of f_fsid are not portably accessible, so its bytes are copied out. Once set,
    // std::hex also applies to the device and inode.
    std::memcpy(fsid, &fs.f_fsid, sizeof(fsid));
    id << "/fs:" << std::hex << fsid[0] << ":" << fsid[1] << "/dev:" << st.st_dev << "/ino:" << st.st_ino;
  } else {
    id << "/no-shm:" << getpid();  // unusable: matches nobody else
  }
  return id.str();
}

uint64_t shm_free_bytes() {
  struct statvfs v {};
  if (statvfs(shm_directory().c_str(), &v) != 0) return 0;
  // Widening before the multiplication avoids overflow where the block count is 32 bits wide. 1000
  // blocks of 4096 bytes give 4096000.
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

// The pid must belong to this process's pid namespace. Pids are reused, so a running result only
// says that some process has this number now.
ProcessState process_state(int64_t pid) {
  if (pid <= 0) return ProcessState::kUnknown;
  std::ifstream f(str_cat("/proc/", pid, "/stat"));
  if (!f) return ProcessState::kGone;
  std::string line;
  std::getline(f, line);
  // "pid (comm) S ...": the command may hold spaces and parentheses, the state follows the last ')'.
  const auto close = line.rfind(')');
  // In "42 (a) b) S 1" the last parenthesis is at index 8 and the state at index 10. A line too
  // short to hold a state gives kUnknown.
  if (close == std::string::npos || close + 2 >= line.size()) return ProcessState::kUnknown;
  switch (line[close + 2]) {
    case 'T':
    case 't':
      return ProcessState::kStopped;
    case 'Z':
    case 'X':
    case 'x':
      return ProcessState::kZombie;
    default:
      return ProcessState::kRunning;
  }
}

// Returns a predicate; the caller puts the subject in front of it.
std::string describe(ProcessState state) {
  switch (state) {
    case ProcessState::kRunning:
      return "is running";
    case ProcessState::kStopped:
      return "is stopped";
    case ProcessState::kZombie:
      return "has exited and is a zombie";
    case ProcessState::kGone:
      return "has exited";
    case ProcessState::kUnknown:
      break;
  }
  return "is in an unknown state";
}

}  // namespace vorlen::core
