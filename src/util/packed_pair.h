#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string_view>

namespace quorvel::util {

// A name and its bytes in one heap block: two 4-byte lengths, the name, then
// the bytes. A table that holds pointers to these pays one allocation per
// entry and 8 bytes of header, e.g. a 14-byte name with 16 bytes fits a
// 40-byte request (a 48-byte heap chunk).
//
// Created and freed only through Create/Replace/Destroy; never copied.
class PackedPair {
 public:
  PackedPair(const PackedPair&) = delete;
  PackedPair& operator=(const PackedPair&) = delete;

  static PackedPair* Create(std::string_view name, std::string_view bytes) {
    auto* pair = new (Allocate(nullptr, Total(name.size(), bytes.size()))) PackedPair();
    pair->nameSize_ = static_cast<uint32_t>(name.size());
    pair->bytesSize_ = static_cast<uint32_t>(bytes.size());
    if (!name.empty()) std::memcpy(pair->data_, name.data(), name.size());
    if (!bytes.empty()) std::memcpy(pair->data_ + name.size(), bytes.data(), bytes.size());
    return pair;
  }

  static void Destroy(PackedPair* pair) noexcept { std::free(pair); }

  // The same name with `bytes` in place of its bytes: `pair` itself when the
  // length is unchanged, else a block resized or made anew (then `pair` is
  // gone). `bytes` may point into `pair`.
  [[nodiscard]] static PackedPair* Replace(PackedPair* pair, std::string_view bytes) {
    if (bytes.size() == pair->bytesSize_) {
      if (!bytes.empty()) std::memmove(pair->data_ + pair->nameSize_, bytes.data(), bytes.size());
      return pair;
    }
    const char* begin = reinterpret_cast<const char*>(pair);
    const char* end = pair->data_ + pair->nameSize_ + pair->bytesSize_;
    if (std::less_equal<const char*>()(begin, bytes.data()) && std::less<const char*>()(bytes.data(), end)) {
      // A resize could move or free what `bytes` shows: copy out of the old block first.
      PackedPair* fresh = Create(pair->Name(), bytes);
      Destroy(pair);
      return fresh;
    }
    const size_t nameSize = pair->nameSize_;
    pair = static_cast<PackedPair*>(Allocate(pair, Total(nameSize, bytes.size())));
    pair->bytesSize_ = static_cast<uint32_t>(bytes.size());
    if (!bytes.empty()) std::memcpy(pair->data_ + nameSize, bytes.data(), bytes.size());
    return pair;
  }

  std::string_view Name() const { return {data_, nameSize_}; }
  std::string_view Bytes() const { return {data_ + nameSize_, bytesSize_}; }

  // The first byte of the block; a walk asks for it ahead of use.
  const void* Address() const { return this; }

 private:
  static constexpr size_t kMaxPart = UINT32_MAX;

  PackedPair() = default;

  static size_t Total(size_t nameSize, size_t bytesSize) {
    if (nameSize > kMaxPart || bytesSize > kMaxPart) throw std::length_error("name or value over 4 GiB");
    return offsetof(PackedPair, data_) + nameSize + bytesSize;
  }

  // realloc keeps the block when it still fits its chunk, and leaves `old`
  // as it was when it fails.
  static void* Allocate(void* old, size_t bytes) {
    void* memory = old ? std::realloc(old, bytes) : std::malloc(bytes);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
  }

  uint32_t nameSize_;
  uint32_t bytesSize_;
  char data_[];  // the name, then the bytes
};

}  // namespace quorvel::util
