#pragma once

#include <cstddef>

#include <httplib.h>

namespace quorvel::web {

// The library's HTTP server with bounds on what one request can make it read
// and keep: the request line and headers together, and the body. The library
// alone checks a header line's length only after buffering all of it, and
// does not bound chunked or compressed bodies.
//
// Thread safety: as httplib::Server; each connection is served on one of the
// library's pool threads.
class BoundedHttpServer : public httplib::Server {
 public:
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr size_t kMaxBodyBytes = 1024 * 1024;

  BoundedHttpServer();

  // Closes the listening socket, so a listen in progress returns; also
  // before listening starts, which the library's stop() ignores.
  void Close();

 private:
  // Serves one connection: the library's keep-alive loop over a socket
  // stream that refuses to read past the current request's allowance.
  bool process_and_close_socket(socket_t sock) override;
};

// 0 when the request's body may be read; otherwise the status that refuses
// it: 413 for a declared length over the bound, 415 for a compressed body.
int BodyRefusal(const httplib::Request& req);

}  // namespace quorvel::web
