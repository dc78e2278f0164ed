#include "resp/parser.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "util/numbers.h"
#include "util/text.h"

namespace quorvel::resp {
namespace {

bool IsMarker(char c) { return c == '+' || c == '-' || c == ':' || c == '$' || c == '*'; }

// The offending text, cut short so a console line stays a line.
std::string Quote(std::string_view text) {
  constexpr size_t kShown = 32;
  std::string quoted = "\"";
  quoted.append(util::OneLine(text, kShown));
  if (text.size() > kShown) quoted.append("...");
  quoted.push_back('"');
  return quoted;
}

ParseResult Continue() { return ParseResult{}; }

// Reads the decimal length of a header line ended by CRLF: at most
// `maxDigits` digits at `p`, then CRLF. Moves `p` past the line; false for any
// other line, or one not all there. The digit count is capped before the
// scan, so a long run of digits is never read to its end.
inline bool ReadLength(const char*& p, const char* end, size_t maxDigits, uint64_t& length) {
  const char* const start = p;
  const char* const stop = static_cast<size_t>(end - start) > maxDigits ? start + maxDigits : end;
  uint64_t value = 0;
  const char* q = start;
  for (; q < stop; ++q) {
    const unsigned digit = static_cast<unsigned char>(*q) - unsigned{'0'};
    if (digit > 9) break;
    value = value * 10 + digit;
  }
  // One more digit than allowed, or none, fails the CRLF check or this one.
  if (q == start || end - q < 2 || q[0] != '\r' || q[1] != '\n') return false;
  length = value;
  p = q + 2;
  return true;
}

bool IsCrlf(const char* p) {
  uint16_t pair;
  std::memcpy(&pair, p, 2);
  return pair == ('\r' | '\n' << 8);
}

// ReadLength for a line at `p` with at least five bytes from it, where
// `maxDigits` is at least 2: a length of one or two digits, the usual case,
// is read without the loop.
inline bool ReadShortLength(const char*& p, const char* end, size_t maxDigits, uint64_t& length) {
  const unsigned first = static_cast<unsigned char>(p[0]) - unsigned{'0'};
  const unsigned second = static_cast<unsigned char>(p[1]) - unsigned{'0'};
  if (first <= 9) {
    if (IsCrlf(p + 1)) {
      length = first;
      p += 3;
      return true;
    }
    if (second <= 9 && IsCrlf(p + 2)) {
      length = first * 10 + second;
      p += 4;
      return true;
    }
  }
  return ReadLength(p, end, maxDigits, length);
}

// The header of the bulk string at `p`, when all of it is there (payload
// and CRLF) with a length of at most `maxLength`: `p` is then at its payload
// of `length` bytes. An element takes at least six bytes ("$0\r\n\r\n"),
// which the short length reader relies on.
inline bool ReadWholeBulk(const char*& p, const char* end, size_t maxDigits, uint64_t maxLength, uint64_t& length) {
  return end - p >= 6 && p[0] == '$' && ReadShortLength(++p, end, maxDigits, length) && length <= maxLength &&
         static_cast<uint64_t>(end - p) >= length + 2 && IsCrlf(p + length);
}

}  // namespace

void Parser::Reset() {
  phase_ = Phase::Value;
  pos_ = 0;
  scanFrom_ = 0;
  payloadLength_ = 0;
  removed_ = 0;
  external_ = false;
  keepExternal_ = false;
  requestElements_ = 0;
  open_.clear();
}

ParseResult Parser::Fail(std::string message) {
  Reset();
  argCount_ = 0;
  large_.clear();
  return ParseResult{ParseStatus::Error, 0, std::move(message)};
}

void Parser::PayloadReceived() {
  assert(phase_ == Phase::External);
  // The terminator now follows the header directly.
  removed_ += payloadLength_;
  payloadLength_ = 0;
  phase_ = Phase::Payload;
}

void Parser::ReleaseStorage() {
  argCount_ = 0;
  if (elements_.size() > kKeptElements) decltype(elements_)().swap(elements_);
  large_.clear();
  if (large_.capacity() > kKeptElements) std::vector<std::string>().swap(large_);
}

std::optional<std::string> Parser::EndOfStreamError(std::string_view request) const {
  if (phase_ == Phase::Payload && (external_ || request.size() > pos_)) return std::string("unexpected EOF");
  return std::nullopt;
}

ParseResult Parser::RequestTooLarge() {
  return Fail("request over the limit of " + std::to_string(limits_.maxRequestBytes) + " bytes");
}

ParseResult Parser::StartArray(int64_t count) {
  if (open_.size() > limits_.maxDepth) return Fail("arrays nested more than " + std::to_string(limits_.maxDepth) + " deep");
  requestElements_ += count;
  if (requestElements_ > limits_.maxRequestElements) {
    return Fail("request has more than " + std::to_string(limits_.maxRequestElements) + " elements");
  }
  if (open_.empty()) {
    argCount_ = 0;
    large_.clear();
  }
  if (open_.size() == 1) AddElement({0, 0});  // a nested array is an empty argument
  open_.push_back(count);
  return Continue();
}

ParseResult Parser::ValueDone(bool isArray, Element element) {
  if (open_.empty()) {  // the whole request was this one value
    const size_t consumed = pos_;
    Reset();
    argCount_ = 0;
    return ParseResult{ParseStatus::NotACommand, consumed, isArray ? "empty command" : "command must be array"};
  }
  if (open_.size() == 1) AddElement(element);
  while (!open_.empty()) {
    if (--open_.back() > 0) return Continue();
    open_.pop_back();  // a finished array is one finished element of its parent
  }
  const size_t consumed = pos_;
  Reset();
  return ParseResult{ParseStatus::Command, consumed, {}};
}


void Parser::AddElement(Element element) {
  // Grown with the elements that have arrived, never from an announced count.
  if (argCount_ == elements_.size()) elements_.resize(std::max<size_t>(8, 2 * elements_.size()));
  elements_[argCount_++] = element;
}

void Parser::UpdateFastLimits() {
  // A header line is its digits and CRLF; 18 digits cannot overflow.
  constexpr size_t kMaxDigits = 18;
  const bool usable = limits_.maxLineBytes >= 4 && limits_.maxBulkBytes >= 0 && largePayloadBytes_ > 0 &&
                      limits_.maxArrayElements > 0 && limits_.maxRequestElements > 0;
  fastMaxDigits_ = usable ? std::min(kMaxDigits, limits_.maxLineBytes - 2) : 0;
  // Payloads the general reader refuses or hands out as large are left to it.
  fastMaxLength_ = usable ? std::min(static_cast<uint64_t>(limits_.maxBulkBytes),
                                     static_cast<uint64_t>(largePayloadBytes_ - 1))
                          : 0;
  fastMaxCount_ = usable ? static_cast<uint64_t>(std::min(limits_.maxArrayElements, limits_.maxRequestElements)) : 0;
}

// Nearly every request is an array of bulk strings that arrived whole, with
// every line ended by CRLF: this reads such a request in one pass and returns
// its size. It gives up (returns 0) on anything else, and on any bound the
// general reader would report, leaving no arguments behind, so the general
// reader reads the same bytes again from their start.
size_t Parser::ReadWholeRequest(std::string_view request) {
  const char* const base = request.data();
  const char* const end = base + request.size();
  argCount_ = 0;
  // The shortest whole request, "*1\r\n$0\r\n\r\n", has ten bytes.
  if (request.size() < 10 || base[0] != '*' || fastMaxDigits_ == 0) return 0;
  const size_t maxDigits = fastMaxDigits_;
  const uint64_t maxLength = fastMaxLength_;
  const char* p = base + 1;
  uint64_t count = 0;
  if (!ReadShortLength(p, end, maxDigits, count) || count == 0 || count > fastMaxCount_) return 0;
  // Each element takes at least six bytes ("$0\r\n\r\n"): a request that
  // cannot be all here is left to the general reader, and the storage
  // grown below is bounded by the bytes that have arrived. (count has at
  // most 18 digits: six times it does not overflow.)
  if (count * 6 > static_cast<uint64_t>(end - p)) return 0;
  if (elements_.size() < count) elements_.resize(count);
  Element* element = elements_.data();
  for (const Element* const last = element + count; element != last; ++element) {
    uint64_t length = 0;
    if (!ReadWholeBulk(p, end, maxDigits, maxLength, length)) return 0;
    *element = Element{static_cast<size_t>(p - base), static_cast<size_t>(length)};
    p += length + 2;
  }
  // Every bound on the request's size is met once its last byte is within it.
  const size_t size = static_cast<size_t>(p - base);
  if (size > limits_.maxRequestBytes) return 0;
  if (!large_.empty()) large_.clear();
  argCount_ = count;
  return size;
}

size_t Parser::PeekRequest(std::string_view bytes, std::string_view& second) {
  // A length of more digits than this is beyond any bulk string a request may carry.
  constexpr size_t kMaxDigits = 18;
  const char* const base = bytes.data();
  const char* const end = base + bytes.size();
  second = {};
  // The shortest whole request, "*1\r\n$0\r\n\r\n", has ten bytes.
  if (bytes.size() < 10 || base[0] != '*') return 0;
  const char* p = base + 1;
  uint64_t count = 0;
  if (!ReadShortLength(p, end, kMaxDigits, count) || count == 0 || count > kPeekedElements) return 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t length = 0;
    if (!ReadWholeBulk(p, end, kMaxDigits, UINT64_MAX, length)) return 0;
    if (i == 1) second = std::string_view(p, length);
    p += length + 2;
  }
  return static_cast<size_t>(p - base);
}

