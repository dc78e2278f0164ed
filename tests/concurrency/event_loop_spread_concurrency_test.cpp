// Every event loop accepts on a listening socket of its own, so a burst of
// new connections is spread over the loops by the kernel instead of queueing
// behind one accepting thread; each loop counts the connections it serves
// until they end.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "in_process_server.h"

namespace quorvel::testing {
namespace {

int64_t Total(const std::vector<int64_t>& counts) { return std::accumulate(counts.begin(), counts.end(), int64_t{0}); }

TEST(EventLoopSpread, ABurstOfConnectionsGivesEveryLoopAShare) {
  constexpr size_t kLoops = 4;
  constexpr int kClients = 128;
  InProcessServer server(kLoops);
  // The start-up probe's connection may still be on its way out.
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       Total(server.server().ConnectionsPerLoop()) != 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(server.port()));
  for (auto& client : clients) ASSERT_EQ(client->Call({"PING"}), "+PONG\r\n");

  const std::vector<int64_t> counts = server.server().ConnectionsPerLoop();
  ASSERT_EQ(counts.size(), kLoops);
  EXPECT_EQ(Total(counts), kClients);
  // The kernel hashes each connection's addresses and ports to one of the
  // sockets: 32 a loop on average; fewer than 8 on any loop about twice in
  // 10^8 runs.
  for (size_t i = 0; i < kLoops; ++i) EXPECT_GE(counts[i], 8) << "loop " << i;

  clients.clear();
  bool drained = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       !drained && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    drained = Total(server.server().ConnectionsPerLoop()) == 0;
  }
  EXPECT_TRUE(drained);
}

}  // namespace
}  // namespace quorvel::testing
