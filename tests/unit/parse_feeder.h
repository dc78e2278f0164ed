#pragma once

// Hands a byte stream to the request parser the way a connection does, for
// the parser's tests and its fuzzer.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "resp/parser.h"

namespace quorvel::testing {

// Feeds `data` to a parser `chunk` bytes at a time. Payloads of `large` bytes
// or more are received as a connection receives them: cut out of the
// buffer, or straight into their own string. Calls
// onRequest(const resp::ParseResult&, resp::Parser&, std::string_view buf)
// for every result but Incomplete and LargePayload, with the request's bytes
// at the front of buf, and stops after an Error. Returns whether the stream
// ended inside a request. A broken parser contract aborts.
template <class F>
bool FeedStream(std::string_view data, size_t chunk, const resp::ParseLimits& limits, size_t large, F&& onRequest) {
  resp::Parser parser;
  parser.SetLimits(limits);
  parser.SetLargePayload(large);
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
      const resp::ParseResult r = parser.Next(buf);
      if (r.status == resp::ParseStatus::Incomplete) break;
      if (r.status == resp::ParseStatus::LargePayload) {
        if (r.payloadLength < large || r.consumed > buf.size()) std::abort();
        payload = parser.PayloadBuffer();
        payloadAt = r.consumed;
        payloadLeft = r.payloadLength;
        takeBuffered();
        continue;
      }
      onRequest(r, parser, std::string_view(buf));
      if (r.status == resp::ParseStatus::Error) return false;
      if (r.status == resp::ParseStatus::Command) parser.ReleaseRequest();
      if (r.consumed == 0 || r.consumed > buf.size()) std::abort();
      buf.erase(0, r.consumed);
    }
    if (fed == data.size()) return !buf.empty() || payloadLeft > 0;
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

}  // namespace quorvel::testing
