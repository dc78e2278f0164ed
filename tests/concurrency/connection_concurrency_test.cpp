// Many clients pipelining at once while the statistics are read and the
// sweep removes expiring keys: replies stay in order and every command counts.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/types/string_value.h"
#include "in_process_server.h"

namespace quorvel::testing {
namespace {

TEST(ConnectionConcurrency, PipelinedClientsStatsAndSweepTogether) {
  InProcessServer server;
  // The start-up probe's AUTH, once or again after a slow first answer.
  const int64_t authBefore = server.cache().GetStats().CommandCount.at("AUTH");
  constexpr int kClients = 16;
  constexpr int kRounds = 200;
  std::atomic<bool> done{false};

  std::thread background([&] {
    // Keys that expire at once keep the sweep busy while clients run.
    int n = 0;
    while (!done.load()) {
      server.cache().GetDB(n % 16)->WithWriteAll([n](cache::Keyspace& k) {
        k.Set("k" + std::to_string(n), std::make_unique<cache::StringValue>("v"), 1);
      });
      (void)server.cache().GetStats();
      ++n;
    }
  });

  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(server.port());
      std::string batch;
      std::string expected;
      for (int i = 0; i < kRounds; ++i) {
        const std::string word = std::to_string(c) + ":" + std::to_string(i);
        batch += BulkArray({"ECHO", word}) + BulkArray({"SELECT", std::to_string(i % 16)}) + BulkArray({"NOPE"});
        expected += "$" + std::to_string(word.size()) + "\r\n" + word + "\r\n+OK\r\n-ERR unknown command 'NOPE'\r\n";
      }
      client.Send(batch);
      std::string got;
      for (int i = 0; i < 3 * kRounds; ++i) got += client.ReadReply();
      if (got != expected) failures.fetch_add(1);
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  background.join();

  EXPECT_EQ(failures.load(), 0);
  const cache::Stats stats = server.cache().GetStats();
  EXPECT_EQ(stats.CommandCount.at("ECHO"), kClients * kRounds);
  EXPECT_EQ(stats.CommandCount.at("NOPE"), kClients * kRounds);
  EXPECT_EQ(stats.CommandCount.at("AUTH"), authBefore + kClients);
}

}  // namespace
}  // namespace quorvel::testing
