#pragma once

#include <sys/socket.h>

#include <string>

namespace quorvel::server {

// One end of a TCP connection, as the kernel gives it.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t size = 0;

  // The socket's own end, and its peer's; empty when the kernel refuses.
  static Endpoint Local(int fd);
  static Endpoint Peer(int fd);
};

// The address alone: "127.0.0.1", "::1", a scoped IPv6 one with its zone.
std::string AddressText(const Endpoint& endpoint);
// "host:port", with an IPv6 host in brackets.
std::string EndpointText(const Endpoint& endpoint);

}  // namespace quorvel::server
