// Read-modify-write commands from many clients at once: each runs as one
// critical section on its database, so no update is lost and no reader sees
// a command half done.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "in_process_server.h"

namespace quorvel::testing {
namespace {

// Runs body(clientIndex, client) on `clients` connections at once.
template <class F>
void OnConnections(InProcessServer& server, int clients, F body) {
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&server, &body, c] {
      Client client(server.port());
      body(c, client);
    });
  }
  for (auto& t : threads) t.join();
}

int64_t IntegerOf(const std::string& reply) {
  return reply.size() > 1 && reply[0] == ':' ? std::stoll(reply.substr(1)) : -1;
}

TEST(StringConcurrency, FiftyConnectionsIncrementOneKey) {
  InProcessServer server;
  constexpr int kClients = 50;
  constexpr int kRounds = 200;
  std::vector<std::vector<int64_t>> seen(kClients);
  OnConnections(server, kClients, [&](int c, Client& client) {
    std::string batch;
    for (int i = 0; i < kRounds; ++i) batch += BulkArray({"INCR", "counter"});
    client.Send(batch);
    for (int i = 0; i < kRounds; ++i) seen[c].push_back(IntegerOf(client.ReadReply()));
  });
  // Every value from 1 to 10000 was handed out exactly once, and each
  // client saw its own values rise.
  std::vector<int64_t> all;
  for (const auto& values : seen) {
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    all.insert(all.end(), values.begin(), values.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int64_t> expected(kClients * kRounds);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int64_t>(i) + 1;
  EXPECT_EQ(all, expected);
  Client check(server.port());
  EXPECT_EQ(check.Call({"GET", "counter"}), "$5\r\n10000\r\n");
}

TEST(StringConcurrency, ConcurrentAppendsLoseNothing) {
  InProcessServer server;
  constexpr int kClients = 20;
  constexpr int kRounds = 100;
  std::vector<std::vector<int64_t>> lengths(kClients);
  OnConnections(server, kClients, [&](int c, Client& client) {
    std::string batch;
    for (int i = 0; i < kRounds; ++i)
      batch += BulkArray({"APPEND", "log", std::to_string(c) + "." + std::to_string(i) + ";"});
    client.Send(batch);
    for (int i = 0; i < kRounds; ++i) lengths[c].push_back(IntegerOf(client.ReadReply()));
  });
  Client check(server.port());
  const std::string reply = check.Call({"GET", "log"});
  const std::string text = reply.substr(reply.find("\r\n") + 2, reply.size() - reply.find("\r\n") - 4);

  // Each client's pieces are all there, once each, in the order it sent them.
  std::map<int, int> nextPiece;
  size_t expectedLength = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t dot = text.find('.', start);
    const size_t end = text.find(';', start);
    ASSERT_NE(end, std::string::npos);
    const int c = std::stoi(text.substr(start, dot - start));
    EXPECT_EQ(std::stoi(text.substr(dot + 1, end - dot - 1)), nextPiece[c]++);
    start = end + 1;
  }
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(nextPiece[c], kRounds) << c;
    for (int i = 0; i < kRounds; ++i) expectedLength += std::to_string(c).size() + std::to_string(i).size() + 2;
  }
  EXPECT_EQ(text.size(), expectedLength);
  // Every APPEND reported a different length: no two saw the same old text.
  std::vector<int64_t> all;
  for (const auto& l : lengths) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.back(), static_cast<int64_t>(expectedLength));
}

TEST(StringConcurrency, MGetNeverSeesHalfAnMSet) {
  InProcessServer server;
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kRounds = 300;
  std::atomic<int> torn{0};
  std::atomic<int> readsWithData{0};
  OnConnections(server, kWriters + kReaders, [&](int c, Client& client) {
    for (int i = 0; i < kRounds; ++i) {
      if (c < kWriters) {
        const std::string v = std::to_string(c) + ":" + std::to_string(i) + std::string(i % 64, 'x');
        client.Call({"MSET", "a", v, "b", v, "c", v});
        continue;
      }
      // The three bulk strings of one reply must be equal.
      const std::string reply = client.Call({"MGET", "a", "b", "c"});
      std::vector<std::string> parts;
      for (size_t pos = reply.find('$'); pos != std::string::npos;) {
        const size_t lineEnd = reply.find("\r\n", pos);
        const size_t len = std::stoul(reply.substr(pos + 1, lineEnd - pos - 1));
        parts.push_back(reply.substr(lineEnd + 2, len));
        pos = reply.find('$', lineEnd + 2 + len);
      }
      if (parts.size() != 3 || parts[0] != parts[1] || parts[1] != parts[2]) torn.fetch_add(1);
      if (!parts.empty() && !parts[0].empty()) readsWithData.fetch_add(1);
    }
  });
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(readsWithData.load(), 0);
}

// Keys move between two names by RENAME, whose two names lie in different
// stripes mostly, while KEYS lists the database: every listing shows each
// moving key under exactly one of its names, and every key that stays.
TEST(StringConcurrency, KeysDuringRenamesShowsEachKeyOnce) {
  InProcessServer server;
  constexpr int kMovers = 4;
  constexpr int kListers = 2;
  constexpr int kStable = 200;
  constexpr int kRounds = 300;
  {
    Client setup(server.port());
    for (int i = 0; i < kStable; ++i) setup.Call({"SET", "stable:" + std::to_string(i), "v"});
    for (int c = 0; c < kMovers; ++c) setup.Call({"SET", "moving:" + std::to_string(c) + ":a", "v"});
  }
  std::atomic<int> wrong{0};
  OnConnections(server, kMovers + kListers, [&](int c, Client& client) {
    for (int i = 0; i < kRounds; ++i) {
      if (c < kMovers) {
        const std::string name = "moving:" + std::to_string(c) + ":";
        const bool even = i % 2 == 0;
        if (client.Call({"RENAME", name + (even ? "a" : "b"), name + (even ? "b" : "a")}) != "+OK\r\n") ++wrong;
        continue;
      }
      const std::string reply = client.Call({"KEYS", "*"});
      std::map<std::string, int> seen;
      for (size_t pos = reply.find('$'); pos != std::string::npos;) {
        const size_t lineEnd = reply.find("\r\n", pos);
        const size_t len = std::stoul(reply.substr(pos + 1, lineEnd - pos - 1));
        ++seen[reply.substr(lineEnd + 2, len)];
        pos = reply.find('$', lineEnd + 2 + len);
      }
      bool right = seen.size() == kStable + kMovers;
      for (const auto& [key, times] : seen) right = right && times == 1;
      for (int m = 0; m < kMovers; ++m) {
        const std::string name = "moving:" + std::to_string(m) + ":";
        right = right && seen.count(name + "a") + seen.count(name + "b") == 1;
      }
      if (!right) ++wrong;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quorvel::testing
