// Exact reply bytes of the key and database commands on the wire.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "reply_table.h"

namespace quorvel::testing {
namespace {

// Drives a shared server over a real connection and compares whole reply strings byte for byte for
// the key and database commands: argument-count errors, deletion and expiry, type and rename,
// listing and scanning, and flushing. Each test opens its own Client on the suite's server and
// selects its own database (1, 2, 9), so tests sharing the process never see each other's keys.
// The flush test starts its own ServerProcess instead, because FLUSHALL would empty every
// database. ExpectReplies sends its rows in order on one connection, so later rows depend on the
// state earlier rows left behind.
class KeyCommandsTest : public SharedServerTest {};

// Every command's accepted counts are checked through the dispatch table in
// the unit tests; here both wordings as a client receives them.
TEST_F(KeyCommandsTest, CountErrorsKeepTheirTwoWordings) {
  Client client(server_->port());
  // The RENAME, RENAMENX, PERSIST, PTTL and PEXPIRE rows expect the bare wording without quotes;
  // all other rows expect the quoted wording. EXISTS and KEYS take exactly one argument here, so a
  // second key is a count error too.
  ExpectReplies(client, {
                            {{"DEL"}, CountError("DEL")},
                            {{"EXISTS"}, CountError("EXISTS")},
                            {{"EXISTS", "a", "b"}, CountError("EXISTS")},
                            {{"EXPIRE", "a"}, CountError("EXPIRE")},
                            {{"EXPIRE", "a", "1", "2"}, CountError("EXPIRE")},
                            {{"TTL"}, CountError("TTL")},
                            {{"TYPE", "a", "b"}, CountError("TYPE")},
                            {{"KEYS"}, CountError("KEYS")},
                            {{"KEYS", "*", "x"}, CountError("KEYS")},
                            {{"RENAME", "a"}, BareCountError("RENAME")},
                            {{"RENAMENX", "a", "b", "c"}, BareCountError("RENAMENX")},
                            {{"PERSIST"}, BareCountError("PERSIST")},
                            {{"PTTL", "a", "b"}, BareCountError("PTTL")},
                            {{"PEXPIRE", "a"}, BareCountError("PEXPIRE")},
                            {{"zcard"}, CountError("ZCARD")},  // named in upper case whatever was sent
                        });
}

TEST_F(KeyCommandsTest, DeleteExistsAndExpiry) {
  Client client(server_->port());
  // Database 1 keeps this test's keys apart from the other tests that share the server process.
  ASSERT_EQ(client.Call({"SELECT", "1"}), "+OK\r\n");
  // On a missing key, EXPIRE and PEXPIRE reply 0 rather than an error, and TTL and PTTL reply -2.
  // A key without an expiry gets -1 from TTL. A non-integer amount such as 1.5 is rejected even
  // for a missing key.
  ExpectReplies(client, {
                            {{"SET", "a", "1"}, "+OK\r\n"},
                            {{"DEL", "a", "a"}, ":1\r\n"},  // a key named twice counts once
                            {{"DEL", "x", "y"}, ":0\r\n"},
                            {{"EXISTS", "a"}, ":0\r\n"},
                            {{"SET", "a", "1"}, "+OK\r\n"},
                            {{"EXISTS", "a"}, ":1\r\n"},
                            {{"EXPIRE", "missing", "10"}, ":0\r\n"},
                            {{"EXPIRE", "missing", "abc"}, kNotInteger},  // before the lookup
                            {{"EXPIRE", "a", "1.5"}, kNotInteger},
                            {{"PEXPIRE", "a", "abc"}, kNotInteger},
                            {{"PEXPIRE", "missing", "10"}, ":0\r\n"},
                            {{"PERSIST", "a"}, ":1\r\n"},  // also without an expiry
                            {{"PERSIST", "missing"}, ":0\r\n"},
                            {{"TTL", "a"}, ":-1\r\n"},
                            {{"PTTL", "missing"}, ":-2\r\n"},
                            {{"TTL", "missing"}, ":-2\r\n"},
                        });
  // Each pass first gives the key a 100-second expiry, so the zero-or-negative EXPIRE has
  // something to clear; "-0" shows that a signed zero is accepted as an integer.
  for (const char* zeroOrLess : {"0", "-1", "-0"}) {
    ASSERT_EQ(client.Call({"EXPIRE", "a", "100"}), ":1\r\n");
    EXPECT_EQ(client.Call({"EXPIRE", "a", zeroOrLess}), ":1\r\n");
    EXPECT_EQ(client.Call({"TTL", "a"}), ":-1\r\n") << zeroOrLess;  // persistent, not deleted
    EXPECT_EQ(client.Call({"GET", "a"}), "$1\r\n1\r\n");
  }
  // The PTTL is checked only against the range 0 to 5000, since time passes between the PEXPIRE
  // and the PTTL.
  ASSERT_EQ(client.Call({"PEXPIRE", "a", "5000"}), ":1\r\n");
  const int64_t pttl = IntegerOf(client.Call({"PTTL", "a"}));
  EXPECT_GE(pttl, 0);
  EXPECT_LE(pttl, 5000);
  // A leading plus sign is accepted as an integer; the new 3 seconds replaces the 5000 ms, so PTTL
  // is at most 3000.
  ASSERT_EQ(client.Call({"EXPIRE", "a", "+3"}), ":1\r\n");
  EXPECT_LE(IntegerOf(client.Call({"PTTL", "a"})), 3000);
  EXPECT_EQ(client.Call({"PERSIST", "a"}), ":1\r\n");
  EXPECT_EQ(client.Call({"PTTL", "a"}), ":-1\r\n");

  // A key whose time runs out is gone for every read.
  ASSERT_EQ(client.Call({"PEXPIRE", "a", "30"}), ":1\r\n");
  // 80 ms is well past the 30 ms expiry. DBSIZE 0 also shows that the expired key is no longer
  // counted, since it was this database's only key.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  ExpectReplies(client, {
                            {{"GET", "a"}, "$-1\r\n"},
                            {{"EXISTS", "a"}, ":0\r\n"},
                            {{"TTL", "a"}, ":-2\r\n"},
                            {{"TYPE", "a"}, "+none\r\n"},
                            {{"DBSIZE"}, ":0\r\n"},
                        });
}

