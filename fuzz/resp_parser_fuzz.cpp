// Feeds arbitrary bytes to the request parser, whole and in pieces, and checks
// that both ways see the same requests.
#include <algorithm>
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

// Parses the stream, handing the parser `chunk` more bytes at a time. With a
// large size, payloads from that size on are received as a connection does:
// cut out of the buffer, or straight into their own string.
std::vector<Event> ParseAll(std::string_view data, size_t chunk, const quorvel::resp::ParseLimits& limits,
                            size_t large = SIZE_MAX) {
  quorvel::resp::Parser parser;
  parser.SetLimits(limits);
  parser.SetLargePayload(large);
  std::vector<Event> events;
  std::string buf;  // the bytes received from the current request on
  size_t fed = 0;
  std::string* payload = nullptr;
  size_t payloadAt = 0;
  size_t payloadLeft = 0;
  const auto received = [&](size_t n) {
    payloadLeft -= n;
    if (payloadLeft == 0) parser.PayloadReceived();
  };
  const auto takeBuffered = [&] {
    const size_t n = std::min(payloadLeft, buf.size() - payloadAt);
    if (payload) payload->append(buf, payloadAt, n);
    buf.erase(payloadAt, n);
    received(n);
  };
  for (;;) {
    while (payloadLeft == 0) {
      const auto result = parser.Next(buf);
      if (result.status == ParseStatus::Incomplete) break;
      if (result.status == ParseStatus::LargePayload) {
        if (result.payloadLength < large || result.consumed > buf.size()) std::abort();
        payload = parser.PayloadBuffer();
        payloadAt = result.consumed;
        payloadLeft = result.payloadLength;
        takeBuffered();
        continue;
      }
      Event event{result.status, {}};
      if (result.status == ParseStatus::Command) {
        for (size_t i = 0; i < parser.ArgCount(); ++i) event.args.emplace_back(parser.Arg(buf, i));
        if (event.args.empty()) std::abort();  // a command always has a name
        parser.ReleaseRequest();
      }
      events.push_back(std::move(event));
      if (result.status == ParseStatus::Error) return events;
      if (result.consumed == 0 || result.consumed > buf.size()) std::abort();
      buf.erase(0, result.consumed);
    }
    if (fed == data.size()) return events;
    std::string_view more = data.substr(fed, chunk);
    fed += more.size();
    if (payloadLeft > 0 && payload) {
      const size_t n = std::min(payloadLeft, more.size());
      payload->append(more.substr(0, n));
      more.remove_prefix(n);
      received(n);
      buf.append(more);
    } else {
      buf.append(more);
      if (payloadLeft > 0) takeBuffered();
    }
  }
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
  // Large payloads received apart give the same requests.
  if (!Same(whole, ParseAll(data, data.size() + 1, limits, 16)) || !Same(whole, ParseAll(data, 1, limits, 16)) ||
      !Same(whole, ParseAll(data, 5, limits, 16))) {
    std::abort();
  }
  ParseAll(data, data.size() + 1, quorvel::resp::kUnauthenticatedLimits);
  return 0;
}
