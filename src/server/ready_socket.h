#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <system_error>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace quorvel::server {

// A TCP socket of one epoll event loop. Its executor is the loop's own type,
// not the type-erased default, so the handlers of its waits copy a pointer,
// not a wrapper.
using LoopSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// A loop's socket whose reads and writes on its non-blocking descriptor are
// one system call each, with nothing around it. A wait for readiness
// (async_wait) reports what is already queued, an end of stream included, so
// a read that comes short has emptied the socket.
class ReadySocket : public LoopSocket {
 public:
  explicit ReadySocket(LoopSocket&& socket) : LoopSocket(std::move(socket)) {}

  // The bytes moved, else 0 with `ec` set (would_block when the socket is
  // not ready, eof once the peer has closed).
  size_t ReceiveNow(void* data, size_t size, std::error_code& ec) {
    const ssize_t n = ::recv(native_handle(), data, size, 0);
    if (n == 0 && size > 0) ec = asio::error::eof;
    return Moved(n, ec);
  }
  size_t SendNow(const void* data, size_t size, std::error_code& ec) {
    return Moved(::send(native_handle(), data, size, MSG_NOSIGNAL), ec);
  }

 private:
  static size_t Moved(ssize_t n, std::error_code& ec) {
    if (n >= 0) return static_cast<size_t>(n);
    ec.assign(errno, asio::error::get_system_category());
    return 0;
  }
};

}  // namespace quorvel::server
