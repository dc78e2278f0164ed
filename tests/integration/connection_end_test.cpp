// Connections that end at awkward moments: a client that goes away while
// its replies are still being written, and a stop that finds one client
// waiting for requests and another whose replies wait for it to read.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "server_process.h"

namespace quorvel::testing {
namespace {

const std::string kAuthRequest = BulkArray({"AUTH", kTestPassword});

// Replies of 1 MiB pile up for clients that never read them, and the
// clients reset their connections while the server is still writing: the
// server drops what it was sending and goes on serving everyone else.
TEST(ConnectionEnd, ClientsGoneWhileTheirRepliesAreBeingWritten) {
  ServerProcess server;
  {
    Client setter(server.port());
    ASSERT_EQ(setter.Call({"SET", "big", std::string(1 << 20, 'x')}), "+OK\r\n");
  }
  std::string gets = kAuthRequest;
  for (int i = 0; i < 32; ++i) gets += BulkArray({"GET", "big"});
  for (int round = 0; round < 5; ++round) {
    std::vector<int> greedy;
    for (int i = 0; i < 8; ++i) {
      const int fd = ConnectLoopback(server.port(), 4096);
      ASSERT_EQ(::send(fd, gets.data(), gets.size(), MSG_NOSIGNAL), static_cast<ssize_t>(gets.size()));
      greedy.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * (round % 3)));
    for (const int fd : greedy) {
      const linger reset{1, 0};  // close with a reset, not an orderly end
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
    Client bystander(server.port());
    ASSERT_EQ(bystander.Call({"PING"}), "+PONG\r\n") << "round " << round;
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Output();
}

// At a stop, a client waiting to send requests has its read fail (the one
// line it gets); a client whose replies wait for it to read is closed
// without a line, its replies dropped.
TEST(ConnectionEnd, StopWithOneClientIdleAndOneNotReading) {
  ServerProcess server;
  Client idle(server.port());
  ASSERT_EQ(idle.Call({"SET", "big", std::string(1 << 20, 'x')}), "+OK\r\n");
  const int slow = ConnectLoopback(server.port(), 4096);
  std::string gets = kAuthRequest;
  for (int i = 0; i < 16; ++i) gets += BulkArray({"GET", "big"});
  ASSERT_EQ(::send(slow, gets.data(), gets.size(), MSG_NOSIGNAL), static_cast<ssize_t>(gets.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its replies back up
  server.Signal(SIGTERM);
  ASSERT_EQ(server.WaitExit(), 0) << server.Output();
  EXPECT_TRUE(OneClosedConnectionAfter(server.Output(), "RDB saved successfully at data/dump.rdb\n", server.port()))
      << server.Output();
  ::close(slow);
}

}  // namespace
}  // namespace quorvel::testing
