#pragma once

// Reading the primitive encodings of wire.h from a snapshot file, message by
// message: every read is checked against the end of the message (or of the
// value being read) and of the file, and a fault ends the reading with a
// Failure carrying its description.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "cache/rdb/wire.h"

namespace quorvel::cache::rdb {

struct Failure {
  std::string text;
};

[[noreturn]] inline void Fail(std::string text) { throw Failure{std::move(text)}; }

class Cursor {
 public:
  explicit Cursor(std::string_view file)
      : data_(reinterpret_cast<const unsigned char*>(file.data())), size_(file.size()) {}

  bool Empty() const { return size_ == 0; }
  // The message (or value) is used up.
  bool AtEnd() const { return pos_ == end_; }
  // Bytes from here to the end of the file.
  uint64_t Left() const { return size_ - pos_; }

  // Moves to the next message; the current one is used up.
  void NextMessage() {
    if (windows_ != 0) Fail("a value runs past its length");
    if (pos_ >= size_) Fail("unexpected EOF");
    end_ = size_;  // the count is read from the file itself
    const uint64_t length = ReadUint();
    if (length >= wire::kTooBig) Fail("message too large");
    if (length == 0) Fail("empty message");
    if (length > size_ - pos_) Fail("unexpected EOF");
    end_ = pos_ + length;
  }

  uint64_t ReadUint() {
    if (pos_ >= end_) FailShort();
    const unsigned char first = data_[pos_++];
    if (first < 128) return first;
    const size_t n = 256 - first;
    if (n > 8) Fail("integer length prefix over 8 bytes");
    if (n > end_ - pos_) FailShort();
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return v;
  }
  int64_t ReadInt() { return wire::UnZigZag(ReadUint()); }
  double ReadFloat() { return wire::FloatFromBits(ReadUint()); }

  std::string_view ReadBytes() {
    const uint64_t length = ReadUint();
    if (length > end_ - pos_) Fail("string runs past the end of its message");
    std::string_view s(reinterpret_cast<const char*>(data_ + pos_), length);
    pos_ += length;
    return s;
  }

  // A count of elements, each taking at least one byte of what is left of
  // the file (an entry map may go on in the messages that follow its own).
  uint64_t ReadCount() {
    const uint64_t count = ReadUint();
    if (count >= wire::kTooBig || count > size_ - pos_) {
      Fail("count " + std::to_string(count) + " exceeds the bytes left");
    }
    return count;
  }

  // A value's length, then the value: either passed over, or read within a
  // window that bounds the reads by that length until it is closed.
  uint64_t ReadValueLength() {
    const uint64_t length = ReadUint();
    if (length > end_ - pos_) Fail("value runs past the end of its message");
    return length;
  }
  void Pass(uint64_t length) { pos_ += length; }
  struct Window {
    size_t end;    // of the value
    size_t outer;  // of the message around it
  };
  Window OpenWindow(uint64_t length) {
    const Window w{pos_ + length, end_};
    end_ = w.end;
    ++windows_;
    return w;
  }
  void CloseWindow(const Window& w) {
    if (pos_ != w.end) Fail("value length does not match its record");
    end_ = w.outer;
    --windows_;
  }

 private:
  [[noreturn]] void FailShort() const { Fail(end_ == size_ ? "unexpected EOF" : "unexpected end of message"); }

  const unsigned char* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t end_ = 0;  // end of the current message, or of the value being read
  int windows_ = 0;
};

}  // namespace quorvel::cache::rdb
