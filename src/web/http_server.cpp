#include "web/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

namespace quorvel::web {
namespace {

using Millis = std::chrono::milliseconds;

Millis ToMillis(time_t sec, time_t usec) { return Millis(sec * 1000 + usec / 1000); }

// A connection's socket, read through a small buffer. Each request gets an
// allowance of bytes; once it is spent, reads fail and the connection ends
// after the current answer.
class LimitedSocketStream final : public httplib::Stream {
 public:
  LimitedSocketStream(int fd, Millis readTimeout, Millis writeTimeout)
      : fd_(fd), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  void Allow(size_t bytes) { allowance_ = bytes; }
  void EndAfterRequest() { ending_ = true; }
  bool Ending() const { return ending_; }

  // Waits up to timeout for the next request; false once the server stops.
  bool WaitForRequest(Millis timeout, const std::atomic<socket_t>& listener) {
    if (start_ < end_) return true;
    // Short slices, so a stopping server is noticed soon.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (listener != INVALID_SOCKET) {
      const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const int ready = Poll(POLLIN, std::min(left, Millis(100)));
      if (ready != 0) return ready > 0;
    }
    return false;
  }

  bool is_readable() const override { return start_ < end_ || Poll(POLLIN, readTimeout_) > 0; }
  bool is_writable() const override { return Poll(POLLOUT, writeTimeout_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (allowance_ == 0) {
      ending_ = true;
      return -1;
    }
    if (start_ == end_) {
      if (Poll(POLLIN, readTimeout_) <= 0) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      start_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min({size, allowance_, end_ - start_});
    std::memcpy(ptr, buffer_ + start_, n);
    start_ += n;
    allowance_ -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (Poll(POLLOUT, writeTimeout_) <= 0) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // >0 ready, 0 timed out, <0 failed.
  int Poll(short events, Millis timeout) const {
    pollfd p{fd_, events, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void Address(int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (query(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  int fd_;
  Millis readTimeout_;
  Millis writeTimeout_;
  size_t allowance_ = 0;
  bool ending_ = false;
  char buffer_[4096];
  size_t start_ = 0;
  size_t end_ = 0;
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

}  // namespace

int BodyRefusal(const httplib::Request& req) {
  const std::string encoding = req.get_header_value("Content-Encoding");
  if (!encoding.empty() && !EqualsIgnoringCase(encoding, "identity")) return 415;
  if (req.has_header("Content-Length")) {
    const std::string text = req.get_header_value("Content-Length");
    uint64_t length = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && length > BoundedHttpServer::kMaxBodyBytes)) {
      return 413;
    }
  }
  return 0;
}

BoundedHttpServer::BoundedHttpServer() {
  set_payload_max_length(kMaxBodyBytes);
  // Reuse the address of a closed listener, but never share a live one: the
  // library's default would let a second process bind the same port.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A client that asks before sending its body hears the refusal at once.
  set_expect_100_continue_handler([](const httplib::Request& req, httplib::Response& res) {
    const int refusal = BodyRefusal(req);
    if (refusal == 0) return 100;
    res.status = refusal;
    return refusal;
  });
  set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const int refusal = BodyRefusal(req);
    if (refusal == 0) return HandlerResponse::Unhandled;
    res.status = refusal;
    return HandlerResponse::Handled;
  });
}

void BoundedHttpServer::Close() {
  const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock == INVALID_SOCKET) return;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

bool BoundedHttpServer::process_and_close_socket(socket_t sock) {
  LimitedSocketStream stream(sock, ToMillis(read_timeout_sec_, read_timeout_usec_),
                             ToMillis(write_timeout_sec_, write_timeout_usec_));
  bool served = false;
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!stream.WaitForRequest(Millis(keep_alive_timeout_sec_ * 1000), svr_sock_)) break;
    stream.Allow(kMaxHeaderBytes);
    bool closed = false;
    served = process_request(stream, left == 1, closed, [&](httplib::Request& req) {
      // The headers are in: from here on the allowance is the body's.
      if (BodyRefusal(req) != 0) {
        // The body stays unread, so the connection cannot carry another request.
        stream.EndAfterRequest();
        req.headers.erase("Connection");
        req.set_header("Connection", "close");
      }
      stream.Allow(kMaxBodyBytes);
      // A request with neither length nor chunked coding has no body; the
      // library would otherwise wait for the peer to close.
      if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) req.set_header("Content-Length", "0");
      // Brotli at the library's setting costs seconds on a large page; gzip
      // or nothing.
      const std::string accepted = req.get_header_value("Accept-Encoding");
      req.headers.erase("Accept-Encoding");
      if (accepted.find("gzip") != std::string::npos) req.set_header("Accept-Encoding", "gzip");
    });
    if (!served || closed || stream.Ending()) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace quorvel::web
