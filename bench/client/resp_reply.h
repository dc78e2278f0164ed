#pragma once

// Finds where one reply ends in a receive buffer without copying it: enough
// to count replies and notice errors, which is all a load generator needs.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::bench {

struct ReplyScan {
  enum class Status { kComplete, kIncomplete, kMalformed };
  Status status = Status::kIncomplete;
  size_t length = 0;   // bytes of the whole reply when complete
  bool error = false;  // the reply (or an element of it) is an error
};

// Scans the reply at the front of `data`. Aggregates are walked with a count of
// elements still expected rather than by recursion, so deep nesting is harmless.
inline ReplyScan ScanReply(std::string_view data) {
  ReplyScan scan;
  size_t pos = 0;
  uint64_t pending = 1;
  while (pending > 0) {
    const size_t lf = data.find("\r\n", pos);
    if (lf == std::string_view::npos) return scan;  // incomplete
    if (lf == pos) return {ReplyScan::Status::kMalformed};
    const char type = data[pos];
    --pending;
    // The header's number for the types that carry one.
    auto number = [&](int64_t& out) {
      size_t i = pos + 1;
      bool negative = false;
      if (i < lf && data[i] == '-') {
        negative = true;
        ++i;
      }
      if (i == lf || lf - i > 18) return false;
      int64_t n = 0;
      for (; i < lf; ++i) {
        if (data[i] < '0' || data[i] > '9') return false;
        n = n * 10 + (data[i] - '0');
      }
      out = negative ? -n : n;
      return true;
    };
    int64_t n = 0;
    switch (type) {
      case '+': case ':': case ',': case '#': case '(': case '_':
        pos = lf + 2;
        break;
      case '-':
        scan.error = true;
        pos = lf + 2;
        break;
      case '$': case '=': case '!':
        if (!number(n) || n < -1) return {ReplyScan::Status::kMalformed};
        if (type == '!') scan.error = true;
        if (n < 0) {
          pos = lf + 2;
          break;
        }
        if (data.size() < lf + 2 + static_cast<size_t>(n) + 2) return scan;  // incomplete
        if (data.substr(lf + 2 + static_cast<size_t>(n), 2) != "\r\n") return {ReplyScan::Status::kMalformed};
        pos = lf + 2 + static_cast<size_t>(n) + 2;
        break;
      case '*': case '~': case '>': case '%':
        if (!number(n) || n < -1) return {ReplyScan::Status::kMalformed};
        if (n > 0) pending += static_cast<uint64_t>(n) * (type == '%' ? 2 : 1);
        pos = lf + 2;
        break;
      default:
        return {ReplyScan::Status::kMalformed};
    }
  }
  scan.status = ReplyScan::Status::kComplete;
  scan.length = pos;
  return scan;
}

}  // namespace quorvel::bench
