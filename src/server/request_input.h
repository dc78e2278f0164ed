#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "resp/parser.h"
#include "util/big_block_allocator.h"

namespace quorvel::server {

// The bytes one client has sent and the server has not yet served, and the
// parser that reads requests from them. Either loop fills it: by receiving
// into ReadRoom() (the epoll loop, and any loop for a large payload), or by
// copying in what arrived in a buffer of the loop's own (Append). It holds
// near one request: a connection that holds nothing reads into a small
// buffer of its own, a large payload goes straight into the string that will
// keep it, and storage grown for a large request is given back once the
// connection waits again (PrepareToWait).
class RequestInput {
 public:
  // Bulk payloads from this size on are received into strings of their own.
  static constexpr size_t kLargePayloadBytes = 64 * 1024;
  // Pipelined requests whose keys are looked up together, ahead of running them.
  static constexpr size_t kLookAheadRequests = 16;
  // Room for the keys of the requests ahead, made on every pipelined batch:
  // left unwritten until KeysAhead writes the keys it gives (an array of
  // views would be cleared each time, which showed in profiles).
  class AheadKeys {
   public:
    AheadKeys() {}  // NOLINT: leaves the room unwritten on purpose
    // Named as an array's, which its users take it for.
    // NOLINTNEXTLINE(readability-identifier-naming)
    std::string_view* data() { return std::launder(reinterpret_cast<std::string_view*>(room_)); }
    std::string_view& operator[](size_t i) { return data()[i]; }

   private:
    alignas(std::string_view) unsigned char room_[kLookAheadRequests * sizeof(std::string_view)];
  };

  RequestInput();

  resp::Parser& RequestParser() { return parser_; }
  // The bytes not yet parsed: the next request, and those after it.
  std::string_view Pending() const { return {Buffered() + begin_, end_ - begin_}; }
  bool Empty() const { return begin_ == end_; }
  // One request of n bytes at the start of Pending() was parsed.
  void Consume(size_t n) {
    begin_ += n;
    if (lookedAhead_ > 0) --lookedAhead_;
  }

  // Where the next bytes received go, made ready for them: the large
  // payload's own storage while one is being received, else the small
  // buffer (when nothing is held and `arriving` fits it) or the read buffer.
  // Never empty. Nothing else may change the input until Received.
  std::span<char> ReadRoom(size_t arriving = 0);
  // n bytes were received at the start of the last ReadRoom().
  void Received(size_t n);
  // Bytes received elsewhere (a buffer the kernel picked), copied in.
  void Append(const char* data, size_t n);

  // The parser found a large payload of `length` bytes, `offset` bytes into Pending().
  void StartPayload(size_t offset, size_t length);
  bool ReceivingPayload() const { return receivingPayload_; }
  // Whether ReadRoom() is a large payload's own storage.
  bool ReceivingIntoPayload() const { return receivingPayload_ && payload_ != nullptr; }
  // Whether an end of stream now leaves a request unfinished.
  bool EndCutsRequestShort() const;

  // The keys (second elements) of the next whole requests, a run of
  // requests on one key counted once, when at least two requests are
  // buffered and none of them were looked at before: 0 otherwise.
  size_t KeysAhead(AheadKeys& keys);

  // Called once all that came is served and the client is waited for:
  // storage grown for a large request goes back.
  void PrepareToWait();

 private:
  const char* Buffered() const { return inSmall_ ? small_.data() : in_.data(); }
  void PrepareRead();
  void LeaveSmallBuffer();
  void TakeBufferedPayload();
  void PayloadBytesReceived(size_t n);

  resp::Parser parser_;
  // Its room is only read after bytes are received into it: grown uncleared.
  std::vector<char, util::UnclearedBigBlockAllocator<char>> in_;
  // A connection that holds nothing reads into this first, so the short
  // requests of a quiet client need no buffer of their own; the bytes move to
  // in_ when more must be read. begin_ and end_ are in whichever is in use.
  std::array<char, 512> small_;
  bool inSmall_ = false;
  // Whether more than small_ holds arrived between the last two waits.
  bool largeArrivals_ = false;
  bool receivingPayload_ = false;
  size_t readSinceWait_ = 0;
  size_t begin_ = 0;  // first byte of the request being read
  size_t end_ = 0;    // end of the bytes received
  // A large payload being received: where it goes (null: dropped), where it
  // began in the request, how many of its bytes are still to come, and where
  // the room ReadRoom gave in it begins.
  std::string* payload_ = nullptr;
  size_t payloadOffset_ = 0;
  size_t payloadLength_ = 0;
  size_t payloadLeft_ = 0;
  size_t payloadRoomAt_ = 0;
  // Requests from begin_ on whose keys KeysAhead has already given.
  size_t lookedAhead_ = 0;
};

}  // namespace quorvel::server
