// A client that shuts down its sending side once its requests are out (what
// nc -N and shell scripts do) gets every reply and then sees the server
// close, however the requests and the end of its stream reach the server:
// in one go, while replies wait for the client to read them, or while a save
// that replies later runs. No socket is left half-closed on the server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "server_process.h"

namespace quorvel::testing {
namespace {

// A plain socket: Client cannot shut down one direction only.
class HalfClosingClient {
 public:
  // A receiveBuffer above zero fixes the socket's receive buffer, so the
  // server's replies back up quickly when it does not read.
  explicit HalfClosingClient(int port, int receiveBuffer = 0) : fd_(ConnectLoopback(port, receiveBuffer)) {}
  ~HalfClosingClient() { ::close(fd_); }
  HalfClosingClient(const HalfClosingClient&) = delete;
  HalfClosingClient& operator=(const HalfClosingClient&) = delete;

  void Send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void ShutdownWrite() const { ::shutdown(fd_, SHUT_WR); }

  // Reads until `size` bytes are here; what arrived when the timeout passes first.
  std::string Read(size_t size, std::chrono::milliseconds timeout = 2s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffered_.size() < size && Fill(deadline) > 0) {
    }
    std::string out = buffered_.substr(0, size);
    buffered_.erase(0, out.size());
    return out;
  }
  // Everything until the server closes, or nothing if it has not closed by the timeout.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds timeout = 2s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const ssize_t n = Fill(deadline);
      if (n == 0) return std::exchange(buffered_, {});
      if (n < 0) return std::nullopt;
    }
  }

 private:
  // The bytes received, 0 once the server has closed, -1 at the deadline.
  ssize_t Fill(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return -1;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) buffered_.append(buf, static_cast<size_t>(n));
    return n < 0 ? 0 : n;  // a reset ends the stream too
  }

  int fd_;
  std::string buffered_;
};

// Sockets on the port whose peer has closed but which the server still holds (CLOSE_WAIT).
int CloseWaitSockets(int port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const int localPort = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
      if (localPort == port && state == "08") ++count;
    }
  }
  return count;
}

const std::string kAuth = BulkArray({"AUTH", kTestPassword});

class HalfCloseTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(CloseWaitSockets(server_.port()), 0); }

  ServerProcess server_;
};

// The end of the stream often arrives with the requests, before the server
// has looked at the socket. Half the clients authenticate first, so their
// requests come to a connection already waiting for them.
TEST_F(HalfCloseTest, RequestsAndEndOfStreamTogether) {
  for (int i = 0; i < 200; ++i) {
    HalfClosingClient client(server_.port());
    const bool waiting = i % 2 == 0;
    if (waiting) {
      client.Send(kAuth);
      ASSERT_EQ(client.Read(5), "+OK\r\n");
    }
    const std::string key = "k" + std::to_string(i);
    client.Send((waiting ? "" : kAuth) + BulkArray({"PING"}) + BulkArray({"SET", key, "v"}));
    client.ShutdownWrite();
    ASSERT_EQ(client.ReadToEnd(), std::string(waiting ? "" : "+OK\r\n") + "+PONG\r\n+OK\r\n") << "try " << i;
  }
}

// The server waits for the client to read its replies when more requests
// and the end of the stream come: once the client reads, those requests are
// answered too, and then the server closes.
TEST_F(HalfCloseTest, EndOfStreamWhileRepliesWait) {
  const std::string value(1024 * 1024, 'x');
  {
    Client setter(server_.port());
    ASSERT_EQ(setter.Call({"SET", "big", value}), "+OK\r\n");
  }
  std::string requests = kAuth;
  std::string replies = "+OK\r\n";
  for (int i = 0; i < 4; ++i) {
    requests += BulkArray({"GET", "big"});
    replies += Bulk(value);
  }
  replies += "+PONG\r\n+PONG\r\n";
  for (int i = 0; i < 5; ++i) {
    HalfClosingClient client(server_.port(), 8192);
    client.Send(requests);
    std::this_thread::sleep_for(20ms);  // the server fills the socket and waits
    client.Send(BulkArray({"PING"}) + BulkArray({"PING"}));
    client.ShutdownWrite();
    const auto got = client.ReadToEnd(5s);
    ASSERT_TRUE(got.has_value()) << "try " << i << ": the server did not close";
    // The size first, so that a failure does not print 4 MiB.
    ASSERT_EQ(got->size(), replies.size()) << "try " << i;
    ASSERT_TRUE(*got == replies) << "try " << i;
  }
}

// SAVE replies from the save thread; requests and the end of the stream that
// come meanwhile are served after its reply.
TEST_F(HalfCloseTest, EndOfStreamDuringSave) {
  {
    Client setter(server_.port());
    // Enough data that the save takes a while.
    ASSERT_EQ(setter.Call({"SET", "big", std::string(8 * 1024 * 1024, 'x')}), "+OK\r\n");
  }
  for (int i = 0; i < 20; ++i) {
    HalfClosingClient client(server_.port());
    client.Send(kAuth + BulkArray({"SAVE"}));
    std::this_thread::sleep_for(2ms);
    client.Send(BulkArray({"PING"}));
    client.ShutdownWrite();
    ASSERT_EQ(client.ReadToEnd(5s), "+OK\r\n+OK\r\n+PONG\r\n") << "try " << i;
  }
}

}  // namespace
}  // namespace quorvel::testing
