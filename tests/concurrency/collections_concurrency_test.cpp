// Many clients change one hash, one list and one set at once: every update
// lands, and every element popped comes out exactly once.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "in_process_server.h"

namespace quorvel::testing {
namespace {

constexpr int kClients = 8;
constexpr int kRounds = 300;
// The inner loops always run a full kBatch, so kRounds must be a multiple of it (300 / 50 = 6
// batches), or the last batch runs past kRounds and the totals stop matching.
constexpr int kBatch = 50;  // rounds per write, so neither side's socket buffer fills
// 8 × 300 = 2400 rounds in all.
constexpr int kTotal = kClients * kRounds;

// The text of a bulk-string reply, or "(nil)".
std::string BulkText(const std::string& reply) {
  // A null bulk reply, as from a pop on an empty key.
  if (reply == "$-1\r\n") return "(nil)";
  // For "$3\r\nabc\r\n" the text starts after the first CRLF and drops the trailing CRLF, giving
  // "abc".
  const size_t start = reply.find("\r\n") + 2;
  return reply.substr(start, reply.size() - start - 2);
}

TEST(CollectionsConcurrency, NoLostUpdatesOnOneHashListAndSet) {
  InProcessServer server;
  {
    // Fills queue and pool with "0".."2399", exactly one element for each round's LPOP and SPOP.
    Client setup(server.port());
    std::vector<std::string> push = {"RPUSH", "queue"};
    std::vector<std::string> add = {"SADD", "pool"};
    for (int i = 0; i < kTotal; ++i) {
      push.push_back(std::to_string(i));
      add.push_back(std::to_string(i));
    }
    ASSERT_EQ(setup.Call(push), ":" + std::to_string(kTotal) + "\r\n");
    ASSERT_EQ(setup.Call(add), ":" + std::to_string(kTotal) + "\r\n");
  }

  std::vector<std::vector<std::string>> popped(kClients);
  std::vector<std::string> errors(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(server.port());
      for (int first = 0; first < kRounds; first += kBatch) {
        std::string batch;
        for (int i = first; i < first + kBatch; ++i) {
          const std::string tag = std::to_string(c) + ":" + std::to_string(i);
          // Nine commands per round; every tag is unique, so HSET, RPUSH and SADD must each answer
          // :1, while HINCRBY and the three reads depend on other clients and go unchecked.
          batch += BulkArray({"HINCRBY", "hash", "counter", "1"}) + BulkArray({"HSET", "hash", tag, "v"}) +
                   BulkArray({"RPUSH", "list", tag}) + BulkArray({"LPOP", "queue"}) + BulkArray({"SADD", "set", tag}) +
                   BulkArray({"SPOP", "pool"}) + BulkArray({"LINDEX", "list", "-1"}) + BulkArray({"SCARD", "set"}) +
                   BulkArray({"HLEN", "hash"});
        }
        client.Send(batch);
        for (int i = first; i < first + kBatch; ++i) {
          // Sized to the nine commands, read back in the order they were sent.
          std::string replies[9];
          for (auto& reply : replies) reply = client.ReadReply();
          if (replies[1] != ":1\r\n" || replies[2] != ":1\r\n" || replies[4] != ":1\r\n") {
            // Each thread writes only its own slot; the last failing round is kept.
            errors[c] = "unexpected write reply in round " + std::to_string(i);
          }
          popped[c].push_back(BulkText(replies[3]));
          popped[c].push_back(BulkText(replies[5]));
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& error : errors) EXPECT_EQ(error, "");

  Client check(server.port());
  const std::string total = std::to_string(kTotal);
  EXPECT_EQ(check.Call({"HGET", "hash", "counter"}), "$" + std::to_string(total.size()) + "\r\n" + total + "\r\n");
  // The tag fields plus the counter field.
  EXPECT_EQ(check.Call({"HLEN", "hash"}), ":" + std::to_string(kTotal + 1) + "\r\n");
  EXPECT_EQ(check.Call({"LLEN", "list"}), ":" + std::to_string(kTotal) + "\r\n");
  EXPECT_EQ(check.Call({"SCARD", "set"}), ":" + std::to_string(kTotal) + "\r\n");
  EXPECT_EQ(check.Call({"LLEN", "queue"}), ":0\r\n");
  EXPECT_EQ(check.Call({"SCARD", "pool"}), ":0\r\n");

  // Each queue element and each pool member went to exactly one client.
  std::vector<std::string> all;
  for (const auto& mine : popped) all.insert(all.end(), mine.begin(), mine.end());
  std::vector<std::string> expected;
  // Each number is expected twice, once from the queue and once from the pool; sorting both
  // compares them as multisets, so a "(nil)" or a duplicate pop fails.
  for (int i = 0; i < kTotal; ++i) expected.insert(expected.end(), 2, std::to_string(i));
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

}  // namespace
}  // namespace quorvel::testing
