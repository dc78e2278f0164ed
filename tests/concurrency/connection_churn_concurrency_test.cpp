// Clients making requests while other threads connect and hang up as fast as
// they can, then a stop with connections still arriving: every reply is right
// and the stop ends. Under ThreadSanitizer this checks how each new connection
// passes from the acceptor to its event loop. It runs QUORVEL_SOAK_SECONDS
// (default 2) before the stop.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "in_process_server.h"

namespace quorvel::testing {
namespace {

std::chrono::seconds SoakDuration() {
  const char* text = std::getenv("QUORVEL_SOAK_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 2);
}

// Connects and hangs up without a request; with reset, the hang-up is an RST.
void ConnectAndDrop(int port, bool reset) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && reset) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(fd);
}

TEST(ConnectionChurn, RequestsStayRightWhileConnectionsComeAndGoAndTheStopEnds) {
  constexpr int kWorkers = 24;
  constexpr int kChurners = 4;
  constexpr int kPipeline = 8;
  auto server = std::make_unique<InProcessServer>();
  const int port = server->port();
  const auto deadline = std::chrono::steady_clock::now() + SoakDuration();

  std::atomic<bool> stopping{false};
  std::atomic<int> wrongReplies{0};
  std::atomic<int> churnFailures{0};
  std::atomic<long> churnCycles{0};

  std::vector<std::thread> churners;
  for (int t = 0; t < kChurners; ++t) {
    churners.emplace_back([&, t] {
      for (long i = 0; !stopping.load(); ++i) {
        // Three kinds of short connection in turn: dropped at once, reset at
        // once, and one that authenticates and makes a request.
        switch ((i + t) % 3) {
          case 0:
            ConnectAndDrop(port, false);
            break;
          case 1:
            ConnectAndDrop(port, true);
            break;
          default:
            try {
              Client client(port);
              if (client.Call({"PING"}) != "+PONG\r\n") churnFailures.fetch_add(1);
            } catch (const std::exception&) {
              churnFailures.fetch_add(1);
            }
        }
        churnCycles.fetch_add(1);
      }
    });
  }

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      Client client(port);
      const std::string counter = "count:" + std::to_string(w);
      for (long round = 1; std::chrono::steady_clock::now() < deadline; ++round) {
        std::string batch;
        std::string expected;
        for (int i = 0; i < kPipeline; ++i) {
          const std::string key = "w" + std::to_string(w) + ":" + std::to_string(i);
          const std::string value = std::to_string(round);
          batch += BulkArray({"SET", key, value}) + BulkArray({"GET", key});
          expected += "+OK\r\n" + Bulk(value);
        }
        batch += BulkArray({"INCR", counter});
        expected += ":" + std::to_string(round) + "\r\n";
        client.Send(batch);
        std::string got;
        for (int i = 0; i < 2 * kPipeline + 1; ++i) got += client.ReadReply();
        if (got != expected) {
          wrongReplies.fetch_add(1);
          return;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(wrongReplies.load(), 0);

  // Connections keep arriving through the stop; those cut short by it are
  // not failures.
  const int failuresBeforeStop = churnFailures.load();
  server.reset();
  stopping = true;
  for (auto& t : churners) t.join();
  EXPECT_EQ(failuresBeforeStop, 0);
  EXPECT_GT(churnCycles.load(), 0);
}

// Stops landing while connections pour in, many times over: each stop ends.
// The accepting thread once finished on seeing the stop begun, before the
// stop had asked it to close the listener, and the stop then waited forever.
TEST(ConnectionChurn, EveryStopEndsWhileConnectionsPourIn) {
  constexpr int kStops = 100;
  constexpr int kConnectors = 4;
  for (int stop = 0; stop < kStops; ++stop) {
    auto server = std::make_unique<InProcessServer>();
    const int port = server->port();
    std::atomic<bool> stopped{false};
    std::vector<std::thread> connectors;
    for (int t = 0; t < kConnectors; ++t) {
      connectors.emplace_back([&] {
        while (!stopped.load()) ConnectAndDrop(port, false);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server.reset();
    stopped = true;
    for (auto& t : connectors) t.join();
  }
}

}  // namespace
}  // namespace quorvel::testing