TEST_F(KeyCommandsTest, TypeAndRename) {
  Client client(server_->port());
  // Database 2 holds this test's keys.
  ASSERT_EQ(client.Call({"SELECT", "2"}), "+OK\r\n");
  // RENAME onto the same name replies OK and leaves the value in place. RENAMENX replies 0 both
  // when the source is missing and when the target exists.
  ExpectReplies(client, {
                            {{"SET", "a", "1"}, "+OK\r\n"},
                            {{"TYPE", "a"}, "+string\r\n"},
                            {{"TYPE", "missing"}, "+none\r\n"},
                            {{"RENAME", "missing", "b"}, "-ERR no such key\r\n"},
                            {{"RENAME", "a", "a"}, "+OK\r\n"},
                            {{"GET", "a"}, "$1\r\n1\r\n"},
                            {{"SET", "b", "old"}, "+OK\r\n"},
                            {{"EXPIRE", "a", "100"}, ":1\r\n"},
                            {{"RENAME", "a", "b"}, "+OK\r\n"},  // replaces b, keeps a's expiry
                            {{"EXISTS", "a"}, ":0\r\n"},
                            {{"GET", "b"}, "$1\r\n1\r\n"},
                            {{"SET", "c", "3"}, "+OK\r\n"},
                            {{"RENAMENX", "b", "c"}, ":0\r\n"},  // c exists: nothing changes
                            {{"GET", "c"}, "$1\r\n3\r\n"},
                            {{"EXISTS", "b"}, ":1\r\n"},
                            {{"RENAMENX", "b", "d"}, ":1\r\n"},
                            {{"EXISTS", "b"}, ":0\r\n"},
                            {{"RENAMENX", "missing", "e"}, ":0\r\n"},
                            {{"RENAMENX", "d", "d"}, ":0\r\n"},  // blocked by itself
                        });
  // The 100-second expiry set on a moved to b with RENAME and then to d with RENAMENX; a PTTL
  // above 90000 ms shows it was neither reset nor dropped.
  const int64_t moved = IntegerOf(client.Call({"PTTL", "d"}));  // a's expiry moved along twice
  EXPECT_GT(moved, 90000);
  EXPECT_LE(moved, 100000);
}

