#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse_feeder.h"
#include "resp/parser.h"

namespace quorvel::resp {
namespace {

// What one request turned into: "CMD a|b|c", "NOT <reason>", "ERR <text>", or
// "INCOMPLETE" when the bytes end inside it. A large payload is received the
// way a connection does it, straight into its own string (shown in brackets),
// and its bytes are cut out of the buffer.
std::vector<std::string> ParseStream(std::string_view data, size_t chunk = SIZE_MAX,
                                     const ParseLimits& limits = kAuthenticatedLimits, size_t large = SIZE_MAX) {
  std::vector<std::string> events;
  const bool unfinished =
      testing::FeedStream(data, chunk, limits, large, [&](const ParseResult& r, Parser& parser, std::string_view buf) {
        if (r.status == ParseStatus::Error) return events.push_back("ERR " + r.error);
        if (r.status == ParseStatus::NotACommand) return events.push_back("NOT " + r.error);
        std::string text = "CMD";
        for (size_t i = 0; i < parser.ArgCount(); ++i) {
          text += (i == 0 ? " " : "|");
          const std::string_view arg = parser.Arg(buf, i);
          bool own = false;
          for (const std::string& s : parser.LargeArgs()) own = own || (!arg.empty() && arg.data() == s.data());
          text += own ? "[" + std::string(arg) + "]" : std::string(arg);
        }
        events.push_back(text);
      });
  if (unfinished) events.push_back("INCOMPLETE");
  return events;
}

struct Case {
  std::string input;
  std::vector<std::string> events;
};

TEST(Parser, RequestShapes) {
  const Case cases[] = {
      {"*1\r\n$4\r\nping\r\n", {"CMD ping"}},
      {"*2\n$3\nGET\n$1\nk\n", {"CMD GET|k"}},  // bare LF line ends
      {std::string("*3\r\n$3\r\nset\r\n$1\r\nK\r\n$0\r\n\r\n"), {"CMD set|K|"}},
      {"*2\r\n$3\r\nGET\r\n$-1\r\n", {"CMD GET|"}},  // null bulk: an empty argument
      {"*1\r\n+ping\r\n", {"CMD ping"}},             // simple string as a name
      {"*2\r\n$3\r\nGET\r\n:5\r\n", {"CMD GET|"}},   // integer: an empty argument
      {"*3\r\n$1\r\nA\r\n*2\r\n:1\r\n*0\r\n$1\r\nb\r\n", {"CMD A||b"}},  // nested array: empty
      {"*2\r\n$1\r\nA\r\n-oops\r\n", {"CMD A|oops"}},
      {"*0\r\n", {"NOT empty command"}},
      {"*-1\r\n", {"NOT empty command"}},
      {"+PING\r\n", {"NOT command must be array"}},
      {":1\r\n", {"NOT command must be array"}},
      {"$4\r\nPING\r\n", {"NOT command must be array"}},
      {"*1\r\n$3\r\nabcXY*1\r\n$1\r\nx\r\n", {"CMD abc", "CMD x"}},  // two bytes after a payload are taken unexamined
      {"*1\r\n$4\r\na\r\nb\r\n", {"CMD a\r\nb"}},                     // payload may hold CR LF
      {"*1\r\n$3\r\nabc\n*1\r\n$1\r\nx\r\n", {"CMD abc", "CMD x"}},  // a lone LF ends a payload
      {"*1\r\n$+3\r\nabc\r\n", {"CMD abc"}},
      {"*1\r\n+a\rb\r\n", {"CMD a\rb"}},  // a CR inside a line stays
      {"GET k\r\n", {"ERR unknown type: G"}},
      {"PING\r\n", {"ERR unknown type: P"}},
      {"*x\r\n", {"ERR invalid number \"x\""}},
      {"*1\r\n$\r\n", {"ERR invalid number \"\""}},
      {"*1\r\n$ 3\r\nabc\r\n", {"ERR invalid number \" 3\""}},
      {"*1\r\n$-2\r\n", {"ERR invalid bulk length \"-2\""}},
      {"*-2\r\n", {"ERR invalid array length \"-2\""}},
      {"*1\r\n:99999999999999999999\r\n", {"ERR invalid number \"99999999999999999999\""}},
      {"*1\r\n$4\r\nPI", {"INCOMPLETE"}},
      {"*2\r\n$4\r\nPING\r\n", {"INCOMPLETE"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseStream(c.input), c.events) << "input: " << c.input;
    // The same bytes dribbled one at a time give the same requests.
    EXPECT_EQ(ParseStream(c.input, 1), c.events) << "dribbled: " << c.input;
  }
}

TEST(Parser, PipelinedRequestsComeOutInOrder) {
  std::string data;
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    data += "*2\r\n$4\r\nECHO\r\n$" + std::to_string(n.size()) + "\r\n" + n + "\r\n";
    expected.push_back("CMD ECHO|" + n);
  }
  EXPECT_EQ(ParseStream(data), expected);
  EXPECT_EQ(ParseStream(data, 13), expected);
}

// The look ahead a connection makes over pipelined requests: only whole
// arrays of bulk strings count, and it reads the same request the parser does.
TEST(Parser, PeekRequest) {
  const struct {
    std::string input;
    size_t size;  // 0: not taken
    std::string second;
  } cases[] = {
      {"*2\r\n$3\r\nGET\r\n$1\r\nk\r\n*1\r\n", 20, "k"},
      {"*1\r\n$4\r\nPING\r\n", 14, ""},
      {"*3\r\n$3\r\nSET\r\n$0\r\n\r\n$2\r\nv1\r\n", 27, ""},
      {"*2\r\n$3\r\nGET\r\n$10\r\nkey", 0, ""},  // not all here
      {"*2\r\n$3\r\nGET\r\n", 0, ""},
      {"*2\r\n$3\r\nGET\r\n$1\r\nkX\n", 0, ""},  // no CRLF after the payload
      {"*2\n$3\nGET\n$1\nk\n", 0, ""},             // bare LF lines go to the parser alone
      {"*2\r\n$3\r\nGET\r\n*1\r\n$1\r\nk\r\n", 0, ""},  // a nested array
      {"*2\r\n$3\r\nGET\r\n:1\r\n", 0, ""},
      {"*2\r\n$3\r\nGET\r\n$-1\r\n", 0, ""},
      {"*0\r\n", 0, ""},
      {"GET k\r\n", 0, ""},  // inline
      {"*9\r\n$1\r\nx\r\n$1\r\nx\r\n", 0, ""},  // more elements than are looked at
      {"*2\r\n$3\r\nGET\r\n$99999999999999999999\r\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string_view second = "unset";
    EXPECT_EQ(Parser::PeekRequest(c.input, second), c.size);
    EXPECT_EQ(second, c.second);
    if (c.size == 0) continue;
    Parser parser;
    const ParseResult r = parser.Next(c.input);
    EXPECT_EQ(r.status, ParseStatus::Command);
    EXPECT_EQ(r.consumed, c.size);
  }
  std::string many = "*8\r\n";
  for (int i = 0; i < 8; ++i) many += "$1\r\nx\r\n";
  std::string_view second;
  EXPECT_EQ(Parser::PeekRequest(many, second), many.size());
}

TEST(Parser, Limits) {
  const ParseLimits small{8, 3, 5, 2, 16};
  const Case cases[] = {
      {"*1\r\n$8\r\n12345678\r\n", {"CMD 12345678"}},
      {"*1\r\n$9\r\n", {"ERR bulk length 9 over the limit of 8"}},
      {"*4\r\n", {"ERR array length 4 over the limit of 3"}},
      {"*3\r\n*3\r\n", {"ERR request has more than 5 elements"}},
      {"*1\r\n*1\r\n*1\r\n*0\r\n", {"CMD "}},  // nested two deep
      {"*1\r\n*1\r\n*1\r\n*1\r\n", {"ERR arrays nested more than 2 deep"}},
      {"*1\r\n+0123456789abcde\r\n", {"ERR line too long"}},
      {"*1\r\n+0123456789abcdefghij", {"ERR line too long"}},  // no line end yet
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseStream(c.input, SIZE_MAX, small), c.events) << c.input;
    EXPECT_EQ(ParseStream(c.input, 1, small), c.events) << "dribbled: " << c.input;
  }
}

// A request that arrived whole is read in one pass, one handed over a byte
// at a time by the general reader: both come to the same result at every
// line bound and large-payload size, whatever the number of digits.
TEST(Parser, WholeAndDribbledRequestsAgreeAtTheBounds) {
  const std::string zeros(17, '0');
  const std::string inputs[] = {
      "*1\r\n$1\r\na\r\n",
      "*2\r\n$2\r\nab\r\n$10\r\n0123456789\r\n",
      "*02\r\n$003\r\nabc\r\n$0\r\n\r\n",
      "*1\r\n$" + zeros + "1\r\na\r\n",   // 18 digits
      "*1\r\n$" + zeros + "01\r\na\r\n",  // 19 digits
      "*" + zeros + "01\r\n$1\r\na\r\n",
      "*1\r\n$\r\n\r\n",
      "*1\r\n$1\r\nab\r\n",
      "*1\r\n$1\na\r\n",
      "*2\r\n$1\r\na\r\n",
  };
  for (size_t line : {2, 3, 4, 5, 18, 19, 20, 21, 22, 64}) {
    const ParseLimits limits{16, 8, 8, 4, line};
    for (size_t large : {size_t{1}, size_t{2}, size_t{10}, size_t{11}, SIZE_MAX}) {
      for (const std::string& in : inputs) {
        EXPECT_EQ(ParseStream(in, SIZE_MAX, limits, large), ParseStream(in, 1, limits, large))
            << "line " << line << ", large " << large << ": " << in;
      }
    }
  }
}

TEST(Parser, LimitsBeforeAuthentication) {
  std::string seventeen = "*17\r\n";
  for (int i = 0; i < 17; ++i) seventeen += "$1\r\na\r\n";
  EXPECT_EQ(ParseStream(seventeen, SIZE_MAX, kUnauthenticatedLimits),
            std::vector<std::string>{"ERR array length 17 over the limit of 16"});
  const std::string big = "*2\r\n$4\r\nAUTH\r\n$16385\r\n";
  EXPECT_EQ(ParseStream(big, SIZE_MAX, kUnauthenticatedLimits),
            std::vector<std::string>{"ERR bulk length 16385 over the limit of 16384"});
  EXPECT_EQ(ParseStream(big, SIZE_MAX, kAuthenticatedLimits), std::vector<std::string>{"INCOMPLETE"});
  EXPECT_EQ(ParseStream("*1\r\n$536870913\r\n"),
            std::vector<std::string>{"ERR bulk length 536870913 over the limit of 536870912"});
  EXPECT_EQ(ParseStream("*1048577\r\n"), std::vector<std::string>{"ERR array length 1048577 over the limit of 1048576"});
}

TEST(Parser, RequestBytesBeforeAuthentication) {
  const ParseLimits limits{64, 8, 8, 4, 64, 32};
  const std::string echo10 = "*2\r\n$4\r\nECHO\r\n$10\r\n0123456789\r\n";  // 31 bytes
  const Case cases[] = {
      {echo10, {"CMD ECHO|0123456789"}},
      {"*2\r\n$4\r\nECHO\r\n$11\r\n0123456789a\r\n", {"CMD ECHO|0123456789a"}},  // exactly 32
      {echo10 + echo10 + echo10, {"CMD ECHO|0123456789", "CMD ECHO|0123456789", "CMD ECHO|0123456789"}},
      {"*2\r\n$4\r\nECHO\r\n$11\r\n0123456789a\n", {"CMD ECHO|0123456789a"}},  // 31 with a lone LF
      {"*2\r\n$4\r\nECHO\r\n$13\r\n", {"ERR request over the limit of 32 bytes"}},  // cannot fit
      {"*2\r\n$4\r\nECHO\r\n$12\r\n0123456789ab\r\n", {"ERR request over the limit of 32 bytes"}},
      {"*3\r\n$4\r\nECHO\r\n$10\r\n0123456789\r\n$1\r\n", {"ERR request over the limit of 32 bytes"}},
      {"*2\r\n$4\r\nECHO\r\n+" + std::string(30, 'x'), {"ERR request over the limit of 32 bytes"}},  // no line end yet
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseStream(c.input, SIZE_MAX, limits), c.events) << c.input;
    EXPECT_EQ(ParseStream(c.input, 1, limits), c.events) << "dribbled: " << c.input;
  }
  // Sixteen elements of a kilobyte each fit every other limit before AUTH, but not this one.
  std::string spread = "*16\r\n";
  for (int i = 0; i < 16; ++i) spread += "$1024\r\n" + std::string(1024, 'p') + "\r\n";
  EXPECT_EQ(ParseStream(spread, SIZE_MAX, kUnauthenticatedLimits),
            std::vector<std::string>{"ERR request over the limit of 16384 bytes"});
  EXPECT_EQ(ParseStream(spread, SIZE_MAX, kAuthenticatedLimits).size(), 1u);
}

TEST(Parser, LargePayloadsAreReceivedIntoTheirOwnStrings) {
  const std::string big(10, 'v');
  const Case cases[] = {
      {"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$10\r\n" + big + "\r\n", {"CMD SET|k|[" + big + "]"}},
      // Arguments after it, a lone LF ending it, CR LF inside it, and a request after it.
      {"*4\r\n$3\r\nSET\r\n$8\r\nkey\r\nkey\r\n$2\r\nEX\n$2\r\n10\r\n*1\r\n$4\r\nPING\r\n",
       {"CMD SET|[key\r\nkey]|EX|10", "CMD PING"}},
      {"*2\r\n$4\r\nECHO\r\n$8\r\n12345678\n*1\r\n$3\r\nTTL\r\n", {"CMD ECHO|[12345678]", "CMD TTL"}},
      {"*2\r\n$4\r\nECHO\r\n$8\r\n12345678XY*1\r\n$1\r\nx\r\n", {"CMD ECHO|[12345678]", "CMD x"}},
      {"*1\r\n$12\r\nverylongname\r\n", {"CMD [verylongname]"}},
      // Inside a nested array, or not in an array at all, the payload is no argument.
      {"*3\r\n$4\r\nECHO\r\n*1\r\n$10\r\n" + big + "\r\n$1\r\nz\r\n", {"CMD ECHO||z"}},
      {"$10\r\n" + big + "\r\n*1\r\n$4\r\nPING\r\n", {"NOT command must be array", "CMD PING"}},
      {"*2\r\n$4\r\nECHO\r\n$10\r\n01234", {"INCOMPLETE"}},
      {"*2\r\n$4\r\nECHO\r\n$10\r\n0123456789", {"INCOMPLETE"}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{3}, size_t{7}}) {
      EXPECT_EQ(ParseStream(c.input, chunk, kAuthenticatedLimits, 8), c.events) << chunk << ": " << c.input;
    }
    // Without the large size the same bytes give the same requests.
    std::vector<std::string> plain = c.events;
    for (std::string& e : plain) std::erase_if(e, [](char ch) { return ch == '[' || ch == ']'; });
    EXPECT_EQ(ParseStream(c.input), plain) << c.input;
  }
}

