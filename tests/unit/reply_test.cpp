/*
 * Checks that each RESP reply encoder appends exactly the expected bytes to an output string. A
 * table pairs one encoder call with its bytes, and every call runs on a buffer already holding a
 * prefix, so encoders must append rather than overwrite.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "resp/reply.h"

namespace quorvel::resp {
namespace {

TEST(Reply, EncodersProduceExactBytes) {
  using Encode = std::function<void(std::string&)>;
  // The vectors are captured by reference by the array cases and outlive the table.
  const std::vector<std::string> none;
  const std::vector<std::string> ab{"a", "bc"};
  const std::vector<std::string> one{"a"};
  // Bulk lengths count bytes: "é" is two bytes in UTF-8, so "$2"; the four bytes a, NUL, CR, LF
  // give "$4". Errors always gain the "ERR " prefix.
  const struct {
    Encode encode;
    std::string bytes;
  } cases[] = {
      {[](std::string& o) { MarshalOK(o); }, "+OK\r\n"},
      {[](std::string& o) { MarshalPong(o); }, "+PONG\r\n"},
      {[](std::string& o) { MarshalSimpleString(o, "OK"); }, "+OK\r\n"},
      {[](std::string& o) { MarshalError(o, "WRONGTYPE Operation against a key holding the wrong kind of value"); },
       "-ERR WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
      {[](std::string& o) { MarshalInteger(o, -2); }, ":-2\r\n"},
      {[](std::string& o) { MarshalInteger(o, INT64_MIN); }, ":-9223372036854775808\r\n"},
      {[](std::string& o) { MarshalInteger(o, 0); }, ":0\r\n"},
      {[](std::string& o) { MarshalBulkString(o, ""); }, "$0\r\n\r\n"},
      {[](std::string& o) { MarshalBulkString(o, "é"); }, "$2\r\né\r\n"},
      {[](std::string& o) { MarshalBulkString(o, std::string("a\0\r\n", 4)); }, std::string("$4\r\na\0\r\n\r\n", 10)},
      {[](std::string& o) { MarshalNull(o); }, "$-1\r\n"},
      {[&](std::string& o) { MarshalArray(o, none); }, "*0\r\n"},
      {[&](std::string& o) { MarshalArray(o, ab); }, "*2\r\n$1\r\na\r\n$2\r\nbc\r\n"},
      {[&](std::string& o) { MarshalScanResponse(o, "0", none); }, "*2\r\n$1\r\n0\r\n*0\r\n"},
      {[&](std::string& o) { MarshalScanResponse(o, "0", one); }, "*2\r\n$1\r\n0\r\n*1\r\n$1\r\na\r\n"},
  };
  for (const auto& c : cases) {
    // The prefix must survive unchanged in front of the encoded bytes.
    std::string out = "prefix|";  // encoders append
    c.encode(out);
    EXPECT_EQ(out, "prefix|" + c.bytes);
  }
}

}  // namespace
}  // namespace quorvel::resp
