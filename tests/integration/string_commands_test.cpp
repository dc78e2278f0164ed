// Exact reply bytes of the string commands on the wire.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_table.h"

namespace quorvel::testing {
namespace {

// Each test connects its own Client to server_'s port; the Client authenticates with kTestPassword
// unless told not to.
class StringCommandsTest : public SharedServerTest {};

// Before each case the key is set to "old" with a 1000-second expiry, so a case expecting 0 also
// proves that a SET whose options give no usable EX drops the earlier expiry instead of keeping
// it.
TEST_F(StringCommandsTest, SetOptionScan) {
  Client client(server_->port());
  const struct {
    std::vector<std::string> options;
    int64_t seconds;  // 0: stored without expiry
  } cases[] = {
      {{"EX", "10"}, 10},        {{"ex", "10"}, 10},       {{"eX", "10"}, 10},
      {{"EX", "abc"}, 0},        {{"EX", "0"}, 0},         {{"EX", "-5"}, 0},
      {{"EX"}, 0},               {{"OTHER", "100"}, 0},    {{"EX", "+7"}, 7},
      {{"EX", "5", "EX", "10"}, 10},  // the last valid one wins
      {{"EX", "10", "EX", "abc"}, 10},  // a bad one keeps the earlier time
      {{"EX", "EX", "5"}, 5},           // the word after EX is an option word too
      {{"NX", "EX", "5", "PX"}, 5},
  };
  for (const auto& c : cases) {
    // The request is SET k v followed by the case's option words; shown joins those words with
    // spaces so any failure names its case.
    std::vector<std::string> words = {"SET", "k", "v"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    std::string shown;
    for (const auto& w : c.options) shown += w + " ";
    ASSERT_EQ(client.Call({"SET", "k", "old", "EX", "1000"}), "+OK\r\n");
    EXPECT_EQ(client.Call(words), "+OK\r\n") << shown;
    EXPECT_EQ(client.Call({"GET", "k"}), "$1\r\nv\r\n") << shown;
    // PTTL answers in milliseconds, so a 10-second case passes with any value in (5000, 10000];
    // the 5-second margin covers the time between SET and PTTL.
    const int64_t pttl = IntegerOf(client.Call({"PTTL", "k"}));
    if (c.seconds == 0) {
      EXPECT_EQ(pttl, -1) << shown;  // and the older expiry is gone
    } else {
      EXPECT_LE(pttl, c.seconds * 1000) << shown;
      EXPECT_GT(pttl, c.seconds * 1000 - 5000) << shown;
    }
  }
  // The 5-byte value is built with an explicit length because the literal holds a NUL that would
  // otherwise end the string; it also holds CR LF, so only the length prefix delimits it on the
  // wire.
  ExpectReplies(client, {
                            {{"set", "k", ""}, "+OK\r\n"},
                            {{"GET", "k"}, "$0\r\n\r\n"},
                            {{"SET", "k", std::string("a\r\n\0b", 5)}, "+OK\r\n"},
                            {{"GET", "k"}, "$5\r\n" + std::string("a\r\n\0b", 5) + "\r\n"},
                            {{"GET", "nothing"}, "$-1\r\n"},
                        });
}

TEST_F(StringCommandsTest, Counters) {
  Client client(server_->port());
  // Traced through the wrap-around rows: INCR on 9223372036854775807 gives -2^63, DECR returns it
  // to 2^63-1, INCRBY of 2^63-1 more reaches 2^64-2, which reads as -2, and DECRBY -2^63 on a
  // missing key (0) gives 2^63, which reads as -2^63; "007" and "+5" parse as 7 and 5.
  ExpectReplies(client, {
                            {{"INCR", "c:new"}, ":1\r\n"},
                            {{"GET", "c:new"}, "$1\r\n1\r\n"},
                            {{"DECR", "c:down"}, ":-1\r\n"},
                            {{"GET", "c:down"}, "$2\r\n-1\r\n"},
                            {{"INCRBY", "c:by", "5"}, ":5\r\n"},
                            {{"DECRBY", "c:dby", "5"}, ":-5\r\n"},
                            {{"DECRBY", "c:dby", "-5"}, ":0\r\n"},
                            {{"INCRBY", "c:by", "+0010"}, ":15\r\n"},
                            {{"SET", "c:z", "007"}, "+OK\r\n"},
                            {{"INCR", "c:z"}, ":8\r\n"},
                            {{"GET", "c:z"}, "$1\r\n8\r\n"},  // stored canonically
                            {{"SET", "c:p", "+5"}, "+OK\r\n"},
                            {{"INCR", "c:p"}, ":6\r\n"},
                            {{"SET", "c:m", "-0"}, "+OK\r\n"},
                            {{"DECR", "c:m"}, ":-1\r\n"},
                            // Past either end the value wraps around, without an error.
                            {{"SET", "c:max", "9223372036854775807"}, "+OK\r\n"},
                            {{"INCR", "c:max"}, ":-9223372036854775808\r\n"},
                            {{"GET", "c:max"}, "$20\r\n-9223372036854775808\r\n"},
                            {{"DECR", "c:max"}, ":9223372036854775807\r\n"},
                            {{"INCRBY", "c:max", "9223372036854775807"}, ":-2\r\n"},
                            {{"DECRBY", "c:neg", "-9223372036854775808"}, ":-9223372036854775808\r\n"},
                            {{"INCRBY", "c:bad", "abc"}, kNotInteger},
                            {{"DECRBY", "c:bad", "9223372036854775808"}, kNotInteger},
                            {{"INCRBY", "c:bad", "1.5"}, kNotInteger},
                            {{"EXISTS", "c:bad"}, ":0\r\n"},  // a bad amount creates nothing
                        });
  // Stored texts that are not integers are refused and left as they were.
  for (const std::string text : {" 5", "5 ", "5.0", "abc", "", "9223372036854775808", "0x1", "--1"}) {
    // Each bad text is stored first, then all four counter commands must refuse it; the GET after
    // them expects the length prefix of the untouched text, e.g. "$2\r\n 5\r\n" for " 5" and
    // "$0\r\n\r\n" for the empty one.
    ASSERT_EQ(client.Call({"SET", "c:text", text}), "+OK\r\n");
    for (const char* cmd : {"INCR", "DECR"}) EXPECT_EQ(client.Call({cmd, "c:text"}), kNotInteger) << text;
    EXPECT_EQ(client.Call({"INCRBY", "c:text", "1"}), kNotInteger) << text;
    EXPECT_EQ(client.Call({"DECRBY", "c:text", "1"}), kNotInteger) << text;
    EXPECT_EQ(client.Call({"GET", "c:text"}), "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n");
  }
}

TEST_F(StringCommandsTest, AppendAndStrLen) {
  Client client(server_->port());
  // é takes two bytes in UTF-8, so "héllo" counts 6; the three-byte suffix with NUL and CR LF
  // brings it to 9, and STRLEN agrees; STRLEN of a missing key answers 0 without creating it.
  ExpectReplies(client, {
                            {{"APPEND", "a:k", "héllo"}, ":6\r\n"},  // bytes, not characters
                            {{"APPEND", "a:k", ""}, ":6\r\n"},
                            {{"APPEND", "a:k", std::string("\0\r\n", 3)}, ":9\r\n"},
                            {{"GET", "a:k"}, "$9\r\nhéllo" + std::string("\0\r\n", 3) + "\r\n"},
                            {{"STRLEN", "a:k"}, ":9\r\n"},
                            {{"SET", "a:e", ""}, "+OK\r\n"},
                            {{"APPEND", "a:e", "xy"}, ":2\r\n"},
                            {{"STRLEN", "a:missing"}, ":0\r\n"},
                            {{"EXISTS", "a:missing"}, ":0\r\n"},
                        });
}

TEST_F(StringCommandsTest, MSetAndMGet) {
  Client client(server_->port());
  // MSET stores m:a twice and the later "2" wins; MGET answers a missing key with the empty bulk
  // "$0\r\n\r\n", the same bytes as the empty value stored at m:b, and repeats a key as often as
  // it is named.
  ExpectReplies(client, {
                            {{"EXISTS", "m:a"}, ":0\r\n"},
                            {{"MSET", "m:a", "1", "m:a", "2", "m:b", ""}, "+OK\r\n"},
                            {{"MGET", "m:a", "m:missing", "m:b", "m:a"},
                             "*4\r\n$1\r\n2\r\n$0\r\n\r\n$0\r\n\r\n$1\r\n2\r\n"},
                            {{"MGET", "m:missing"}, "*1\r\n$0\r\n\r\n"},
                        });
}

}  // namespace
}  // namespace quorvel::testing
