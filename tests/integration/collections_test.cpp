// Exact reply bytes of the hash, list and set commands, as a client sees them.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reply_table.h"

namespace quorvel::testing {
namespace {

// Spreads tests over the sixteen databases so their keys never collide; tests must connect through
// Connect, since a bare Client never sends the SELECT.
class CollectionsTest : public SharedServerTest {
 protected:
  // Each test works in a database of its own, so keys never collide.
  void SetUp() override {
    // A function-local static keeps counting across SetUp calls: the first test gets database 0,
    // the sixteenth 15, and a seventeenth would wrap back to 0.
    static int next = 0;
    db_ = std::to_string(next++ % 16);
  }
  // Opens a fresh connection and selects the test's database; a failed SELECT is recorded as a
  // test failure, but the client is still returned.
  std::unique_ptr<Client> Connect() {
    auto client = std::make_unique<Client>(server_->port());
    EXPECT_EQ(client->Call({"SELECT", db_}), "+OK\r\n");
    return client;
  }
  // The database number as text, ready to pass to SELECT.
  std::string db_;
};

// A finished one-page scan reply: a two-element array holding cursor 0 and then the items as an
// array, so Scan({}) stands for an empty result.
std::string Scan(std::initializer_list<std::string_view> items) { return "*2\r\n$1\r\n0\r\n" + BulkArray(items); }

// For example Err("no such key") gives "-ERR no such key\r\n".
std::string Err(std::string_view message) { return "-ERR " + std::string(message) + "\r\n"; }

// Null bulk reply, expected for a missing key, field or element.
const std::string kNull = "$-1\r\n";
const std::string kOK = "+OK\r\n";
// The WRONGTYPE text follows "-ERR " here, so rows compare against the full error line.
const std::string kWrongType = Err("WRONGTYPE Operation against a key holding the wrong kind of value");

TEST_F(CollectionsTest, HashCommands) {
  auto client = Connect();
  // Rows run in order on one connection: HSET counts only fields that are new, so rewriting a
  // while adding c gives 1; a field repeated in one HSET counts once with the last value winning;
  // HDEL removes a repeated field once, counting 1.
  ExpectReplies(*client, {
      {{"HSET", "h", "a", "1", "b", "2"}, ":2\r\n"},
      {{"HSET", "h", "a", "9", "c", "3"}, ":1\r\n"},
      {{"HMGET", "h", "a", "b", "c", "zz"}, BulkArray({"9", "2", "3", ""})},
      {{"HSET", "h2", "a", "1", "a", "2"}, ":1\r\n"},
      {{"HGET", "h2", "a"}, "$1\r\n2\r\n"},
      {{"HGET", "h", "zz"}, kNull},
      {{"HGET", "missing", "a"}, kNull},
      {{"HGETALL", "h2"}, BulkArray({"a", "2"})},
      {{"HGETALL", "missing"}, "*0\r\n"},
      {{"HKEYS", "h2"}, BulkArray({"a"})},
      {{"HVALS", "h2"}, BulkArray({"2"})},
      {{"HKEYS", "missing"}, "*0\r\n"},
      {{"HVALS", "missing"}, "*0\r\n"},
      {{"HEXISTS", "h", "a"}, ":1\r\n"},
      {{"HEXISTS", "h", "zz"}, ":0\r\n"},
      {{"HEXISTS", "missing", "a"}, ":0\r\n"},
      {{"HLEN", "h"}, ":3\r\n"},
      {{"HLEN", "missing"}, ":0\r\n"},
      {{"HDEL", "h", "a", "zz", "a"}, ":1\r\n"},
      {{"HDEL", "missing", "a"}, ":0\r\n"},
      {{"HLEN", "missing"}, ":0\r\n"},  // HDEL created nothing
      // Emptied, the hash stays: a list command still finds a hash there.
      {{"HDEL", "h2", "a"}, ":1\r\n"},
      {{"HLEN", "h2"}, ":0\r\n"},
      {{"HGETALL", "h2"}, "*0\r\n"},
      {{"HMGET", "h2", "a"}, BulkArray({""})},
      {{"LPUSH", "h2", "x"}, kWrongType},
      {{"HMSET", "h3", "a", "1", "a", "2"}, kOK},
      {{"HGET", "h3", "a"}, "$1\r\n2\r\n"},
      {{"HSETNX", "hn", "f", "v"}, ":1\r\n"},
      {{"HSETNX", "hn", "f", "w"}, ":0\r\n"},
      {{"HGET", "hn", "f"}, "$1\r\nv\r\n"},
      {{"HSCAN", "hn", "0"}, Scan({"f", "v"})},
      {{"HSCAN", "hn", "17", "a", "b"}, Scan({"f", "v"})},
      {{"HSCAN", "missing"}, Scan({})},
      {{"HSET", "bin", "f\r\n", std::string("\0v", 2)}, ":1\r\n"},
      {{"HGETALL", "bin"}, BulkArray({"f\r\n", std::string_view("\0v", 2)})},
  });
}

TEST_F(CollectionsTest, HashIncrements) {
  auto client = Connect();
  // The increment is read as a signed 64-bit number, so a leading + is accepted and
  // 9223372036854775808 refused; sums wrap, 9223372036854775807 + 1 giving -9223372036854775808,
  // and the field is stored rewritten, 007 plus 0 becoming 7.
  ExpectReplies(*client, {
      {{"HINCRBY", "hi", "f", "5"}, ":5\r\n"},
      {{"HINCRBY", "hi", "f", "-2"}, ":3\r\n"},
      {{"HINCRBY", "hi", "f", "+4"}, ":7\r\n"},
      {{"HINCRBY", "hi", "f", "x"}, kNotInteger},
      {{"HINCRBY", "hi", "f", "9223372036854775808"}, kNotInteger},
      {{"HINCRBY", "fresh", "f", "x"}, kNotInteger},
      {{"HLEN", "fresh"}, ":0\r\n"},  // a bad increment creates nothing
      {{"HSET", "hi", "s", "abc"}, ":1\r\n"},
      {{"HINCRBY", "hi", "s", "1"}, kNotInteger},
      {{"HGET", "hi", "s"}, "$3\r\nabc\r\n"},
      {{"HSET", "hi", "big", "9223372036854775807"}, ":1\r\n"},
      {{"HINCRBY", "hi", "big", "1"}, ":-9223372036854775808\r\n"},  // wraps
      {{"HGET", "hi", "big"}, "$20\r\n-9223372036854775808\r\n"},
      {{"HSET", "hi", "pad", "007"}, ":1\r\n"},
      {{"HINCRBY", "hi", "pad", "0"}, ":7\r\n"},
      {{"HGET", "hi", "pad"}, "$1\r\n7\r\n"},
  });
}

// Strict commands refuse a key of another kind; the lenient readers answer as
// for a missing key and the lenient writers replace the value with a hash.
TEST_F(CollectionsTest, HashFamiliesOnAnotherKind) {
  auto client = Connect();
  // HMGET and HSCAN are the lenient readers here, while HSETNX, HMSET and HINCRBY replace a list
  // or set with a new hash holding only the written field, after which LLEN on that key fails with
  // WRONGTYPE.
  ExpectReplies(*client, {
      {{"RPUSH", "lk", "x"}, ":1\r\n"},
      {{"HSET", "lk", "f", "v"}, kWrongType},
      {{"HGET", "lk", "f"}, kWrongType},
      {{"HGETALL", "lk"}, kWrongType},
      {{"HDEL", "lk", "f"}, kWrongType},
      {{"HEXISTS", "lk", "f"}, kWrongType},
      {{"HLEN", "lk"}, kWrongType},
      {{"HKEYS", "lk"}, kWrongType},
      {{"HVALS", "lk"}, kWrongType},
      {{"HMGET", "lk", "a", "b"}, BulkArray({"", ""})},
      {{"HSCAN", "lk", "0"}, Scan({})},
      {{"LLEN", "lk"}, ":1\r\n"},  // all of the above left the list alone
      {{"HSETNX", "lk", "f", "v"}, ":1\r\n"},
      {{"LLEN", "lk"}, kWrongType},
      {{"HGETALL", "lk"}, BulkArray({"f", "v"})},
      {{"SADD", "sk", "m"}, ":1\r\n"},
      {{"HMSET", "sk", "f", "v"}, kOK},
      {{"HGETALL", "sk"}, BulkArray({"f", "v"})},
      {{"SADD", "sk2", "m"}, ":1\r\n"},
      {{"HINCRBY", "sk2", "f", "3"}, ":3\r\n"},
      {{"HGETALL", "sk2"}, BulkArray({"f", "3"})},
  });
}

TEST_F(CollectionsTest, ListPushPopAndLength) {
  auto client = Connect();
  // LPUSH pushes each value to the head in turn, so a b c reads back c b a; a count argument to
  // LPOP is an arity error that leaves the list intact; LPUSHX and RPUSHX add nothing to the
  // emptied list; empty values and values holding CRLF come back byte for byte.
  ExpectReplies(*client, {
      {{"LPUSH", "l", "a", "b", "c"}, ":3\r\n"},
      {{"LRANGE", "l", "0", "-1"}, BulkArray({"c", "b", "a"})},
      {{"RPUSH", "l2", "a", "b", "c"}, ":3\r\n"},
      {{"LRANGE", "l2", "0", "-1"}, BulkArray({"a", "b", "c"})},
      {{"RPUSH", "l", "d", "e"}, ":2\r\n"},
      {{"LPUSH", "l", "x"}, ":1\r\n"},  // the values given, not the length
      {{"LLEN", "l"}, ":6\r\n"},
      {{"LPOP", "l", "x"}, CountError("LPOP")},
      {{"LLEN", "l"}, ":6\r\n"},
      {{"LPOP", "l"}, "$1\r\nx\r\n"},
      {{"RPOP", "l"}, "$1\r\ne\r\n"},
      {{"LLEN", "missing"}, ":0\r\n"},
      {{"LPOP", "missing"}, kNull},
      {{"RPOP", "missing"}, kNull},
      // Emptied, the list stays.
      {{"RPUSH", "one", "v"}, ":1\r\n"},
      {{"LPOP", "one"}, "$1\r\nv\r\n"},
      {{"LLEN", "one"}, ":0\r\n"},
      {{"LPOP", "one"}, kNull},
      {{"RPOP", "one"}, kNull},
      {{"LPUSHX", "one", "v"}, ":0\r\n"},
      {{"RPUSHX", "one", "v"}, ":0\r\n"},
      {{"LLEN", "one"}, ":0\r\n"},
      {{"SADD", "one", "m"}, kWrongType},
      {{"LPUSHX", "missing", "v"}, ":0\r\n"},
      {{"LLEN", "missing"}, ":0\r\n"},
      {{"LPUSHX", "l2", "x", "y"}, ":2\r\n"},
      {{"RPUSHX", "l2", "z"}, ":1\r\n"},
      {{"LRANGE", "l2", "0", "-1"}, BulkArray({"y", "x", "a", "b", "c", "z"})},
      {{"RPUSH", "e", "", "a\r\nb"}, ":2\r\n"},
      {{"LPOP", "e"}, "$0\r\n\r\n"},
      {{"LPOP", "e"}, "$4\r\na\r\nb\r\n"},
  });
}

TEST_F(CollectionsTest, ListPositionsAndRanges) {
  auto client = Connect();
  // LRANGE resolves negative indexes from the tail and then clamps, so -100..0 on three items
  // gives only a; its bounds accept the whole signed 64-bit range, while LINDEX, LSET, LTRIM and
  // LREM accept only 32-bit values, refusing 2147483648 and -2147483649.
  ExpectReplies(*client, {
      {{"RPUSH", "p", "a", "b", "c"}, ":3\r\n"},
      {{"LRANGE", "p", "-2", "-1"}, BulkArray({"b", "c"})},
      {{"LRANGE", "p", "1", "100"}, BulkArray({"b", "c"})},
      {{"LRANGE", "p", "-100", "0"}, BulkArray({"a"})},
      {{"LRANGE", "p", "2", "1"}, "*0\r\n"},
      {{"LRANGE", "p", "3", "5"}, "*0\r\n"},
      {{"LRANGE", "p", "0", "-4"}, "*0\r\n"},
      {{"LRANGE", "p", "0", "9223372036854775807"}, BulkArray({"a", "b", "c"})},
      {{"LRANGE", "p", "-9223372036854775808", "1"}, BulkArray({"a", "b"})},
      {{"LRANGE", "p", "0", "9223372036854775808"}, kNotInteger},
      {{"LRANGE", "missing", "0", "-1"}, "*0\r\n"},
      {{"LRANGE", "missing", "0", "x"}, kNotInteger},  // parsed before the lookup
      {{"LRANGE", "missing", "1.5", "2"}, kNotInteger},
      {{"LINDEX", "p", "-1"}, "$1\r\nc\r\n"},
      {{"LINDEX", "p", "-3"}, "$1\r\na\r\n"},
      {{"LINDEX", "p", "3"}, kNull},
      {{"LINDEX", "p", "-4"}, kNull},
      {{"LINDEX", "p", "2147483647"}, kNull},
      {{"LINDEX", "p", "2147483648"}, kNotInteger},  // 32-bit index
      {{"LINDEX", "p", "x"}, kNotInteger},
      {{"LINDEX", "missing", "2147483648"}, kNull},  // parsed only once a list is found
      {{"LINDEX", "missing", "x"}, kNull},
      {{"LSET", "p", "-1", "z"}, kOK},
      {{"LSET", "p", "5", "z"}, Err("index out of range")},
      {{"LSET", "p", "-2147483648", "z"}, Err("index out of range")},
      {{"LSET", "p", "-2147483649", "z"}, kNotInteger},
      {{"LSET", "missing", "0", "z"}, Err("no such key")},
      {{"LSET", "missing", "x", "z"}, kNotInteger},
      {{"LRANGE", "p", "0", "-1"}, BulkArray({"a", "b", "z"})},
      {{"RPUSH", "t", "a", "b", "c", "d"}, ":4\r\n"},
      {{"LTRIM", "t", "1", "2"}, kOK},
      {{"LRANGE", "t", "0", "-1"}, BulkArray({"b", "c"})},
      {{"LTRIM", "t", "-1", "-1"}, kOK},
      {{"LRANGE", "t", "0", "-1"}, BulkArray({"c"})},
      {{"LTRIM", "t", "5", "10"}, kOK},
      {{"LLEN", "t"}, ":0\r\n"},
      {{"SADD", "t", "m"}, kWrongType},  // still a list
      {{"LTRIM", "missing", "0", "1"}, kOK},
      {{"LLEN", "missing"}, ":0\r\n"},
      {{"LTRIM", "t", "0", "2147483648"}, kNotInteger},
      {{"RPUSH", "r", "x", "a", "x", "b", "x"}, ":5\r\n"},
      {{"LREM", "r", "-2", "x"}, ":2\r\n"},
      {{"LRANGE", "r", "0", "-1"}, BulkArray({"x", "a", "b"})},
      {{"LREM", "r", "0", "y"}, ":0\r\n"},
      {{"LREM", "r", "1", "x"}, ":1\r\n"},
      {{"LRANGE", "r", "0", "-1"}, BulkArray({"a", "b"})},
      {{"LREM", "missing", "0", "x"}, ":0\r\n"},
      {{"LREM", "r", "x", "a"}, kNotInteger},
      {{"LREM", "r", "2147483648", "a"}, kNotInteger},
  });
}

// LPUSH, RPUSH, LPOP, RPOP, LLEN and LRANGE refuse a key of another kind; the
// others answer as for a missing key and leave the value alone.
TEST_F(CollectionsTest, ListCommandsOnAnotherKind) {
  auto client = Connect();
  // LRANGE parses its bounds before checking the kind, so a bad bound gives the integer error even
  // on a set, and LTRIM answers OK without touching the set, as the closing SMEMBERS shows.
  ExpectReplies(*client, {
      {{"SADD", "sk", "m"}, ":1\r\n"},
      {{"LPUSH", "sk", "x"}, kWrongType},
      {{"RPUSH", "sk", "x"}, kWrongType},
      {{"LPOP", "sk"}, kWrongType},
      {{"RPOP", "sk"}, kWrongType},
      {{"LLEN", "sk"}, kWrongType},
      {{"LRANGE", "sk", "0", "-1"}, kWrongType},
      {{"LRANGE", "sk", "0", "x"}, kNotInteger},
      {{"LPUSHX", "sk", "x"}, ":0\r\n"},
      {{"RPUSHX", "sk", "x"}, ":0\r\n"},
      {{"LREM", "sk", "0", "m"}, ":0\r\n"},
      {{"LINDEX", "sk", "0"}, kNull},
      {{"LINDEX", "sk", "x"}, kNull},
      {{"LSET", "sk", "0", "x"}, Err("no such key")},
      {{"LTRIM", "sk", "1", "0"}, kOK},
      {{"SMEMBERS", "sk"}, BulkArray({"m"})},
  });
}

TEST_F(CollectionsTest, SetCommands) {
  auto client = Connect();
  // SADD and SREM count distinct members actually added or removed, so a b a adds 2; SRANDMEMBER
  // also ignores its count, answers one bulk string and removes nothing, so SCARD stays 1.
  ExpectReplies(*client, {
      {{"SADD", "s", "a", "b", "a"}, ":2\r\n"},
      {{"SCARD", "s"}, ":2\r\n"},
      {{"SADD", "s", "a"}, ":0\r\n"},
      {{"SREM", "missing", "a"}, ":0\r\n"},
      {{"SCARD", "missing"}, ":0\r\n"},
      {{"SREM", "s", "a", "z", "a"}, ":1\r\n"},
      {{"SMEMBERS", "s"}, BulkArray({"b"})},
      {{"SISMEMBER", "s", "b"}, ":1\r\n"},
      {{"SISMEMBER", "s", "a"}, ":0\r\n"},
      {{"SISMEMBER", "missing", "a"}, ":0\r\n"},
      {{"SMEMBERS", "missing"}, "*0\r\n"},
      // Emptied, the set stays.
      {{"SREM", "s", "b"}, ":1\r\n"},
      {{"SCARD", "s"}, ":0\r\n"},
      {{"SMEMBERS", "s"}, "*0\r\n"},
      {{"SPOP", "s"}, kNull},
      {{"SRANDMEMBER", "s"}, kNull},
      {{"LPUSH", "s", "x"}, kWrongType},
      {{"SADD", "p", "m"}, ":1\r\n"},
      {{"SPOP", "p", "3"}, "$1\r\nm\r\n"},  // the count is ignored
      {{"SCARD", "p"}, ":0\r\n"},
      {{"SPOP", "missing"}, kNull},
      {{"SADD", "r", "m"}, ":1\r\n"},
      {{"SRANDMEMBER", "r"}, "$1\r\nm\r\n"},
      {{"SRANDMEMBER", "r", "5"}, "$1\r\nm\r\n"},
      {{"SCARD", "r"}, ":1\r\n"},
      {{"SRANDMEMBER", "missing"}, kNull},
      {{"SSCAN", "r", "17", "MATCH", "*", "COUNT", "5"}, Scan({"m"})},
      {{"SSCAN", "missing"}, Scan({})},
      {{"SADD", "e", ""}, ":1\r\n"},
      {{"SISMEMBER", "e", ""}, ":1\r\n"},
      {{"SPOP", "e"}, "$0\r\n\r\n"},
  });
}

// SPOP, SRANDMEMBER and SSCAN answer a key of another kind as missing; the
// rest refuse it.
TEST_F(CollectionsTest, SetCommandsOnAnotherKind) {
  auto client = Connect();
  // The closing LRANGE shows that the refused commands and the lenient ones alike left the list's
  // single element in place.
  ExpectReplies(*client, {
      {{"RPUSH", "lk", "x"}, ":1\r\n"},
      {{"SADD", "lk", "m"}, kWrongType},
      {{"SREM", "lk", "m"}, kWrongType},
      {{"SISMEMBER", "lk", "m"}, kWrongType},
      {{"SMEMBERS", "lk"}, kWrongType},
      {{"SCARD", "lk"}, kWrongType},
      {{"SPOP", "lk"}, kNull},
      {{"SRANDMEMBER", "lk"}, kNull},
      {{"SSCAN", "lk", "0"}, Scan({})},
      {{"LRANGE", "lk", "0", "-1"}, BulkArray({"x"})},
  });
}

}  // namespace
}  // namespace quorvel::testing
