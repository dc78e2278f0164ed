#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/big_block_allocator.h"

namespace quorvel::resp {

// Bounds on what one request may announce. A request over a bound is a parse
// error: the connection ends.
struct ParseLimits {
  int64_t maxBulkBytes;
  int64_t maxArrayElements;      // in any one array
  int64_t maxRequestElements;    // summed over every array of one request
  size_t maxDepth;               // arrays nested inside the request array
  size_t maxLineBytes;           // a header or simple-string line
  size_t maxRequestBytes = SIZE_MAX;  // every byte of one request
};

inline constexpr ParseLimits kAuthenticatedLimits{
    512LL * 1024 * 1024, 1024 * 1024, INT64_MAX, 32, 64 * 1024};
// Before authentication a request is small: a password and little else.
inline constexpr ParseLimits kUnauthenticatedLimits{16 * 1024, 16, 16, 32, 16 * 1024, 16 * 1024};

enum class ParseStatus {
  Incomplete,   // more bytes needed; call again with the same bytes and more
  Command,      // a request: see Parser::Args
  NotACommand,  // a whole value that is no request (not an array, or empty)
  Error,        // malformed or over a limit; the stream cannot be resynchronised
  // A bulk payload of at least the large size begins `consumed` bytes into
  // the request. The caller takes its `payloadLength` bytes out of the
  // stream itself (into PayloadBuffer, unless that is null), removes any of
  // them it had buffered so the bytes after the payload follow the header
  // directly, calls PayloadReceived and goes on calling Next.
  LargePayload,
};

struct ParseResult {
  ParseStatus status = ParseStatus::Incomplete;
  size_t consumed = 0;       // bytes of the request, once it is complete
  std::string error;         // for NotACommand and Error
  size_t payloadLength = 0;  // for LargePayload
};

// Reads RESP requests incrementally from a byte buffer that starts at the
// first byte of the current request. Work done on a partial request is kept,
// so a request that arrives in many pieces is scanned once. Nothing is
// reserved from an announced length before the bytes are there.
//
// Small arguments stay in the caller's buffer and are handed out as views.
// A payload of at least the large size (SetLargePayload) is received by the
// caller into a string of its own, so it never has to fit in the buffer and
// a handler can keep it without a copy.
//
// Thread safety: none; one parser belongs to one connection.
class Parser {
 public:
  // REQUIRES: no request is partly read (the last Next returned anything but
  // Incomplete, or none was made): a request is read under one set of limits.
  void SetLimits(const ParseLimits& limits) {
    assert(phase_ == Phase::Value && pos_ == 0 && open_.empty());
    limits_ = limits;
    UpdateFastLimits();
  }
  // Payloads of this many bytes or more come back as LargePayload; by default none do.
  void SetLargePayload(size_t bytes) {
    largePayloadBytes_ = bytes;
    UpdateFastLimits();
  }

  Parser() { UpdateFastLimits(); }

  // REQUIRES: `request` starts at the first byte of the request being read
  // and holds at least the bytes given to the previous calls for it.
  ParseResult Next(std::string_view request) {
    if (pos_ == 0 && phase_ == Phase::Value && open_.empty()) {
      // Between requests with nothing buffered, as after every answered batch.
      if (request.empty()) {
        argCount_ = 0;
        return ParseResult{};
      }
      // At the start of a request nothing but the line scan can be left over.
      if (const size_t consumed = ReadWholeRequest(request)) {
        scanFrom_ = 0;
        return ParseResult{ParseStatus::Command, consumed, {}};
      }
    }
    return NextGeneral(request);
  }

  // Looks ahead without reading: the size of the request at the start of
  // `bytes` when it is an array of at most kPeekedElements bulk strings that
  // arrived whole, and its second element (the key of most commands; empty
  // when there is none); 0 for anything else. Checks nothing else and changes
  // no state: what it finds is a hint, and the request is read as usual when
  // its turn comes.
  static constexpr uint64_t kPeekedElements = 8;
  static size_t PeekRequest(std::string_view bytes, std::string_view& second);

  // After LargePayload: where the payload goes, or null when it is not kept
  // (it belongs to no argument).
  std::string* PayloadBuffer() { return keepExternal_ ? &large_.back() : nullptr; }
  // After LargePayload: all of the payload has been taken out of the stream.
  void PayloadReceived();

  // The elements of the last complete request, as views into the buffer
  // passed to Next or into LargeArgs; the first is the command name as sent.
  // A simple string contributes its text, a bulk string its payload,
  // anything else "".
  size_t ArgCount() const { return argCount_; }
  // REQUIRES: i < ArgCount(); `request` is the buffer the request was read from.
  std::string_view Arg(std::string_view request, size_t i) const {
    assert(i < argCount_);
    const Element& e = elements_[i];
    if (e.offset == kLarge) return large_[e.length];
    assert(e.offset + e.length <= request.size());
    return std::string_view(request.data() + e.offset, e.length);
  }
  // The large payloads of the last request; a handler may move one out.
  std::span<std::string> LargeArgs() { return large_; }

  // The last request has been answered: drop its large payloads and any
  // element storage above a modest size, so an idle connection holds little.
  void ReleaseRequest() {
    if (large_.empty() && elements_.size() <= kKeptElements) {
      argCount_ = 0;
      return;
    }
    ReleaseStorage();
  }

  // What ending the stream now means: nothing (a clean end of stream) or the
  // error text when part of a bulk payload has already arrived. While the
  // caller receives a large payload, it alone knows that.
  [[nodiscard]] std::optional<std::string> EndOfStreamError(std::string_view request) const;

  // Forget any partial request.
  void Reset();

 private:
  struct Element {
    size_t offset;  // kLarge: the payload is large_[length]
    size_t length;
  };
  static constexpr size_t kLarge = SIZE_MAX;
  static constexpr size_t kKeptElements = 256;
  enum class Phase { Value, Payload, External };

  void ReleaseStorage();
  ParseResult Fail(std::string message);
  ParseResult RequestTooLarge();
  ParseResult ValueDone(bool isArray, Element element);
  ParseResult StartArray(int64_t count);
  size_t ReadWholeRequest(std::string_view request);
  ParseResult NextGeneral(std::string_view request);
  void AddElement(Element element);
  void UpdateFastLimits();

  ParseLimits limits_ = kAuthenticatedLimits;
  Phase phase_ = Phase::Value;
  size_t pos_ = 0;             // where the next value or payload starts
  size_t scanFrom_ = 0;        // where the search for the line end resumes
  size_t payloadLength_ = 0;
  size_t largePayloadBytes_ = SIZE_MAX;
  size_t removed_ = 0;         // payload bytes of this request the caller took out of the buffer
  bool external_ = false;      // the payload being read was received by the caller
  bool keepExternal_ = false;  // ... into large_.back()
  int64_t requestElements_ = 0;
  std::vector<int64_t> open_;  // elements still due in each open array
  // The request's arguments are the first argCount_ elements; the
  // storage past them is room kept for the next requests, grown uncleared:
  // every element is written before it is read.
  std::vector<Element, util::UnclearedBigBlockAllocator<Element>> elements_;
  size_t argCount_ = 0;
  // The bounds of ReadWholeRequest, from limits_ and largePayloadBytes_;
  // fastMaxDigits_ 0 leaves every request to the general reader.
  size_t fastMaxDigits_ = 0;
  uint64_t fastMaxLength_ = 0;
  uint64_t fastMaxCount_ = 0;
  std::vector<std::string> large_;
};

}  // namespace quorvel::resp
