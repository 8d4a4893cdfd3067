// A TCP listener on 127.0.0.1 that is not a rendezvous server: it keeps connections open
// without a word, answers nonsense, or hangs up. For tests of what a rank makes of a port
// that another program holds.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorlen::testing {

// A listener that is not a rendezvous: silent, talking nonsense, or hanging up.
class ForeignListener {
 public:
  enum Mode { kSilent, kGarbage, kHangUp };
  explicit ForeignListener(Mode mode) : mode_(mode) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 16);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ForeignListener() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      if (mode_ == kGarbage) {
        const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        send(c, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
      }
      if (mode_ == kSilent)
        held_.push_back(c);
      else
        close(c);
    }
  }
  Mode mode_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace vorlen::testing
