// A TCP proxy on 127.0.0.1 in front of a rendezvous server that can rewrite the frames passing
// through it: a peer that got past the handshake (the proxy forwards the handshake unchanged)
// and then sends whatever the test wants, in either direction.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "vorlen/core/store_wire.h"

namespace vorlen::testing {

class FrameProxy {
 public:
  /// `rewrite(from_server, index, body)` gives the body to pass on for the index-th frame of a
  /// direction (0: hello or challenge, 1: auth or welcome, 2: the first request or reply, ...).
  using Rewrite = std::function<std::string(bool from_server, int index, const std::string& body)>;

  FrameProxy(int server_port, Rewrite rewrite) : server_port_(server_port), rewrite_(std::move(rewrite)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 4);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FrameProxy() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

  struct Side {
    int fd = -1;
    std::string in;
    size_t magic_left = 8;
    int frames = 0;
  };

  // Forwards what `from` has buffered to `to`: the magic as it is, then whole frames rewritten.
  bool pass(Side& from, Side& to, bool from_server) {
    std::string out;
    const size_t magic = std::min(from.magic_left, from.in.size());
    out += from.in.substr(0, magic);
    from.in.erase(0, magic);
    from.magic_left -= magic;
    size_t pos = 0;
    try {
      while (auto body = core::next_frame(from.in, pos, core::kMaxFrame))
        out += core::frame_of(rewrite_(from_server, from.frames++, *body));
    } catch (const core::StoreError&) {
      return false;
    }
    from.in.erase(0, pos);
    return out.empty() || send(to.fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      Side client, server;
      client.fd = accept(fd_, nullptr, nullptr);
      if (client.fd < 0) continue;
      server.fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(server_port_);
      if (connect(server.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) relay(client, server);
      close(server.fd);
      close(client.fd);
    }
  }

  void relay(Side& client, Side& server) {
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{client.fd, POLLIN, 0}, {server.fd, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!p[i].revents) continue;
        Side& from = i == 0 ? client : server;
        Side& to = i == 0 ? server : client;
        const ssize_t n = recv(from.fd, buf, sizeof(buf), 0);
        if (n <= 0) return;
        from.in.append(buf, static_cast<size_t>(n));
        if (!pass(from, to, i == 1)) return;
      }
    }
  }

  int server_port_;
  Rewrite rewrite_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vorlen::testing
