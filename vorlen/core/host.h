// What a rank knows of the machine it runs on: the interface that reaches MASTER_ADDR, the
// identities that tell whether two ranks share a network stack or a shared-memory file
// system, and the state of a local process.
#pragma once

#include <cstdint>
#include <string>

namespace vorlen::core {

/// An interface and its address, as Gloo binds them.
struct Route {
  std::string iface;
  std::string address;
  bool local = false;  // the target is an address of this host (or loopback)
};

/// The interface and source address this host uses to reach `target` (a host name or an
/// address): resolves it, connects a UDP socket (nothing is sent), reads the source address
/// and finds the interface holding it. Throws ValueError when the name does not resolve or
/// no route leads there.
Route route_to(const std::string& target);
/// The IPv4 address (else the first IPv6 one) of `iface`; throws ValueError listing the
/// interfaces when it has none.
Route interface_route(const std::string& iface);

std::string host_name();
/// Identity of the network stack: boot id and network namespace. Equal values reach each
/// other over loopback.
std::string network_identity();
/// Identity of the pid namespace: a peer's pid means something here only when equal.
std::string pid_namespace_identity();

/// Where shared-memory segments live: VORLEN_SHM_DIR when set, else /dev/shm.
std::string shm_directory();
/// Host name, boot id and the identity of the shared-memory directory (its file system's
/// statfs f_fsid, st_dev and inode): processes with equal values can map each other's
/// segments. Containers on one machine share the boot id, often the host name, but not /dev/shm.
std::string shm_identity();
/// Free bytes in the shared-memory directory (statvfs f_bavail); 0 when it cannot be read.
uint64_t shm_free_bytes();

enum class ProcessState { kRunning, kStopped, kZombie, kGone, kUnknown };
/// From /proc/<pid>/stat: R/S/D are running, T/t stopped, Z/X zombie, no entry gone.
ProcessState process_state(int64_t pid);
/// "is stopped", "has exited and is a zombie", ...
std::string describe(ProcessState state);

}  // namespace vorlen::core
