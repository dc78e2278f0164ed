#include "resp/reply.h"

#include "util/numbers.h"

namespace quorvel::resp {

void MarshalOK(std::string& out) { out.append("+OK\r\n"); }

void MarshalPong(std::string& out) { out.append("+PONG\r\n"); }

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

void MarshalInteger(std::string& out, int64_t n) {
  out.push_back(':');
  util::AppendInt64(out, n);
  out.append("\r\n");
}

void MarshalBulkString(std::string& out, std::string_view s) {
  CheckReplyRoom(out, s.size());
  out.push_back('$');
  util::AppendInt64(out, static_cast<int64_t>(s.size()));
  out.append("\r\n");
  out.append(s);
  out.append("\r\n");
}

void MarshalNull(std::string& out) { out.append("$-1\r\n"); }

void MarshalArrayHeader(std::string& out, size_t count) {
  out.push_back('*');
  util::AppendInt64(out, static_cast<int64_t>(count));
  out.append("\r\n");
}

void MarshalScanHeader(std::string& out, std::string_view cursor) {
  out.append("*2\r\n");
  MarshalBulkString(out, cursor);
}

}  // namespace quorvel::resp
