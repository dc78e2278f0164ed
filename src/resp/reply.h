#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::resp {

// Reply encoders. Each appends one complete reply to `out`; a connection
// collects the replies of a batch of requests and writes them at once.

void MarshalOK(std::string& out);
void MarshalPong(std::string& out);
void MarshalSimpleString(std::string& out, std::string_view s);
// "-ERR " + msg; every error of the command port has this prefix.
void MarshalError(std::string& out, std::string_view msg);
void MarshalInteger(std::string& out, int64_t n);
void MarshalBulkString(std::string& out, std::string_view s);
void MarshalNull(std::string& out);
// "*<count>\r\n"; the caller follows it with `count` bulk strings.
void MarshalArrayHeader(std::string& out, size_t count);

// An array of bulk strings.
template <class Range>
void MarshalArray(std::string& out, const Range& items) {
  MarshalArrayHeader(out, static_cast<size_t>(std::size(items)));
  for (const auto& item : items) MarshalBulkString(out, item);
}

// The reply of the scan commands: a two-element array, the cursor as a bulk
// string, then an array of the items. MarshalScanHeader writes the first two
// parts for callers that write the array themselves.
void MarshalScanHeader(std::string& out, std::string_view cursor);

template <class Range>
void MarshalScanResponse(std::string& out, std::string_view cursor, const Range& items) {
  MarshalScanHeader(out, cursor);
  MarshalArray(out, items);
}

}  // namespace quorvel::resp