TEST(Parser, EndOfStreamAfterALargePayloadIsUnexpected) {
  Parser parser;
  parser.SetLargePayload(8);
  const std::string header = "*2\r\n$4\r\nECHO\r\n$10\r\n";
  ParseResult r = parser.Next(header);
  ASSERT_EQ(r.status, ParseStatus::LargePayload);
  EXPECT_EQ(r.consumed, header.size());
  EXPECT_EQ(r.payloadLength, 10u);
  parser.PayloadBuffer()->assign("0123456789");
  parser.PayloadReceived();
  // The payload is all there, its terminator not.
  EXPECT_EQ(parser.Next(header).status, ParseStatus::Incomplete);
  EXPECT_TRUE(parser.EndOfStreamError(header).has_value());
  r = parser.Next(header + "\r\n");
  ASSERT_EQ(r.status, ParseStatus::Command);
  EXPECT_EQ(r.consumed, header.size() + 2);
  EXPECT_EQ(parser.Arg(header, 1), "0123456789");
}

TEST(Parser, EndOfStreamInsideAPayloadIsAnErrorOnlyOncePayloadArrived) {
  struct EofCase {
    std::string input;
    bool unexpected;
  };
  const EofCase cases[] = {
      {"", false},
      {"*2\r\n$3", false},           // inside a line
      {"*2\r\n$3\r\nGET", true},      // payload there, its terminator not
      {"*2\r\n$3\r\nGET\r\n$1\r\n", false},  // payload not begun
      {"*2\r\n$3\r\nGET\r\n$1\r\nk", true},  // payload begun: "k" without its terminator
      {"*1\r\n$5\r\nab", true},
  };
  for (const EofCase& c : cases) {
    Parser parser;
    const ParseResult r = parser.Next(c.input);
    ASSERT_EQ(r.status, ParseStatus::Incomplete) << c.input;
    EXPECT_EQ(parser.EndOfStreamError(c.input).has_value(), c.unexpected) << c.input;
  }
}

TEST(Parser, AnnouncedSizesReserveNothing) {
  // A huge announced array that never arrives holds no element storage.
  Parser parser;
  const std::string header = "*1048576\r\n$536870912\r\nabc";
  EXPECT_EQ(parser.Next(header).status, ParseStatus::Incomplete);
  EXPECT_EQ(parser.ArgCount(), 0u);
}

}  // namespace
}  // namespace quorvel::resp
