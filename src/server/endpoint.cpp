#include "server/endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace quorvel::server {
namespace {

Endpoint Named(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
  Endpoint endpoint;
  socklen_t size = sizeof endpoint.address;
  if (name(fd, reinterpret_cast<sockaddr*>(&endpoint.address), &size) == 0) endpoint.size = size;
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
  if (endpoint.size > 0 && endpoint.address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(endpoint.address);
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return {};
    std::string host = text;
    if (v6.sin6_scope_id != 0) host += "%" + ZoneText(v6.sin6_addr, v6.sin6_scope_id);
    return host;
  }
  // An end the kernel did not name reads as the unspecified IPv4 address.
  in_addr v4{};
  if (endpoint.size > 0) v4 = reinterpret_cast<const sockaddr_in&>(endpoint.address).sin_addr;
  ::inet_ntop(AF_INET, &v4, text, sizeof text);
  return text;
}

std::string EndpointText(const Endpoint& endpoint) {
  uint16_t port = 0;
  if (endpoint.size > 0) {
    port = endpoint.address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(endpoint.address).sin6_port
                                                  : reinterpret_cast<const sockaddr_in&>(endpoint.address).sin_port;
  }
  const std::string host = AddressText(endpoint);
  const bool v6 = endpoint.size > 0 && endpoint.address.ss_family == AF_INET6;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(ntohs(port));
}

}  // namespace quorvel::server
