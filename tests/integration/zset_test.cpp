// Exact reply bytes of the sorted-set commands, as a client sees them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_table.h"

namespace quorvel::testing {
namespace {

// Each test connects its own Client to server_'s port, and Select keeps each test in its own
// database.
class ZSetTest : public SharedServerTest {};

// Each test works in its own database so the keys never meet.
void Select(Client& client, int db) { ASSERT_EQ(client.Call({"SELECT", std::to_string(db)}), "+OK\r\n"); }

// The null bulk reply, given for a member or key that is not there.
const std::string kNull = "$-1\r\n";

// After the refused ZADD on nokey2, ZSCAN answers cursor "0" and an empty array, the same reply a
// missing key gets in IncrByAndScan.
TEST_F(ZSetTest, AddScoreRemAndCard) {
  Client client(server_->port());
  Select(client, 2);
  // ZADD counts only the members it adds: re-scoring a answers 0, and c named twice in one call is
  // one addition; the four refused scores leave a at 5, and ZREM counts a, named twice, once and
  // the missing zz not at all.
  ExpectReplies(client, {
                            {{"ZADD", "k", "1", "a", "2", "b"}, ":2\r\n"},
                            {{"ZADD", "k", "5", "a"}, ":0\r\n"},
                            {{"ZSCORE", "k", "a"}, Bulk("5")},
                            {{"ZADD", "k", "3", "c", "4", "c"}, ":1\r\n"},  // named twice: counted once, last score wins
                            {{"ZSCORE", "k", "c"}, Bulk("4")},
                            {{"ZSCORE", "k", "nosuch"}, kNull},
                            {{"ZSCORE", "nokey", "a"}, kNull},
                            {{"ZCARD", "k"}, ":3\r\n"},
                            {{"ZCARD", "nokey"}, ":0\r\n"},
                            {{"ZADD", "k", "x", "a"}, "-ERR value is not a float or out of range\r\n"},
                            {{"ZADD", "k", "1 ", "a"}, "-ERR value is not a float or out of range\r\n"},
                            {{"ZADD", "k", "(5", "a"}, "-ERR value is not a float or out of range\r\n"},
                            {{"ZADD", "k", "1e400", "a"}, "-ERR value is not a float or out of range\r\n"},
                            {{"ZSCORE", "k", "a"}, Bulk("5")},
                            {{"ZREM", "k", "a", "a", "zz"}, ":1\r\n"},
                            {{"ZREM", "k", "zz"}, ":0\r\n"},
                            {{"ZREM", "nokey", "a"}, ":0\r\n"},
                            {{"ZREM", "k", "b", "c"}, ":2\r\n"},
                            {{"ZCARD", "k"}, ":0\r\n"},  // emptied, still there
                            {{"ZRANGE", "k", "0", "-1"}, "*0\r\n"},
                            {{"ZADD", "nokey2", "x", "a"}, "-ERR value is not a float or out of range\r\n"},
                            {{"ZSCAN", "nokey2", "0"}, "*2\r\n$1\r\n0\r\n*0\r\n"},
                        });
}

// ZINCRBY of big by -1e21 lands exactly on 0; huge goes from 1e308, printed as 309 digits, to +Inf
// on the second add, and adding -inf then gives NaN.
TEST_F(ZSetTest, ScoreSyntaxAndText) {
  Client client(server_->port());
  Select(client, 3);
  // Scores print as "+Inf", "-Inf" and "NaN", whole values without a decimal point (1500, and 1e21
  // as 22 digits), small ones in plain decimal (1.5e-7 as 0.00000015), and -0 keeps its sign;
  // ascending order puts b (-inf) first and n (NaN) last.
  ExpectReplies(client, {
                            {{"ZADD", "k", "inf", "a", "-INFINITY", "b", "NaN", "n", "+1.5e3", "c", ".5", "d"}, ":5\r\n"},
                            {{"ZSCORE", "k", "a"}, Bulk("+Inf")},
                            {{"ZSCORE", "k", "b"}, Bulk("-Inf")},
                            {{"ZSCORE", "k", "n"}, Bulk("NaN")},
                            {{"ZSCORE", "k", "c"}, Bulk("1500")},
                            {{"ZSCORE", "k", "d"}, Bulk("0.5")},
                            // NaN sorts after +inf and matches no score range.
                            {{"ZRANGE", "k", "0", "-1"}, BulkArray({"b", "d", "c", "a", "n"})},
                            {{"ZRANGEBYSCORE", "k", "-inf", "+inf"}, BulkArray({"b", "d", "c", "a"})},
                            {{"ZCOUNT", "k", "nan", "nan"}, ":0\r\n"},
                            {{"ZADD", "t", "1e21", "big", "1.5e-7", "small", "-0", "negzero", "0.1", "tenth"}, ":4\r\n"},
                            {{"ZRANGE", "t", "0", "-1", "WITHSCORES"},
                             BulkArray({"negzero", "-0", "small", "0.00000015", "tenth", "0.1", "big", "1000000000000000000000"})},
                            {{"ZINCRBY", "t", "-1e21", "big"}, Bulk("0")},
                            {{"ZINCRBY", "t", "1e308", "huge"}, Bulk("1" + std::string(308, '0'))},
                            {{"ZINCRBY", "t", "1e308", "huge"}, Bulk("+Inf")},
                            {{"ZINCRBY", "t", "-inf", "huge"}, Bulk("NaN")},  // inf + -inf
                        });
}

TEST_F(ZSetTest, Ranks) {
  Client client(server_->port());
  Select(client, 4);
  // ZREVRANK counts from the top, so a, lowest of three, is 3 - 1 - 0 = 2; in the tie, byte order
  // puts "B" (0x42) before "a" (0x61) and "a" before its extension "ab", which makes ab rank 2.
  ExpectReplies(client, {
                            {{"ZADD", "k", "1", "a", "2", "b", "3", "c"}, ":3\r\n"},
                            {{"ZRANK", "k", "a"}, ":0\r\n"},
                            {{"ZREVRANK", "k", "a"}, ":2\r\n"},
                            {{"ZRANK", "k", "nosuch"}, kNull},
                            {{"ZREVRANK", "nokey", "a"}, kNull},
                            // Equal scores order by member bytes.
                            {{"ZADD", "tie", "7", "b", "7", "B", "7", "a", "7", "ab"}, ":4\r\n"},
                            {{"ZRANGE", "tie", "0", "-1"}, BulkArray({"B", "a", "ab", "b"})},
                            {{"ZRANK", "tie", "ab"}, ":2\r\n"},
                        });
}

// Index text must fit a signed 64-bit integer: 9223372036854775808 is refused while the full int64
// range is accepted and clamped to the five members, and a bad index is refused even for a missing
// key.
TEST_F(ZSetTest, RangesByPosition) {
  Client client(server_->port());
  Select(client, 5);
  // Negative indexes count back from the end, so -2..-1 of five members is 3..4 (d, e); 0..-6 ends
  // before the start and is empty, -100 clamps to 0, and a start past the end or above the stop
  // gives "*0\r\n"; WITHSCORES matches in any case, and other words after the stop, such as extra
  // or foo, change nothing.
  ExpectReplies(client, {
                            {{"ZADD", "k", "1", "a", "2", "b", "3", "c", "4", "d", "5", "e"}, ":5\r\n"},
                            {{"ZRANGE", "k", "0", "-1"}, BulkArray({"a", "b", "c", "d", "e"})},
                            {{"ZRANGE", "k", "-2", "-1"}, BulkArray({"d", "e"})},
                            {{"ZRANGE", "k", "+1", "100"}, BulkArray({"b", "c", "d", "e"})},
                            {{"ZRANGE", "k", "3", "1"}, "*0\r\n"},
                            {{"ZRANGE", "k", "5", "10"}, "*0\r\n"},
                            {{"ZRANGE", "k", "-100", "100"}, BulkArray({"a", "b", "c", "d", "e"})},
                            {{"ZRANGE", "k", "0", "-6"}, "*0\r\n"},
                            {{"ZRANGE", "k", "0", "0", "withscores"}, BulkArray({"a", "1"})},
                            {{"ZRANGE", "k", "0", "1", "WithScores", "extra"}, BulkArray({"a", "1", "b", "2"})},
                            {{"ZRANGE", "k", "0", "1", "foo"}, BulkArray({"a", "b"})},
                            {{"ZREVRANGE", "k", "0", "0"}, BulkArray({"e"})},
                            {{"ZREVRANGE", "k", "0", "1", "WITHSCORES"}, BulkArray({"e", "5", "d", "4"})},
                            {{"ZREVRANGE", "k", "-2", "-1"}, BulkArray({"b", "a"})},
                            {{"ZRANGE", "nokey", "0", "-1"}, "*0\r\n"},
                            {{"ZRANGE", "nokey", "a", "1"}, "-ERR value is not an integer or out of range\r\n"},
                            {{"ZREVRANGE", "k", "0", "1.5"}, "-ERR value is not an integer or out of range\r\n"},
                            {{"ZRANGE", "k", "0", "9223372036854775808"}, "-ERR value is not an integer or out of range\r\n"},
                            {{"ZRANGE", "k", "-9223372036854775808", "9223372036854775807"},
                             BulkArray({"a", "b", "c", "d", "e"})},
                        });
}

TEST_F(ZSetTest, RangesAndCountsByScore) {
  Client client(server_->port());
  Select(client, 6);
  // Both bounds are inclusive, and the reply with WITHSCORES and LIMIT 0 1 still holds all three
  // members without scores; unparsable bounds read as 0, so abc..10 counts a, b, c, (1..2 is 0..2
  // with a and b, -1e400..x is -inf..0 leaving only neg, and 2..1e400 is 2..+inf with b and c.
  ExpectReplies(client, {
                            {{"ZADD", "k", "1", "a", "2", "b", "3", "c", "-1", "neg"}, ":4\r\n"},
                            {{"ZRANGEBYSCORE", "k", "1", "2"}, BulkArray({"a", "b"})},
                            {{"ZRANGEBYSCORE", "k", "2", "2"}, BulkArray({"b"})},
                            {{"ZRANGEBYSCORE", "k", "3", "1"}, "*0\r\n"},
                            {{"ZRANGEBYSCORE", "k", "1", "3", "WITHSCORES", "LIMIT", "0", "1"}, BulkArray({"a", "b", "c"})},
                            // The descending form also takes the lower bound first.
                            {{"ZREVRANGEBYSCORE", "k", "3", "1"}, "*0\r\n"},
                            {{"ZREVRANGEBYSCORE", "k", "1", "3"}, BulkArray({"c", "b", "a"})},
                            {{"ZCOUNT", "k", "2", "2"}, ":1\r\n"},
                            {{"ZCOUNT", "k", "3", "1"}, ":0\r\n"},
                            {{"ZCOUNT", "k", "-inf", "+inf"}, ":4\r\n"},
                            // An unparsable bound reads as 0, an out-of-range one as the signed infinity.
                            {{"ZCOUNT", "k", "abc", "10"}, ":3\r\n"},
                            {{"ZRANGEBYSCORE", "k", "(1", "2"}, BulkArray({"a", "b"})},
                            {{"ZRANGEBYSCORE", "k", "-1e400", "x"}, BulkArray({"neg"})},
                            {{"ZCOUNT", "k", "2", "1e400"}, ":2\r\n"},
                            {{"ZCOUNT", "nokey", "0", "1"}, ":0\r\n"},
                            {{"ZRANGEBYSCORE", "nokey", "0", "1"}, "*0\r\n"},
                        });
}

TEST_F(ZSetTest, IncrByAndScan) {
  Client client(server_->port());
  Select(client, 7);
  // ZINCRBY creates the member from 0 (1.5, then 1) and refuses an unparsable or out-of-range
  // increment with a message unlike ZADD's; ZSCAN returns every member in one reply with cursor
  // "0", whatever cursor and COUNT it gets and with no cursor at all, in score order 0.25, 1, 3,
  // and members with CR LF or a NUL come back byte for byte.
  ExpectReplies(client, {
                            {{"ZINCRBY", "k", "1.5", "m"}, Bulk("1.5")},
                            {{"ZINCRBY", "k", "-0.5", "m"}, Bulk("1")},
                            {{"ZINCRBY", "k", "abc", "m"}, "-ERR value is not a valid float\r\n"},
                            {{"ZINCRBY", "nokey", "abc", "m"}, "-ERR value is not a valid float\r\n"},
                            {{"ZINCRBY", "k", "1e999", "m"}, "-ERR value is not a valid float\r\n"},
                            {{"ZSCAN", "nokey", "0"}, "*2\r\n$1\r\n0\r\n*0\r\n"},
                            {{"ZADD", "k", "0.25", "a\r\nb", "3", std::string("nul\0byte", 8)}, ":2\r\n"},
                            {{"ZSCAN", "k", "123", "COUNT", "1"},
                             "*2\r\n$1\r\n0\r\n" + BulkArray({"a\r\nb", "0.25", "m", "1", std::string("nul\0byte", 8), "3"})},
                            {{"ZSCAN", "k"}, "*2\r\n$1\r\n0\r\n" + BulkArray({"a\r\nb", "0.25", "m", "1", std::string("nul\0byte", 8), "3"})},
                        });
}

// A set far larger than one node of the index, grown and queried over the wire.
TEST_F(ZSetTest, TenThousandMembersPipelined) {
  Client client(server_->port());
  Select(client, 8);
  constexpr int kMembers = 10000;
  std::string batch, expected;
  for (int i = 0; i < kMembers; ++i) {
    // 7919 shares no factor with 10000 = 2^4 * 5^4, so i * 7919 mod 10000 hits each residue once;
    // members arrive out of order, e.g. i = 1 gives score 7919, and each ZADD adds a new member.
    const int score = (i * 7919) % kMembers;  // a permutation of 0..9999
    std::string member = "m";
    member += std::to_string(score);
    batch += BulkArray({"ZADD", "big", std::to_string(score), member});
    expected += ":1\r\n";
  }
  // All 10000 requests go out in one Send before any reply is read, and the replies are then
  // collected in order.
  client.Send(batch);
  std::string replies;
  for (int i = 0; i < kMembers; ++i) replies += client.ReadReply();
  EXPECT_EQ(replies, expected);
  // Each member's number equals its score, so m1234 ranks 1234 from the bottom and 9999 - 1234 =
  // 8765 from the top; scores 9997.5..inf hold 9998 and 9999, listed descending, and 100..199.5
  // holds 100..199, which is 100 members.
  ExpectReplies(client, {
                            {{"ZCARD", "big"}, ":10000\r\n"},
                            {{"ZRANK", "big", "m1234"}, ":1234\r\n"},
                            {{"ZREVRANK", "big", "m1234"}, ":8765\r\n"},
                            {{"ZRANGE", "big", "5000", "5001", "WITHSCORES"}, BulkArray({"m5000", "5000", "m5001", "5001"})},
                            {{"ZREVRANGEBYSCORE", "big", "9997.5", "inf"}, BulkArray({"m9999", "m9998"})},
                            {{"ZCOUNT", "big", "100", "199.5"}, ":100\r\n"},
                        });
}

}  // namespace
}  // namespace quorvel::testing
