// What the command port does against strangers: password guesses past an
// address's budget are answered slowly, connections that never authenticate
// are closed, and the built-in passwords are pointed out when the ports face
// other hosts.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server_process.h"

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kInvalidPassword = "-ERR invalid password\r\n";

std::string Repeat(const std::string& request, int times) {
  std::string batch;
  for (int i = 0; i < times; ++i) batch += request;
  return batch;
}

TEST(AuthBudget, GuessesPastTheBudgetWaitWhileOtherAddressesDoNot) {
  ServerProcess server;
  const std::string wrong = BulkArray({"AUTH", "wrong"});
  // Ten failures over two connections of one address: the budget, answered at once.
  Client first(server.port(), /*authenticate=*/false);
  Client guesser(server.port(), /*authenticate=*/false);
  first.Send(Repeat(wrong, 5));
  guesser.Send(Repeat(wrong, 5));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(first.ReadReply(), kInvalidPassword);
    ASSERT_EQ(guesser.ReadReply(), kInvalidPassword);
  }

  // Past it every answer waits, the right password's too (62 + 125 + 250 +
  // 500 ms), and the requests behind them wait their turn.
  const auto start = Clock::now();
  guesser.Send(Repeat(wrong, 3) + BulkArray({"AUTH", std::string(kTestPassword)}) + BulkArray({"PING"}));

  // Meanwhile another address, within its own budget, is not slowed.
  Client other(server.port(), /*authenticate=*/false, "127.0.0.2");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(other.Call({"AUTH", "wrong"}), kInvalidPassword);
  EXPECT_EQ(other.Call({"AUTH", std::string(kTestPassword)}), "+OK\r\n");
  EXPECT_EQ(other.Call({"PING"}), "+PONG\r\n");
  const auto otherDone = Clock::now();

  for (int i = 0; i < 3; ++i) EXPECT_EQ(guesser.ReadReply(), kInvalidPassword) << i;
  EXPECT_EQ(guesser.ReadReply(), "+OK\r\n");
  EXPECT_EQ(guesser.ReadReply(), "+PONG\r\n");
  const auto guesserDone = Clock::now();
  EXPECT_GE(guesserDone - start, 900ms);
  EXPECT_LT(otherDone, guesserDone);

  // One line for the address within ten seconds, none for the other.
  EXPECT_TRUE(server.WaitForOutput("Warning: 11 failed AUTH attempts from 127.0.0.1\n")) << server.Output();
  EXPECT_EQ(Count(server.Output(), "failed AUTH attempts"), 1u) << server.Output();
}

// Only connections that have not authenticated are closed; the one line
// about them comes at most once in ten seconds.
TEST(AuthDeadline, ConnectionsThatDoNotAuthenticateAreClosed) {
  ServerProcess server;
  const auto start = Clock::now();
  Client idle(server.port(), /*authenticate=*/false);
  Client refused(server.port(), /*authenticate=*/false);
  Client authenticated(server.port());
  EXPECT_EQ(refused.Call({"AUTH", "wrong"}), kInvalidPassword);
  EXPECT_EQ(idle.Call({"PING"}), "-ERR NOAUTH Authentication required\r\n");

  EXPECT_TRUE(idle.WaitClosed(15s));
  EXPECT_GE(Clock::now() - start, 9500ms);
  EXPECT_TRUE(refused.WaitClosed(3s));
  EXPECT_EQ(authenticated.Call({"PING"}), "+PONG\r\n");
  EXPECT_TRUE(server.WaitForOutput(
      "Warning: connections closed for not authenticating within 10 s: 1, the last from 127.0.0.1\n"))
      << server.Output();
  EXPECT_EQ(Count(server.Output(), "not authenticating"), 1u) << server.Output();
  EXPECT_EQ(Count(server.Output(), "Parse error"), 0u) << server.Output();
}

TEST(DefaultCredentials, WarnedAboutOnlyWhenAPortFacesOtherHosts) {
  const std::string commandPort =
      "Warning: the command port listens on 0.0.0.0 with the built-in password; set password in [server] of "
      "config.ini\n";
  const std::string console =
      "Warning: the console listens on 0.0.0.0 with the built-in password; set password in [web] of config.ini\n";
  const struct {
    std::string config;
    std::vector<std::string> warnings;
  } cases[] = {
      {"[server]\nhost = 0.0.0.0\nport = {port}\n[web]\nhost = localhost\nport = {web_port}\n", {commandPort}},
      {"[server]\nhost = 127.0.0.5\nport = {port}\n[web]\nhost = 0.0.0.0\nport = {web_port}\n", {console}},
      {"[server]\nhost = 0.0.0.0\nport = {port}\npassword = chosen\n[web]\nhost = 0.0.0.0\nport = {web_port}\n"
       "password = chosen\n",
       {}},
  };
  for (const auto& c : cases) {
    ServerProcess server(c.config);
    const std::string out = server.Output();
    size_t expected = 0;
    for (const std::string& line : c.warnings) {
      EXPECT_EQ(Count(out, line), 1u) << c.config << out;
      ++expected;
    }
    EXPECT_EQ(Count(out, "with the built-in password"), expected) << c.config << out;
  }
}

}  // namespace
}  // namespace quorvel::testing
