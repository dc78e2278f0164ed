#pragma once

// Shared pieces of the exact-bytes tests: one server process per test suite,
// and tables of request words against the reply bytes they must get.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_process.h"

namespace quorvel::testing {

// A suite whose tests share one server process, started before the first test.
class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline ServerProcess* server_ = nullptr;
};

struct Exchange {
  std::vector<std::string> words;
  std::string reply;
};

inline void ExpectReplies(Client& client, const std::vector<Exchange>& exchanges) {
  for (const Exchange& e : exchanges) {
    std::string shown;
    for (const auto& w : e.words) shown += w + " ";
    EXPECT_EQ(client.Call(e.words), e.reply) << shown;
  }
}

inline const std::string kNotInteger = "-ERR value is not an integer or out of range\r\n";

// The two wordings of the argument-count error.
inline std::string CountError(const std::string& name) {
  return "-ERR wrong number of arguments for '" + name + "' command\r\n";
}
inline std::string BareCountError(const std::string& name) { return "-ERR wrong number of arguments for " + name + "\r\n"; }

// The number of an integer reply.
inline int64_t IntegerOf(const std::string& reply) {
  EXPECT_EQ(reply.front(), ':') << reply;
  return std::stoll(reply.substr(1));
}

}  // namespace quorvel::testing
