#pragma once

// What the whole-server benchmark programs and the tests' harness share: a
// free loopback port for the server they start, and requests in the
// protocol's array form. (Replies are framed by client/resp_reply.h.)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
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

inline void AppendBulk(std::string& out, std::string_view text) {
  out.append("$").append(std::to_string(text.size())).append("\r\n").append(text).append("\r\n");
}

// Appends one request: an array of bulk strings, from any range of words.
template <class Words>
void AppendCommand(std::string& out, const Words& words) {
  out.append("*").append(std::to_string(std::size(words))).append("\r\n");
  for (std::string_view word : words) AppendBulk(out, word);
}

inline std::string Command(std::initializer_list<std::string_view> words) {
  std::string out;
  AppendCommand(out, words);
  return out;
}

inline std::string Command(const std::vector<std::string>& words) {
  std::string out;
  AppendCommand(out, words);
  return out;
}

}  // namespace quorvel::bench
