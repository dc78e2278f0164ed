// Clients changing one sorted set at once while others read it: no update is
// lost, and every read sees a whole, ordered set.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "in_process_server.h"

namespace quorvel::testing {
namespace {

// Members of a reply to ZRANGE ... WITHSCORES: every other bulk string.
std::vector<std::string> BulkStrings(const std::string& reply) {
  std::vector<std::string> items;
  size_t pos = reply.find("\r\n") + 2;  // past the array header
  while (pos < reply.size()) {
    const size_t lineEnd = reply.find("\r\n", pos);
    const size_t length = std::stoul(reply.substr(pos + 1, lineEnd - pos - 1));
    items.push_back(reply.substr(lineEnd + 2, length));
    pos = lineEnd + 2 + length + 2;
  }
  return items;
}

TEST(ZSetConcurrency, WritersAndReadersOnOneSet) {
  InProcessServer server;
  constexpr int kWriters = 6;
  constexpr int kReaders = 3;
  constexpr int kRounds = 300;
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Client client(server.port());
      std::string batch, expected;
      for (int i = 0; i < kRounds; ++i) {
        const std::string own = std::to_string(w) + ":" + std::to_string(i);
        // Each writer adds its own members and takes one away again, and all
        // of them bump one shared member.
        batch += BulkArray({"ZADD", "z", std::to_string(i), own}) + BulkArray({"ZINCRBY", "z", "1", "shared"});
        expected += ":1\r\n";
        if (i % 3 == 0) {
          batch += BulkArray({"ZREM", "z", own});
          expected += ":1\r\n";
        }
      }
      client.Send(batch);
      std::string got;
      for (int i = 0; i < kRounds; ++i) {
        got += client.ReadReply();  // ZADD
        client.ReadReply();         // ZINCRBY: its value depends on the others
        if (i % 3 == 0) got += client.ReadReply();
      }
      if (got != expected) failures.fetch_add(1);
      writersLeft.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      Client client(server.port());
      while (writersLeft.load() > 0) {
        const std::vector<std::string> items = BulkStrings(client.Call({"ZRANGE", "z", "0", "-1", "WITHSCORES"}));
        // Scores never decrease along a reply.
        for (size_t i = 3; i < items.size(); i += 2) {
          if (std::stod(items[i]) < std::stod(items[i - 2])) failures.fetch_add(1);
        }
        const std::string card = client.Call({"ZCARD", "z"});
        if (card.empty() || card[0] != ':') failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  Client client(server.port());
  static_assert(kWriters * kRounds == 1800 && kWriters * (kRounds - kRounds / 3) + 1 == 1201);
  EXPECT_EQ(client.Call({"ZSCORE", "z", "shared"}), "$4\r\n1800\r\n");
  // Each writer removed every third of its members; plus the shared one.
  EXPECT_EQ(client.Call({"ZCARD", "z"}), ":1201\r\n");
}

}  // namespace
}  // namespace quorvel::testing
