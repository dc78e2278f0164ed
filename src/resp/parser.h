#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::resp {

// Bounds on what one request may announce. A request over a bound is a parse
// error: the connection ends.
struct ParseLimits {
  int64_t maxBulkBytes;
  int64_t maxArrayElements;      // in any one array
  int64_t maxRequestElements;    // summed over every array of one request
  size_t maxDepth;               // arrays nested inside the request array
  size_t maxLineBytes;           // a header or simple-string line
};

inline constexpr ParseLimits kAuthenticatedLimits{
    512LL * 1024 * 1024, 1024 * 1024, INT64_MAX, 32, 64 * 1024};
inline constexpr ParseLimits kUnauthenticatedLimits{16 * 1024, 16, 16, 32, 16 * 1024};

enum class ParseStatus {
  Incomplete,   // more bytes needed; call again with the same bytes and more
  Command,      // a request: see Parser::Args
  NotACommand,  // a whole value that is no request (not an array, or empty)
  Error,        // malformed or over a limit; the stream cannot be resynchronised
};

struct ParseResult {
  ParseStatus status = ParseStatus::Incomplete;
  size_t consumed = 0;  // bytes of the request, once it is complete
  std::string error;    // for NotACommand and Error
};

// Reads RESP requests incrementally from a byte buffer that starts at the
// first byte of the current request. Work done on a partial request is kept,
// so a request that arrives in many pieces is scanned once. Nothing is
// reserved from an announced length before the bytes are there.
//
// Thread safety: none; one parser belongs to one connection.
class Parser {
 public:
  // REQUIRES: no request is partly read (the last Next returned anything but
  // Incomplete, or none was made): a request is read under one set of limits.
  void SetLimits(const ParseLimits& limits) {
    assert(phase_ == Phase::Value && pos_ == 0 && open_.empty());
    limits_ = limits;
  }

  // REQUIRES: `request` starts at the first byte of the request being read
  // and holds at least the bytes given to the previous calls for it.
  ParseResult Next(std::string_view request);

  // The elements of the last complete request, as views into the buffer
  // passed to Next; the first is the command name as sent. A simple string
  // contributes its text, a bulk string its payload, anything else "".
  size_t ArgCount() const { return elements_.size(); }
  // REQUIRES: i < ArgCount(); `request` is the buffer the request was read from.
  std::string_view Arg(std::string_view request, size_t i) const {
    assert(i < elements_.size() && elements_[i].offset + elements_[i].length <= request.size());
    return request.substr(elements_[i].offset, elements_[i].length);
  }

  // What ending the stream now means: nothing (a clean end of stream) or the
  // error text when part of a bulk payload has already arrived.
  [[nodiscard]] std::optional<std::string> EndOfStreamError(std::string_view request) const;

  // Forget any partial request.
  void Reset();

 private:
  struct Element {
    size_t offset;
    size_t length;
  };
  enum class Phase { Value, Payload };

  ParseResult Fail(std::string message);
  ParseResult ValueDone(bool isArray, Element element);
  ParseResult StartArray(int64_t count);

  ParseLimits limits_ = kAuthenticatedLimits;
  Phase phase_ = Phase::Value;
  size_t pos_ = 0;             // where the next value or payload starts
  size_t scanFrom_ = 0;        // where the search for the line end resumes
  size_t payloadLength_ = 0;
  int64_t requestElements_ = 0;
  std::vector<int64_t> open_;  // elements still due in each open array
  std::vector<Element> elements_;
};

}  // namespace quorvel::resp
