#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace quorvel::cache {

// One member of a set, 32 bytes: up to kInlineBytes kept in place, a longer
// one in a block of its own. Most members are short, so a lookup reads the
// member where the array holds it instead of following a pointer, and a set
// of short members makes one allocation per array growth, none per member.
class SetMember {
 public:
  static constexpr size_t kInlineBytes = 28;

  explicit SetMember(std::string_view bytes) {
    if (bytes.size() > UINT32_MAX) throw std::length_error("set member over 4 GiB");
    char* to = bytes_;
    if (bytes.size() > kInlineBytes) {
      to = static_cast<char*>(std::malloc(bytes.size()));
      if (to == nullptr) throw std::bad_alloc();
      std::memcpy(bytes_, &to, sizeof to);
    }
    size_ = static_cast<uint32_t>(bytes.size());
    if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
  }
  SetMember(SetMember&& other) noexcept { TakeFrom(other); }
  SetMember& operator=(SetMember&& other) noexcept {
    if (this != &other) {
      Release();
      TakeFrom(other);
    }
    return *this;
  }
  SetMember(const SetMember&) = delete;
  SetMember& operator=(const SetMember&) = delete;
  ~SetMember() { Release(); }

  std::string_view View() const { return {size_ > kInlineBytes ? Heap() : bytes_, size_}; }
  operator std::string_view() const { return View(); }  // NOLINT: read wherever a view is taken
  bool operator==(std::string_view other) const { return View() == other; }

 private:
  char* Heap() const {
    char* heap;
    std::memcpy(&heap, bytes_, sizeof heap);
    return heap;
  }
  void Release() {
    if (size_ > kInlineBytes) std::free(Heap());
  }
  // Leaves `other` empty, so that its destructor frees nothing.
  // A byte copy moves it whole: its bytes and size are all it is, and the
  // heap block, if any, changes owner.
  void TakeFrom(SetMember& other) {
    std::memcpy(static_cast<void*>(this), &other, sizeof *this);  // NOLINT(bugprone-undefined-memory-manipulation)
    other.size_ = 0;
  }

  // The bytes themselves, or (past kInlineBytes) the address of their block.
  char bytes_[kInlineBytes];
  uint32_t size_;
};

static_assert(sizeof(SetMember) == 32);

}  // namespace quorvel::cache
