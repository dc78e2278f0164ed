// Feeds arbitrary bytes to the request parser, whole and in pieces, and checks
// that both ways see the same requests.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "resp/parser.h"

namespace {

using quorvel::resp::ParseStatus;

struct Event {
  ParseStatus status;
  std::vector<std::string> args;
};

// Parses the stream, handing the parser `chunk` more bytes at a time.
std::vector<Event> ParseAll(std::string_view data, size_t chunk, const quorvel::resp::ParseLimits& limits) {
  quorvel::resp::Parser parser;
  parser.SetLimits(limits);
  std::vector<Event> events;
  size_t begin = 0;
  size_t available = 0;
  while (available < data.size()) {
    available = std::min(data.size(), available + chunk);
    for (;;) {
      const std::string_view request = data.substr(begin, available - begin);
      const auto result = parser.Next(request);
      if (result.status == ParseStatus::Incomplete) break;
      Event event{result.status, {}};
      if (result.status == ParseStatus::Command) {
        for (size_t i = 0; i < parser.ArgCount(); ++i) event.args.emplace_back(parser.Arg(request, i));
        if (event.args.empty()) std::abort();  // a command always has a name
      }
      events.push_back(std::move(event));
      if (result.status == ParseStatus::Error) return events;
      if (result.consumed == 0 || result.consumed > request.size()) std::abort();
      begin += result.consumed;
    }
  }
  return events;
}

bool Same(const std::vector<Event>& a, const std::vector<Event>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].status != b[i].status || a[i].args != b[i].args) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const quorvel::resp::ParseLimits limits{1 << 16, 1 << 10, 1 << 12, 32, 1 << 12};
  const auto whole = ParseAll(data, data.size() + 1, limits);
  const auto dribbled = ParseAll(data, 1, limits);
  const auto pieces = ParseAll(data, 7, limits);
  if (!Same(whole, dribbled) || !Same(whole, pieces)) std::abort();
  ParseAll(data, data.size() + 1, quorvel::resp::kUnauthenticatedLimits);
  return 0;
}