TEST_F(KeyCommandsTest, KeysScanAndDBSizeIgnoreTheirWords) {
  Client client(server_->port());
  // Database 9 starts empty here, so the empty-array replies below hold.
  ASSERT_EQ(client.Call({"SELECT", "9"}), "+OK\r\n");
  const std::string empty = "*0\r\n";
  // A SCAN reply is a two-element array: the cursor as the bulk string "0", then the key array. In
  // every case here the whole scan completes in one call.
  ExpectReplies(client, {
                            {{"KEYS", "*"}, empty},
                            {{"SCAN", "0"}, "*2\r\n$1\r\n0\r\n" + empty},
                            {{"DBSIZE"}, ":0\r\n"},
                            {{"SET", "only", "v"}, "+OK\r\n"},
                        });
  const std::string one = "*1\r\n$4\r\nonly\r\n";
  // KEYS returns every key whatever the pattern, even the malformed "[a". SCAN ignores its cursor,
  // MATCH and COUNT, and DBSIZE ignores extra words.
  ExpectReplies(client, {
                            {{"KEYS", "zzz*"}, one},  // the pattern is not matched
                            {{"KEYS", "[a"}, one},
                            {{"SCAN"}, "*2\r\n$1\r\n0\r\n" + one},
                            {{"SCAN", "0"}, "*2\r\n$1\r\n0\r\n" + one},
                            {{"SCAN", "7", "a", "b"}, "*2\r\n$1\r\n0\r\n" + one},
                            {{"SCAN", "0", "MATCH", "x*", "COUNT", "1"}, "*2\r\n$1\r\n0\r\n" + one},
                            {{"DBSIZE"}, ":1\r\n"},
                            {{"DBSIZE", "x", "y"}, ":1\r\n"},
                        });
  // Order is undefined; every live key appears once.
  ASSERT_EQ(client.Call({"MSET", "k1", "1", "k2", "2"}), "+OK\r\n");
  const std::string scanHeader = "*2\r\n$1\r\n0\r\n";
  // Each pair holds a reply and the prefix that comes before its key array: nothing for KEYS, the
  // cursor element for SCAN.
  for (const auto& [reply, header] : {std::pair{client.Call({"KEYS", "*"}), std::string()},
                                      std::pair{client.Call({"SCAN", "0"}), scanHeader}}) {
    // The expected length is the prefix, plus "*3\r\n" (4 bytes), plus "$4\r\nonly\r\n" (10), plus
    // two 8-byte entries such as "$2\r\nk1\r\n". That makes 30 for KEYS and 11 + 30 = 41 for SCAN.
    EXPECT_EQ(reply.size(), header.size() + 4 + 10 + 8 + 8) << reply;
    EXPECT_EQ(reply.substr(0, header.size() + 4), header + "*3\r\n");
    // The exact length together with finding each entry rules out duplicates and extra keys,
    // without fixing an order.
    for (const char* key : {"$4\r\nonly\r\n", "$2\r\nk1\r\n", "$2\r\nk2\r\n"}) {
      EXPECT_NE(reply.find(key), std::string::npos) << key;
    }
  }
}

// Flushes get a server of their own so they cannot empty the other tests' keys.
TEST(KeyCommandsFlush, FlushDBIsLocalFlushAllIsGlobal) {
  ServerProcess server;
  Client client(server.port());
  // Writes k into databases 0, 3 and 15 with the database number as its value, so a surviving
  // value shows which database it lives in.
  for (const char* db : {"0", "3", "15"}) {
    ASSERT_EQ(client.Call({"SELECT", db}), "+OK\r\n");
    ASSERT_EQ(client.Call({"SET", "k", db}), "+OK\r\n");
  }
  // FLUSHDB in database 3 leaves database 0's k alone. FLUSHALL, sent from the empty database 5,
  // still empties 0 and 15. Both commands ignore extra words.
  ExpectReplies(client, {
                            {{"SELECT", "3"}, "+OK\r\n"},
                            {{"FLUSHDB", "any", "words"}, "+OK\r\n"},
                            {{"DBSIZE"}, ":0\r\n"},
                            {{"SELECT", "0"}, "+OK\r\n"},
                            {{"GET", "k"}, "$1\r\n0\r\n"},
                            {{"SELECT", "5"}, "+OK\r\n"},
                            {{"FLUSHALL", "any"}, "+OK\r\n"},
                            {{"SELECT", "0"}, "+OK\r\n"},
                            {{"DBSIZE"}, ":0\r\n"},
                            {{"SELECT", "15"}, "+OK\r\n"},
                            {{"EXISTS", "k"}, ":0\r\n"},
                        });
}

}  // namespace
}  // namespace quorvel::testing