ParseResult Parser::NextGeneral(std::string_view request) {
  assert(pos_ <= request.size() && scanFrom_ <= request.size());
  assert(phase_ != Phase::External);  // the caller owes PayloadReceived
  for (;;) {
    ParseResult step;
    if (phase_ == Phase::Payload) {
      const size_t end = pos_ + payloadLength_;
      if (request.size() <= end) return Continue();
      // A lone LF ends the payload; otherwise two bytes are taken unexamined.
      const size_t terminator = request[end] == '\n' ? 1 : 2;
      if (request.size() < end + terminator) return Continue();
      Element payload{pos_, payloadLength_};
      if (external_) payload = keepExternal_ ? Element{kLarge, large_.size() - 1} : Element{0, 0};
      external_ = keepExternal_ = false;
      pos_ = end + terminator;
      scanFrom_ = pos_;
      phase_ = Phase::Value;
      if (pos_ + removed_ > limits_.maxRequestBytes) return RequestTooLarge();
      step = ValueDone(false, payload);
    } else {
      if (pos_ >= request.size()) return Continue();
      const char marker = request[pos_];
      if (!IsMarker(marker)) return Fail("unknown type: " + util::OneLine(std::string_view(&marker, 1)));
      const size_t lineStart = pos_ + 1;
      const size_t lf = request.find('\n', std::max(scanFrom_, lineStart));
      if (lf == std::string_view::npos) {
        if (request.size() - lineStart > limits_.maxLineBytes) return Fail("line too long");
        if (request.size() + removed_ > limits_.maxRequestBytes) return RequestTooLarge();
        scanFrom_ = request.size();
        return Continue();
      }
      if (lf + 1 - lineStart > limits_.maxLineBytes) return Fail("line too long");
      if (lf + 1 + removed_ > limits_.maxRequestBytes) return RequestTooLarge();
      const size_t lineEnd = (lf > lineStart && request[lf - 1] == '\r') ? lf - 1 : lf;
      const std::string_view line = request.substr(lineStart, lineEnd - lineStart);
      pos_ = lf + 1;
      scanFrom_ = pos_;
      if (marker == '+' || marker == '-') {
        step = ValueDone(false, {lineStart, line.size()});
      } else {
        const std::optional<int64_t> n = util::ParseInt64(line);
        if (!n) return Fail("invalid number " + Quote(line));
        if (marker == ':') {
          step = ValueDone(false, {0, 0});
        } else if (*n < -1) {
          return Fail((marker == '$' ? "invalid bulk length " : "invalid array length ") + Quote(line));
        } else if (marker == '$') {
          if (*n == -1) {
            step = ValueDone(false, {0, 0});
          } else if (*n > limits_.maxBulkBytes) {
            return Fail("bulk length " + std::to_string(*n) + " over the limit of " + std::to_string(limits_.maxBulkBytes));
          } else if (pos_ + removed_ + static_cast<size_t>(*n) >= limits_.maxRequestBytes) {
            return RequestTooLarge();  // the payload and at least one byte after it cannot fit
          } else if (static_cast<size_t>(*n) >= largePayloadBytes_) {
            payloadLength_ = static_cast<size_t>(*n);
            phase_ = Phase::External;
            external_ = true;
            // Only a direct element of the request array is an argument.
            keepExternal_ = open_.size() == 1;
            if (keepExternal_) large_.emplace_back();
            return ParseResult{ParseStatus::LargePayload, pos_, {}, payloadLength_};
          } else {
            phase_ = Phase::Payload;
            payloadLength_ = static_cast<size_t>(*n);
            continue;
          }
        } else if (*n <= 0) {
          step = ValueDone(true, {0, 0});
        } else if (*n > limits_.maxArrayElements) {
          return Fail("array length " + std::to_string(*n) + " over the limit of " + std::to_string(limits_.maxArrayElements));
        } else {
          step = StartArray(*n);
        }
      }
    }
    if (step.status != ParseStatus::Incomplete) return step;
  }
}

}  // namespace quorvel::resp
