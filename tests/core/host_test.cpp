// Where a rank runs: the interface towards MASTER_ADDR, the identity of its shared-memory
// directory, and the state of local processes.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <thread>

#include "vorlen/core/host.h"
#include "vorlen/core/process.h"
#include "vorlen/core/rendezvous.h"

namespace core = vorlen::core;

namespace {

// A non-loopback IPv4 address of this host, if it has one.
std::pair<std::string, std::string> first_external_ipv4() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return {};
  std::pair<std::string, std::string> found;
  for (ifaddrs* i = head; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[NI_MAXHOST] = {0};
    getnameinfo(i->ifa_addr, sizeof(sockaddr_in), text, sizeof(text), nullptr, 0, NI_NUMERICHOST);
    found = {i->ifa_name, text};
    break;
  }
  freeifaddrs(head);
  return found;
}

// Waits (bounded) until `pid` is seen in `state`.
bool becomes(pid_t pid, core::ProcessState state) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (core::process_state(pid) != state)
    if (std::chrono::steady_clock::now() > until)
      return false;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return true;
}

}  // namespace

TEST(Host, RouteToMasterAddress) {
  for (const char* loop : {"127.0.0.1", "localhost"}) {
    const core::Route r = core::route_to(loop);
    EXPECT_EQ(r.address, "127.0.0.1") << loop;
    EXPECT_TRUE(r.local);
  }
  // An address of this host is local, and reached through the interface that holds it.
  if (auto [iface, address] = first_external_ipv4(); !address.empty()) {
    const core::Route r = core::route_to(address);
    EXPECT_EQ(r.iface, iface);
    EXPECT_EQ(r.address, address);
    EXPECT_TRUE(r.local);
    EXPECT_EQ(core::interface_route(iface).address, address);
  }
  EXPECT_EQ(core::interface_route("lo").address, "127.0.0.1");
  try {
    core::interface_route("nosuchif0");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("'nosuchif0' has no IP address on this host (interfaces: lo"),
              std::string::npos)
        << e.what();
  }
  try {
    core::route_to("no-such-host.invalid");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("MASTER_ADDR 'no-such-host.invalid' does not resolve"), std::string::npos)
        << e.what();
  }
}

TEST(Host, ShmIdentityFollowsTheDirectory) {
  const std::string dev_shm = core::shm_identity();
  EXPECT_EQ(core::shm_identity(), dev_shm);
  EXPECT_EQ(dev_shm.rfind(core::host_name() + "/", 0), 0u) << dev_shm;
  char tmpl[] = "/tmp/vorlen-shmid-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  setenv("VORLEN_SHM_DIR", dir.c_str(), 1);
  const std::string elsewhere = core::shm_identity();
  EXPECT_GT(core::shm_free_bytes(), 0u);
  unsetenv("VORLEN_SHM_DIR");
  rmdir(dir.c_str());
  EXPECT_NE(elsewhere, dev_shm) << "same host name and boot id, another file system";
}

TEST(Host, ProcessStates) {
  EXPECT_EQ(core::process_state(getpid()), core::ProcessState::kRunning);
  // A child that only waits (no LibTorch work after fork), stopped, continued, then a zombie.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  kill(child, SIGSTOP);
  EXPECT_TRUE(becomes(child, core::ProcessState::kStopped));
  kill(child, SIGCONT);
  EXPECT_TRUE(becomes(child, core::ProcessState::kRunning));
  kill(child, SIGKILL);
  EXPECT_TRUE(becomes(child, core::ProcessState::kZombie));
  waitpid(child, nullptr, 0);
  EXPECT_EQ(core::process_state(child), core::ProcessState::kGone);
}

TEST(Host, RankListsAreCompact) {
  EXPECT_EQ(core::rank_list({}), "");
  EXPECT_EQ(core::rank_list({3}), "3");
  EXPECT_EQ(core::rank_list({1, 0}), "0, 1");
  EXPECT_EQ(core::rank_list({0, 1, 2, 3, 6, 8, 9, 10}), "0-3, 6, 8-10");
}

// The port a launcher picks for its rendezvous lies below the kernel's ephemeral range, where
// no outgoing connection can be handed it before the rendezvous binds it, and differs between
// picks.
TEST(FreeLoopbackPort, LiesBelowTheEphemeralRange) {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    ASSERT_EQ(std::fscanf(f, "%d %d", &low, &high), 2);
    std::fclose(f);
  }
  if (low < 4096) GTEST_SKIP() << "ephemeral range starts at " << low;
  std::set<int> seen;
  for (int i = 0; i < 8; ++i) {
    const int port = core::free_loopback_port();
    EXPECT_GE(port, 1024);
    EXPECT_LT(port, low);
    seen.insert(port);
  }
  EXPECT_GT(seen.size(), 1u);
}
