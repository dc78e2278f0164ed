#include "server/request_input.h"

#include <algorithm>
#include <cstring>

namespace quorvel::server {
namespace {

constexpr size_t kInitialReadBuffer = 4096;
constexpr size_t kMinReadRoom = 1024;
constexpr size_t kFirstPayloadCapacity = 64 * 1024;

// Room for a large payload once `have` of its `total` bytes are here: up to
// eight times what has arrived, and all of it once an eighth has. A client
// must send an eighth of what it announces before the rest is reserved; the
// copies made on the way come to about a seventh of the payload, the last one
// into storage that is untouched beyond it, so the peak stays near the size.
size_t PayloadCapacity(size_t have, size_t total) {
  if (have >= total / 8) return total;
  return std::min(total / 8, std::max(have * 8, kFirstPayloadCapacity));
}

void ReservePayload(std::string& payload, size_t have, size_t total) {
  const size_t want = PayloadCapacity(have, total);
  if (want <= payload.capacity()) return;
  std::string grown;
  grown.reserve(want);  // exactly: a fresh string has no capacity to double
  grown.append(payload);
  payload.swap(grown);
}

}  // namespace

RequestInput::RequestInput() { parser_.SetLargePayload(kLargePayloadBytes); }

std::span<char> RequestInput::ReadRoom(size_t arriving) {
  if (ReceivingIntoPayload()) {
    std::string& payload = *payload_;
    if (payload.size() == payload.capacity()) ReservePayload(payload, payload.size(), payloadLength_);
    const size_t room = std::min(payloadLeft_, payload.capacity() - payload.size());
    payloadRoomAt_ = payload.size();
    // The room is only read once bytes are received into it: left uncleared.
    payload.resize_and_overwrite(payloadRoomAt_ + room, [](char*, size_t size) { return size; });
    return {payload.data() + payloadRoomAt_, room};
  }
  if (!receivingPayload_ && Empty() && in_.empty() && !largeArrivals_ && arriving <= small_.size()) {
    inSmall_ = true;
    begin_ = end_ = 0;
    return {small_.data(), small_.size()};
  }
  PrepareRead();
  return {in_.data() + end_, in_.size() - end_};
}

void RequestInput::Received(size_t n) {
  readSinceWait_ += n;
  if (ReceivingIntoPayload()) {
    payload_->resize(payloadRoomAt_ + n);
    PayloadBytesReceived(n);
    return;
  }
  end_ += n;
  if (receivingPayload_) TakeBufferedPayload();
}

void RequestInput::Append(const char* data, size_t n) {
  while (n > 0) {
    const std::span<char> room = ReadRoom(n);
    const size_t take = std::min(room.size(), n);
    std::memcpy(room.data(), data, take);
    Received(take);
    data += take;
    n -= take;
  }
}

void RequestInput::PrepareRead() {
  if (inSmall_) LeaveSmallBuffer();
  if (in_.empty()) in_.resize(kInitialReadBuffer);
  if (in_.size() - end_ >= kMinReadRoom) return;
  if (begin_ > 0) {
    std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Grow only with what has arrived: never from a length a request announces.
  if (in_.size() - end_ < kMinReadRoom) in_.resize(std::max(in_.size() * 2, end_ + kMinReadRoom));
}

void RequestInput::LeaveSmallBuffer() {
  const size_t held = end_ - begin_;
  inSmall_ = false;
  if (in_.size() < kInitialReadBuffer) in_.resize(kInitialReadBuffer);
  std::memcpy(in_.data(), small_.data() + begin_, held);
  begin_ = 0;
  end_ = held;
}

void RequestInput::StartPayload(size_t offset, size_t length) {
  if (inSmall_) LeaveSmallBuffer();
  payload_ = parser_.PayloadBuffer();
  payloadOffset_ = offset;
  payloadLength_ = payloadLeft_ = length;
  receivingPayload_ = true;
  TakeBufferedPayload();
}

// Moves the payload's bytes that are in the read buffer out of it, so the
// bytes after the payload follow the request's header there.
void RequestInput::TakeBufferedPayload() {
  char* start = in_.data() + begin_ + payloadOffset_;
  const size_t buffered = end_ - begin_ - payloadOffset_;
  const size_t take = std::min(buffered, payloadLeft_);
  if (payload_ != nullptr) {
    ReservePayload(*payload_, payload_->size() + take, payloadLength_);
    payload_->append(start, take);
  }
  std::memmove(start, start + take, buffered - take);
  end_ -= take;
  PayloadBytesReceived(take);
}

void RequestInput::PayloadBytesReceived(size_t n) {
  payloadLeft_ -= n;
  if (payloadLeft_ == 0) {
    receivingPayload_ = false;
    parser_.PayloadReceived();
  }
}

bool RequestInput::EndCutsRequestShort() const {
  return receivingPayload_ ? payloadLeft_ < payloadLength_ : parser_.EndOfStreamError(Pending()).has_value();
}

size_t RequestInput::KeysAhead(AheadKeys& keys) {
  if (lookedAhead_ > 0) return 0;
  size_t requests = 0;
  size_t keyCount = 0;
  std::string_view rest = Pending();
  for (; requests < kLookAheadRequests; ++requests) {
    std::string_view key;
    const size_t size = resp::Parser::PeekRequest(rest, key);
    if (size == 0) break;
    // A run of requests on one key (a list or a set being filled) needs it once.
    if (!key.empty() && (keyCount == 0 || key != keys[keyCount - 1])) keys[keyCount++] = key;
    rest.remove_prefix(size);
  }
  lookedAhead_ = requests;
  return requests < 2 ? 0 : keyCount;
}

void RequestInput::PrepareToWait() {
  // A client whose last requests came in more than the small buffer
  // holds is read straight into a read buffer when it sends again.
  largeArrivals_ = readSinceWait_ > small_.size();
  readSinceWait_ = 0;
  const size_t held = end_ - begin_;
  if (held == 0) {
    decltype(in_)().swap(in_);
    begin_ = end_ = 0;
    inSmall_ = false;
  } else if (inSmall_) {
    // A partial request in the small buffer: it moves to in_ with the next read.
  } else if (held <= kInitialReadBuffer - kMinReadRoom && in_.size() > kInitialReadBuffer) {
    // A short partial request after a large one: keep only room for it.
    decltype(in_) smaller(kInitialReadBuffer);
    std::memcpy(smaller.data(), in_.data() + begin_, held);
    in_.swap(smaller);
    begin_ = 0;
    end_ = held;
  }
}

}  // namespace quorvel::server
