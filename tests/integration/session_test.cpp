// Exact reply bytes of the connection commands, as a client sees them.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "reply_table.h"

namespace quorvel::testing {
namespace {

class SessionTest : public SharedServerTest {};

TEST_F(SessionTest, AuthenticationGate) {
  Client client(server_->port(), /*authenticate=*/false);
  ExpectReplies(client, {
                            {{"PING"}, "-ERR NOAUTH Authentication required\r\n"},
                            {{"QUIT"}, "-ERR NOAUTH Authentication required\r\n"},
                            {{"SELECT", "1"}, "-ERR NOAUTH Authentication required\r\n"},
                            {{"NOSUCH"}, "-ERR NOAUTH Authentication required\r\n"},
                            {{"AUTH"}, "-ERR wrong number of arguments for 'AUTH' command\r\n"},
                            {{"AUTH", "a", "b"}, "-ERR wrong number of arguments for 'AUTH' command\r\n"},
                            {{"AUTH", "wrong"}, "-ERR invalid password\r\n"},
                            {{"auth", std::string(kTestPassword)}, "+OK\r\n"},
                            {{"PING"}, "+PONG\r\n"},
                            {{"AUTH", "wrong"}, "-ERR invalid password\r\n"},
                            {{"PING"}, "+PONG\r\n"},  // stays authenticated
                        });
}

TEST_F(SessionTest, ConnectionCommands) {
  Client client(server_->port());
  ExpectReplies(client, {
                            {{"ping"}, "+PONG\r\n"},
                            {{"Ping"}, "+PONG\r\n"},
                            {{"PING", "hello"}, "+PONG\r\n"},
                            {{"ECHO", "hi"}, "$2\r\nhi\r\n"},
                            {{"ECHO", ""}, "$0\r\n\r\n"},
                            {{"ECHO"}, "-ERR wrong number of arguments for 'ECHO' command\r\n"},
                            {{"ECHO", "a", "b"}, "-ERR wrong number of arguments for 'ECHO' command\r\n"},
                            {{"QUIT"}, "+OK\r\n"},
                            {{"PING"}, "+PONG\r\n"},  // QUIT closes nothing
                            {{"foo"}, "-ERR unknown command 'FOO'\r\n"},
                            {{"héllo"}, "-ERR unknown command 'HÉLLO'\r\n"},
                            {{"SELECT", "15"}, "+OK\r\n"},
                            {{"SELECT", "+3"}, "+OK\r\n"},
                            {{"SELECT", "16"}, "-ERR invalid DB index\r\n"},
                            {{"SELECT", "-1"}, "-ERR invalid DB index\r\n"},
                            {{"SELECT", "x"}, "-ERR invalid DB index\r\n"},
                            {{"SELECT"}, "-ERR wrong number of arguments for 'SELECT' command\r\n"},
                        });
  client.Send("*0\r\n");
  EXPECT_EQ(client.ReadReply(), "-ERR invalid command\r\n");
  client.Send("+PING\r\n");
  EXPECT_EQ(client.ReadReply(), "-ERR invalid command\r\n");
  EXPECT_EQ(client.Call({"PING"}), "+PONG\r\n");  // still open
}

TEST_F(SessionTest, TenThousandPipelinedPingsInOneWrite) {
  Client client(server_->port());
  std::string batch;
  for (int i = 0; i < 10000; ++i) batch += "*1\r\n$4\r\nPING\r\n";
  std::thread writer([&] { client.Send(batch); });
  std::string replies;
  for (int i = 0; i < 10000; ++i) replies += client.ReadReply();
  writer.join();
  std::string expected;
  for (int i = 0; i < 10000; ++i) expected += "+PONG\r\n";
  EXPECT_EQ(replies, expected);
}

TEST_F(SessionTest, RequestDribbledOneBytePerWrite) {
  Client client(server_->port());
  const std::string request = BulkArray({"ECHO", "dribble\r\nme"}) + "*2\n$4\nECHO\n$1\nk\n";
  for (char c : request) {
    client.Send(std::string_view(&c, 1));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(client.ReadReply(), "$11\r\ndribble\r\nme\r\n");
  EXPECT_EQ(client.ReadReply(), "$1\r\nk\r\n");
}

TEST_F(SessionTest, BadInputEndsOnlyItsOwnConnection) {
  Client bystander(server_->port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PING\r\n", "Parse error: unknown type: P"},
      {"*x\r\n", "Parse error: invalid number \"x\""},
      {"*1\r\n$-5\r\n", "Parse error: invalid bulk length \"-5\""},
      {"*1\r\n$999999999999\r\n", "Parse error: bulk length 999999999999 over the limit"},
      {"*2\r\n$4\r\nECHO\r\n$20000\r\n", "Parse error: bulk length 20000 over the limit of 16384"},
  };
  for (const auto& [bytes, line] : cases) {
    Client offender(server_->port(), /*authenticate=*/std::string(bytes).find("ECHO") == std::string::npos);
    offender.Send(bytes);
    EXPECT_TRUE(offender.WaitClosed()) << bytes;
    EXPECT_TRUE(server_->WaitForOutput(line)) << line;
    EXPECT_EQ(bystander.Call({"PING"}), "+PONG\r\n");
  }
  // Disconnecting in the middle of a payload is reported; between requests it is silent.
  {
    Client quitter(server_->port());
    quitter.Send("*2\r\n$4\r\nECHO\r\n$10\r\nabc");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(server_->WaitForOutput("Parse error: unexpected EOF"));
  EXPECT_EQ(bystander.Call({"PING"}), "+PONG\r\n");
}

// Requests cut at awkward places, with pauses that let the server wait for the
// rest: the first read of a connection that holds nothing is a short one, and
// what it leaves unfinished must carry over into the following reads.
TEST_F(SessionTest, RequestsArrivingInPiecesAreServedWhole) {
  // An ECHO request of exactly `size` bytes.
  const auto echoOfSize = [](size_t size) {
    for (size_t length = 0;; ++length) {
      const std::string request = BulkArray({"ECHO", std::string(length, 'e')});
      if (request.size() == size) return request;
    }
  };
  const std::string big(70000, 'b');
  const std::string bigSet = BulkArray({"SET", "pieces", big});
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    size_t replies;
  };
  const std::string echo511 = echoOfSize(511), echo512 = echoOfSize(512), echo513 = echoOfSize(513);
  const std::vector<Case> cases = {
      {"inside the header", {"*2\r\n$4\r\nEC", "HO\r\n$2\r\nhi\r\n"}, 1},
      {"one byte at a time", {"*1\r\n", "$", "4", "\r", "\n", "PI", "NG\r\n"}, 1},
      {"exactly the first read", {echo512, BulkArray({"PING"})}, 2},
      {"one byte over the first read", {echo513}, 1},
      {"first read full, rest later", {echo513.substr(0, 512), echo513.substr(512)}, 1},
      {"whole request then a partial one", {echo511 + "*", "1\r\n$4\r\nPING\r\n"}, 2},
      {"large payload begun in the first read",
       {bigSet.substr(0, 300), bigSet.substr(300, 40000), bigSet.substr(40300)},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->port());
    std::string sent;
    for (const std::string& piece : c.pieces) {
      client.Send(piece);
      sent += piece;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::string> replies;
    for (size_t i = 0; i < c.replies; ++i) replies.push_back(client.ReadReply());
    if (sent == bigSet) {
      EXPECT_EQ(replies[0], "+OK\r\n");
      EXPECT_EQ(client.Call({"GET", "pieces"}), Bulk(big));
    } else if (sent.starts_with("*1\r\n$4\r\nPING")) {
      EXPECT_EQ(replies[0], "+PONG\r\n");
    } else {
      // Every ECHO answers with its own argument; a PING after it with PONG.
      const size_t argStart = sent.find("\r\n", sent.find("ECHO") + 6) + 2;
      const size_t argEnd = sent.find("\r\n", argStart);
      EXPECT_EQ(replies[0], Bulk(sent.substr(argStart, argEnd - argStart)));
      if (c.replies == 2) {
        EXPECT_EQ(replies[1], "+PONG\r\n");
      }
    }
    EXPECT_EQ(client.Call({"PING"}), "+PONG\r\n");
  }
}

TEST_F(SessionTest, NestingDeeperThanThirtyTwoIsRefused) {
  Client client(server_->port());
  std::string deep = "*2\r\n$4\r\nECHO\r\n";
  for (int i = 0; i < 33; ++i) deep += "*1\r\n";
  client.Send(deep);
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(server_->WaitForOutput("Parse error: arrays nested more than 32 deep"));
}

// Running out of memory while reading one client's request ends that
// connection with "Panic recovered", and the server goes on serving others.
// Sanitizer runtimes reserve far more address space than the cap allows.
#ifndef QUORVEL_SANITIZED
TEST(SessionFailure, ExceptionInOneRequestEndsOnlyThatConnection) {
  ServerProcess server(ServerProcess::DefaultConfig(), true, 256u << 20);
  Client bystander(server.port());
  Client greedy(server.port());
  const std::string header = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$400000000\r\n";
  greedy.Send(header);
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 400 && server.Output().find("Panic recovered") == std::string::npos; ++i) greedy.Send(chunk);
  EXPECT_TRUE(server.WaitForOutput("Panic recovered: std::bad_alloc"));
  EXPECT_TRUE(greedy.WaitClosed());
  EXPECT_EQ(bystander.Call({"ECHO", "still here"}), "$10\r\nstill here\r\n");
}

// A request that fails while its reply is being built ends the connection, but
// the requests pipelined before it have run, so their replies still arrive;
// nothing of the failed reply does.
TEST(SessionFailure, RepliesBeforeAFailedRequestStillArrive) {
  // The cap leaves room for the thread stacks of the event loops, the save
  // thread and the console's workers.
  ServerProcess server(ServerProcess::DefaultConfig(), true, 384u << 20);
  Client client(server.port());
  const std::string chunk(8u << 20, 'x');
  for (int64_t i = 1; i <= 8; ++i) ASSERT_EQ(IntegerOf(client.Call({"APPEND", "big", chunk})), i * (8 << 20));
  // Four copies of 64 MiB cannot fit in the reply buffer under the cap.
  client.Send(BulkArray({"PING"}) + BulkArray({"MGET", "big", "big", "big", "big"}));
  EXPECT_EQ(client.ReadReply(), "+PONG\r\n");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(server.WaitForOutput("Panic recovered: std::bad_alloc"));
}
#endif

}  // namespace
}  // namespace quorvel::testing
