#pragma once

#include <charconv>
#include <cstddef>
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

namespace detail {

// Appends at most `most` bytes to `out` in one step: `write` gets where they
// go and returns the end of what it wrote. (The size the operation is handed
// is not used: GCC 12 passes the grown capacity there when it reallocates.)
template <class Write>
inline void AppendAtMost(std::string& out, size_t most, Write write) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + most, [&](char* data, size_t) {
    return static_cast<size_t>(write(data + old) - data);
  });
}

template <size_t N>
inline void AppendLiteral(std::string& out, const char (&text)[N]) {
  AppendAtMost(out, N - 1, [&](char* at) { return std::char_traits<char>::copy(at, text, N - 1) + (N - 1); });
}

// The decimal text of n at `at`, as std::to_chars writes it; returns its end.
// Room for 20 characters.
inline char* WriteDecimal(char* at, int64_t n) {
  if (static_cast<uint64_t>(n) < 10) {
    *at = static_cast<char>('0' + n);
    return at + 1;
  }
  if (static_cast<uint64_t>(n) < 100) {
    at[0] = static_cast<char>('0' + n / 10);
    at[1] = static_cast<char>('0' + n % 10);
    return at + 2;
  }
  return std::to_chars(at, at + 20, n).ptr;
}

// A type marker, a decimal number and CRLF: at most this many bytes.
inline constexpr size_t kMaxNumberLine = 1 + 20 + 2;

inline char* WriteNumberLine(char* at, char marker, int64_t n) {
  *at++ = marker;
  at = WriteDecimal(at, n);
  at[0] = '\r';
  at[1] = '\n';
  return at + 2;
}

}  // namespace detail

// Reply encoders. Each appends one complete reply to `out`; a connection
// collects the replies of a batch of requests and writes them at once. Only
// bulk strings can be large: MarshalBulkString checks the room.

inline void MarshalOK(std::string& out) { detail::AppendLiteral(out, "+OK\r\n"); }
inline void MarshalPong(std::string& out) { detail::AppendLiteral(out, "+PONG\r\n"); }
void MarshalSimpleString(std::string& out, std::string_view s);
// "-ERR " + msg; every error of the command port has this prefix.
void MarshalError(std::string& out, std::string_view msg);
inline void MarshalInteger(std::string& out, int64_t n) {
  detail::AppendAtMost(out, detail::kMaxNumberLine, [n](char* at) { return detail::WriteNumberLine(at, ':', n); });
}
void MarshalBulkString(std::string& out, std::string_view s);
inline void MarshalNull(std::string& out) { detail::AppendLiteral(out, "$-1\r\n"); }
// "*<count>\r\n"; the caller follows it with `count` bulk strings.
inline void MarshalArrayHeader(std::string& out, size_t count) {
  detail::AppendAtMost(out, detail::kMaxNumberLine,
                       [count](char* at) { return detail::WriteNumberLine(at, '*', static_cast<int64_t>(count)); });
}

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
