#include "server/endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace quorvel::server {
namespace {

// An end the kernel does not name (a socket already reset) stays unspecified.
Endpoint Named(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
  Endpoint endpoint;
  socklen_t size = sizeof endpoint.address;
  if (name(fd, &endpoint.address.any, &size) != 0) endpoint.address = {};
  return endpoint;
}

// A zone is named only where it means an interface (link-local addresses);
// elsewhere, or when the interface is gone, it stays a number.
std::string ZoneText(const in6_addr& address, uint32_t scope) {
  const bool linkLocal = address.s6_addr[0] == 0xfe && (address.s6_addr[1] & 0xc0) == 0x80;
  const bool multicastLinkLocal = address.s6_addr[0] == 0xff && (address.s6_addr[1] & 0x0f) == 0x02;
  char name[IF_NAMESIZE + 1] = {};
  if ((linkLocal || multicastLinkLocal) && ::if_indextoname(scope, name) != nullptr) return name;
  return std::to_string(scope);
}

}  // namespace

Endpoint Endpoint::Local(int fd) { return Named(fd, ::getsockname); }
Endpoint Endpoint::Peer(int fd) { return Named(fd, ::getpeername); }

std::string AddressText(const Endpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = {};
  if (endpoint.address.any.sa_family == AF_INET6) {
    const sockaddr_in6& v6 = endpoint.address.v6;
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return {};
    std::string host = text;
    if (v6.sin6_scope_id != 0) host += "%" + ZoneText(v6.sin6_addr, v6.sin6_scope_id);
    return host;
  }
  // An unspecified end reads as the unspecified IPv4 address.
  const in_addr v4 = endpoint.address.any.sa_family == AF_INET ? endpoint.address.v4.sin_addr : in_addr{};
  ::inet_ntop(AF_INET, &v4, text, sizeof text);
  return text;
}

std::string EndpointText(const Endpoint& endpoint) {
  const sa_family_t family = endpoint.address.any.sa_family;
  const uint16_t port = family == AF_INET6  ? endpoint.address.v6.sin6_port
                        : family == AF_INET ? endpoint.address.v4.sin_port
                                            : 0;
  const std::string host = AddressText(endpoint);
  return (family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(ntohs(port));
}

}  // namespace quorvel::server
