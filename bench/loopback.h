#pragma once

// What the whole-server benchmark programs share: a free loopback port for
// the server they start, and requests in the protocol's array form.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quorvel::bench {

// A loopback port nobody listens on at the moment of asking.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Appends one request: an array of bulk strings.
inline void AppendCommand(std::string& out, const std::vector<std::string>& words) {
  out.append("*").append(std::to_string(words.size())).append("\r\n");
  for (const std::string& w : words) out.append("$").append(std::to_string(w.size())).append("\r\n").append(w).append("\r\n");
}

inline std::string Command(const std::vector<std::string>& words) {
  std::string out;
  AppendCommand(out, words);
  return out;
}

}  // namespace quorvel::bench
