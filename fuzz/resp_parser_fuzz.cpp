// Feeds arbitrary bytes to the request parser, whole and in pieces, and checks
// that both ways see the same requests, and that a look ahead at the bytes
// never claims a request the parser does not read the same way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "parse_feeder.h"
#include "resp/parser.h"

namespace {

using quorvel::resp::ParseStatus;

struct Event {
  ParseStatus status;
  std::vector<std::string> args;
};

// Parses the stream, handing the parser `chunk` more bytes at a time. With a
// large size, payloads from that size on are received as a connection does:
// cut out of the buffer, or straight into their own string.
std::vector<Event> ParseAll(std::string_view data, size_t chunk, const quorvel::resp::ParseLimits& limits,
                            size_t large = SIZE_MAX) {
  std::vector<Event> events;
  quorvel::testing::FeedStream(
      data, chunk, limits, large,
      [&](const quorvel::resp::ParseResult& r, quorvel::resp::Parser& parser, std::string_view buf) {
        Event event{r.status, {}};
        if (r.status == ParseStatus::Command) {
          for (size_t i = 0; i < parser.ArgCount(); ++i) event.args.emplace_back(parser.Arg(buf, i));
          if (event.args.empty()) std::abort();  // a command always has a name
        }
        events.push_back(std::move(event));
      });
  return events;
}

bool Same(const std::vector<Event>& a, const std::vector<Event>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].status != b[i].status || a[i].args != b[i].args) return false;
  }
  return true;
}

// PeekRequest's size and second element match what the parser reads first.
void CheckPeek(std::string_view data) {
  std::string_view second;
  const size_t size = quorvel::resp::Parser::PeekRequest(data, second);
  if (size == 0) return;
  if (size > data.size()) std::abort();
  quorvel::resp::Parser parser;
  const quorvel::resp::ParseResult r = parser.Next(data);
  if (r.status != ParseStatus::Command || r.consumed != size) std::abort();
  const std::string_view expected = parser.ArgCount() > 1 ? parser.Arg(data, 1) : std::string_view();
  if (second != expected || (!second.empty() && second.data() != expected.data())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const quorvel::resp::ParseLimits limits{1 << 16, 1 << 10, 1 << 12, 32, 1 << 12};
  const auto whole = ParseAll(data, data.size() + 1, limits);
  const auto dribbled = ParseAll(data, 1, limits);
  const auto pieces = ParseAll(data, 7, limits);
  if (!Same(whole, dribbled) || !Same(whole, pieces)) std::abort();
  // Large payloads received apart give the same requests.
  if (!Same(whole, ParseAll(data, data.size() + 1, limits, 16)) || !Same(whole, ParseAll(data, 1, limits, 16)) ||
      !Same(whole, ParseAll(data, 5, limits, 16))) {
    std::abort();
  }
  ParseAll(data, data.size() + 1, quorvel::resp::kUnauthenticatedLimits);
  CheckPeek(data);
  return 0;
}
