#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace quorvel::server {

// One end of a TCP connection, as the kernel gives it. Every connection
// keeps two: room for an IPv6 address and no more.
struct Endpoint {
  union {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
  } address{};

  // The socket's own end, and its peer's; empty when the kernel refuses.
  static Endpoint Local(int fd);
  static Endpoint Peer(int fd);
};

// The address alone: "127.0.0.1", "::1", a scoped IPv6 one with its zone.
std::string AddressText(const Endpoint& endpoint);
// "host:port", with an IPv6 host in brackets.
std::string EndpointText(const Endpoint& endpoint);

}  // namespace quorvel::server
