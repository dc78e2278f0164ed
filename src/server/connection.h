#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "resp/parser.h"
#include "server/request.h"

namespace quorvel::server {

class Server;

// One client of the command port, served by one coroutine on its event loop.
// It reads what has arrived, runs every complete request in order and writes
// the batch of replies with one write.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, asio::ip::tcp::socket socket);

  asio::awaitable<void> Run();
  // Thread-safe: closes the socket on the connection's own loop; the pending
  // read then fails and the task ends.
  void CloseFromServer();

 private:
  asio::awaitable<void> Serve();
  // Runs the deferred request's work and gives its reply once it is done.
  asio::awaitable<std::string> AwaitDeferred();
  // Runs every complete request in the buffer; false when the connection must end.
  bool RunBufferedRequests();
  void Execute(std::string_view request);
  void PrepareRead();
  std::string ReadErrorText(const std::error_code& ec) const;

  Server& server_;
  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint local_;
  asio::ip::tcp::endpoint remote_;
  resp::Parser parser_;
  std::vector<char> in_;
  size_t begin_ = 0;  // first byte of the request being read
  size_t end_ = 0;    // end of the bytes received
  std::string out_;
  std::exception_ptr failure_;  // a request that threw; rethrown once the replies before it are sent
  std::string name_;  // the upper-cased command name of the request being run
  std::vector<std::string_view> args_;
  Session session_;
  bool closedByServer_ = false;
  DeferredReply deferred_;  // a request in the batch whose reply comes later
};

}  // namespace quorvel::server
