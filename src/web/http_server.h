#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>

#include <httplib.h>

// This server drives the library's own request handling (the protected
// process_request, the private virtual process_and_close_socket and the
// timeout members), which are not its public interface and change between
// releases: another release needs this file read against it first.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "the console's HTTP server is written against cpp-httplib 0.11.4's internals");

namespace quorvel::web {

// The library's HTTP server with bounds on what one request can make it read
// and keep: the request line and headers together, and the body. The library
// alone checks a header line's length only after buffering all of it, and
// does not bound chunked or compressed bodies.
//
// It also bounds what slow or many connections can hold. The library's
// accept loop stays; each accepted socket is handed to one reactor thread
// (epoll) that reads request lines and headers without a worker, under a
// total deadline, and passes a connection to the worker pool only once its
// headers are in. Between requests a kept-alive connection waits in the
// reactor too, and an answer a handler asks to delay is held there and
// written when due, so a delay costs no worker. Connections are capped per
// client address and in all; the queue of requests waiting for a worker is
// bounded (over it: 503); one address's requests take at most half the
// workers at once.
//
// Thread safety: as httplib::Server; each request is served on one of the
// pool's workers.
class BoundedHttpServer : public httplib::Server {
 public:
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr size_t kMaxBodyBytes = 1024 * 1024;
  // From a request's first byte to its last header line; also from the
  // headers to the end of the body.
  static constexpr std::chrono::seconds kRequestDeadline{10};
  static constexpr size_t kMaxConnectionsPerAddress = 32;
  static constexpr size_t kMaxConnections = 1024;
  static constexpr size_t kWorkers = 8;
  static constexpr size_t kMaxBusyPerAddress = kWorkers / 2;
  static constexpr size_t kMaxQueuedRequests = 64;
  // Connections the kernel completes before they are accepted.
  static constexpr int kListenBacklog = 128;

  BoundedHttpServer();
  ~BoundedHttpServer() override;

  // bind_to_port with a listen queue of kListenBacklog: with the library's
  // 5, a few connections opened at once overflow it and wait for the
  // client's retry a second later.
  bool Bind(const std::string& host, int port);

  // Closes the listening socket, so a listen in progress returns; also
  // before listening starts, which the library's stop() ignores.
  void Close();

  // From a handler: the answer to the request it handles goes out no
  // sooner than delay from now. The worker does not wait; the reactor
  // writes the answer when it is due.
  static void DelayAnswer(std::chrono::milliseconds delay);

  class Reactor;

 private:
  // Called by the library's accept loop for each new socket (on that
  // thread, through the inline task queue): hands it to the reactor.
  bool process_and_close_socket(socket_t sock) override;

  friend class Reactor;
  std::atomic<Reactor*> reactor_{nullptr};
};

// 0 when the request's body may be read; otherwise the status that refuses
// it: 413 for a declared length over the bound, 415 for a compressed body.
int BodyRefusal(const httplib::Request& req);

}  // namespace quorvel::web
