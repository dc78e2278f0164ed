/*
 * Encoders for simple strings, errors, bulk strings and the scan reply's opening, each appending
 * one complete RESP fragment to the caller's buffer.
 */
#include "resp/reply.h"

namespace quorvel::resp {

void MarshalSimpleString(std::string& out, std::string_view s) {
  out.push_back('+');
  out.append(s);
  out.append("\r\n");
}

void MarshalError(std::string& out, std::string_view msg) {
  out.append("-ERR ");
  out.append(msg);
  out.append("\r\n");
}

void MarshalBulkString(std::string& out, std::string_view s) {
  CheckReplyRoom(out, s.size());
  // Reserves the worst case, then keeps only what was written: for "abc", 28 bytes are reserved
  // and 9 kept, "$3\r\nabc\r\n".
  detail::AppendAtMost(out, detail::kMaxNumberLine + s.size() + 2, [s](char* at) {
    at = detail::WriteNumberLine(at, '$', static_cast<int64_t>(s.size()));
    at = std::char_traits<char>::copy(at, s.data(), s.size()) + s.size();
    at[0] = '\r';
    at[1] = '\n';
    return at + 2;
  });
}

void MarshalScanHeader(std::string& out, std::string_view cursor) {
  out.append("*2\r\n");
  MarshalBulkString(out, cursor);
}

}  // namespace quorvel::resp
