// Exact reply bytes of INFO, CONFIG, SAVE and BGSAVE, and a SAVE that leaves
// the other connections served while it runs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reply_table.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// Adds nothing to SharedServerTest; each test reaches the running server through its server_
// member and opens its own connections to server_->port().
class AdminCommandsTest : public SharedServerTest {};

// Every INFO row below expects these same bytes, whatever section arguments or letter case it
// sends, so a change to any field or to the length in the bulk header breaks all three rows
// together.
const std::string kInfo =
    "$459\r\n"
    "# Server\r\nredis_version:1.0.0\r\nredis_git_sha1:00000000\r\nredis_git_dirty:0\r\n"
    "redis_build_id:0000000000000000\r\nredis_mode:standalone\r\nos:Windows\r\narch_bits:64\r\n"
    "multiplexing_api:unknown\r\natomicvar_api:unknown\r\ngcc_version:0.0.0\r\nprocess_id:0\r\n"
    "process_supervised:no\r\nuptime_in_seconds:0\r\nuptime_in_days:0\r\nhz:10\r\nlru_clock:0\r\n"
    "config_file:\r\n\r\n"
    "# Clients\r\nconnected_clients:1\r\nclient_recent_max_input_buffer:0\r\n"
    "client_recent_max_output_buffer:0\r\nblocked_clients:0\r\n\r\n"
    "\r\n";

TEST_F(AdminCommandsTest, InfoAndConfigGiveFixedAnswers) {
  Client client(server_->port());
  // The rows run in order on one connection: CONFIG GET answers an empty array for any pattern and
  // CONFIG SET answers OK for any arguments; only a missing subcommand or argument, or an unknown
  // subcommand, gets an error.
  ExpectReplies(client, {
                            {{"INFO"}, kInfo},
                            {{"INFO", "server"}, kInfo},
                            {{"info", "clients", "x"}, kInfo},
                            {{"CONFIG"}, CountError("CONFIG")},
                            {{"CONFIG", "GET"}, CountError("CONFIG GET")},
                            {{"CONFIG", "get", "maxmemory"}, "*0\r\n"},
                            {{"CONFIG", "Get", "*", "extra"}, "*0\r\n"},
                            {{"CONFIG", "SET"}, "+OK\r\n"},
                            {{"CONFIG", "set", "port", "1"}, "+OK\r\n"},
                            {{"CONFIG", "REWRITE"}, "-ERR unknown subcommand\r\n"},
                            {{"CONFIG", ""}, "-ERR unknown subcommand\r\n"},
                            {{"PING"}, "+PONG\r\n"},
                        });
  // CONFIG SET changed nothing: this connection's port still serves.
  EXPECT_EQ(Client(server_->port()).Call({"PING"}), "+PONG\r\n");
}

TEST_F(AdminCommandsTest, SaveRepliesWhenTheFileIsWrittenAndBackgroundSaveAtOnce) {
  Client client(server_->port());
  const std::string file = server_->dir() + "/data/dump.rdb";
  // Removing the dump first makes the is_regular_file check prove that this SAVE wrote the file,
  // not some earlier save.
  fs::remove(file);
  EXPECT_EQ(client.Call({"SAVE", "ignored"}), "+OK\r\n");
  EXPECT_TRUE(fs::is_regular_file(file));

  const std::string saved = "RDB saved successfully at data/dump.rdb\n";
  // BGSAVE replies before its file is written, so completion is detected by this log line's count
  // rising above the baseline taken here.
  const size_t saves = Count(server_->Output(), saved);
  fs::remove(file);
  EXPECT_EQ(client.Call({"BGSAVE"}), "+Background saving started\r\n");
  // Polls every 10 ms for up to five seconds; on timeout the loop ends and the count check below
  // fails instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Count(server_->Output(), saved) == saves && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Count(server_->Output(), saved), saves + 1);
  EXPECT_TRUE(fs::is_regular_file(file));

  // Pipelined around a SAVE: every reply, in request order.
  client.Send(BulkArray({"SET", "a", "1"}) + BulkArray({"SAVE"}) + BulkArray({"GET", "a"}) + BulkArray({"BGSAVE"}) + BulkArray({"SAVE"}) +
              BulkArray({"DEL", "a"}));
  // Each pipelined command gets exactly one reply, read back in send order, so the GET after the
  // first SAVE must still see the value the SET before it wrote.
  for (const std::string expected :
       {"+OK\r\n", "+OK\r\n", "$1\r\n1\r\n", "+Background saving started\r\n", "+OK\r\n", ":1\r\n"}) {
    EXPECT_EQ(client.ReadReply(), expected);
  }
}

TEST_F(AdminCommandsTest, OtherConnectionsAreServedWhileASaveRuns) {
  Client filler(server_->port());
  ASSERT_EQ(filler.Call({"SELECT", "9"}), "+OK\r\n");
  // 150 MSETs of 2000 keys each put 300000 keys with 32-byte values in database 9, so the SAVE
  // below lasts long enough to observe other connections being served meanwhile.
  for (int start = 0; start < 300'000; start += 2000) {
    std::vector<std::string> mset = {"MSET"};
    for (int i = start; i < start + 2000; ++i) {
      mset.push_back("bulk:" + std::to_string(i));
      mset.push_back(std::string(32, 'v'));
    }
    ASSERT_EQ(filler.Call(mset), "+OK\r\n");
  }
  // Connections are spread over the event loops in turn: among four, some
  // share the saving connection's loop.
  Client saver(server_->port());
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 4; ++i) others.push_back(std::make_unique<Client>(server_->port()));

  // Sent without waiting for the reply, so the SAVE is running while the PINGs below are answered;
  // the 2 ms pause gives the server time to start it first.
  saver.Send(BulkArray({"SAVE"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (auto& other : others) ASSERT_EQ(other->Call({"PING"}), "+PONG\r\n");
  // Every one was answered while the save was still running.
  EXPECT_FALSE(saver.ReplyArrived());
  EXPECT_EQ(saver.ReadReply(), "+OK\r\n");
  // Empties database 9 again so the 300000 bulk keys do not stay on the server after this test.
  EXPECT_EQ(filler.Call({"FLUSHDB"}), "+OK\r\n");
}

}  // namespace
}  // namespace quorvel::testing
