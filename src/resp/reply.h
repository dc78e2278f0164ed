#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::resp {

// The most one connection's pending replies may hold. A connection writes its
// replies out long before that, so only one reply bigger than this reaches
// it: such a reply is not built, and its connection ends.
inline constexpr size_t kMaxReplyBytes = size_t{512} * 1024 * 1024;

class ReplyTooLarge : public std::length_error {
 public:
  ReplyTooLarge() : std::length_error("reply too large") {}
};

// Throws ReplyTooLarge unless `more` bytes fit in `out` within kMaxReplyBytes.
inline void CheckReplyRoom(const std::string& out, size_t more) {
  if (out.size() > kMaxReplyBytes || more > kMaxReplyBytes - out.size()) throw ReplyTooLarge();
}

// Reply encoders. Each appends one complete reply to `out`; a connection
// collects the replies of a batch of requests and writes them at once. Only
// bulk strings can be large: MarshalBulkString checks the room.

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
