#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace quorvel::util {

// For buffers that grow with one request and are dropped after it. Blocks of
// kDirectBytes and more are mapped from the system and unmapped when freed,
// so the memory of a large request goes back to the system at once; the heap
// would keep it (it raises its own threshold for that after such frees).
// Smaller blocks come from the heap as usual.
template <class T>
struct BigBlockAllocator {
  using value_type = T;
  static constexpr size_t kDirectBytes = size_t{1} << 20;

  BigBlockAllocator() = default;
  template <class U>
  BigBlockAllocator(const BigBlockAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kDirectBytes) return static_cast<T*>(::operator new(bytes));
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kDirectBytes) {
      ::operator delete(p);
    } else {
      ::munmap(p, bytes);
    }
  }

  template <class U>
  bool operator==(const BigBlockAllocator<U>&) const noexcept {
    return true;
  }
};

// The same, for a buffer grown before anything is written to its new room
// (bytes about to be received, elements about to be set): growing it leaves
// that room uncleared instead of value-initialising it.
template <class T>
struct UnclearedBigBlockAllocator : BigBlockAllocator<T> {
  template <class U>
  struct rebind {
    using other = UnclearedBigBlockAllocator<U>;
  };
  UnclearedBigBlockAllocator() = default;
  template <class U>
  UnclearedBigBlockAllocator(const UnclearedBigBlockAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace quorvel::util
