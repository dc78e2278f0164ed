/*
 * Rounds memory ranges inward to whole pages and passes them to madvise: huge-page advice on 2 MiB
 * boundaries, and population on 4 KiB boundaries with a page-by-page write as fallback. Off Linux
 * both functions do nothing. HugePageHeap only reads GLIBC_TUNABLES and does not change the heap.
 */
#include "util/huge_pages.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorvel::util {

void AdviseHugePages(void* begin, size_t length) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto start = reinterpret_cast<uintptr_t>(begin);
  // The start rounds up and the end rounds down, so only whole 2 MiB pages get the advice; e.g.
  // start 0x1F0000 with length 0x400000 gives from 0x200000 and to 0x400000, one huge page.
  const uintptr_t from = (start + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (start + length) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)length;
#endif
}

void PopulatePages(void* begin, size_t length) {
#if defined(__linux__)
  constexpr uintptr_t kPage = 4096;
  const auto start = reinterpret_cast<uintptr_t>(begin);
  const uintptr_t from = (start + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (start + length) & ~(kPage - 1);
  if (to <= from) return;
#if defined(MADV_POPULATE_WRITE)
  // A nonzero return falls through to the write loop below.
  if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0) return;
#endif
  // An older kernel: a write to each page faults them in one after another,
  // still ahead of the scattered writes that would meet them.
  for (uintptr_t page = from; page < to; page += kPage) {
    *reinterpret_cast<volatile char*>(page) = *reinterpret_cast<volatile char*>(page);
  }
#else
  (void)begin;
  (void)length;
#endif
}

std::optional<std::string> HugePageHeap() {
  constexpr std::string_view kTunable = "glibc.malloc.hugetlb=";
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables == nullptr) return std::nullopt;
  // Colon-separated name=value pairs; the last setting of a name counts.
  std::optional<std::string> on;
  std::string_view rest(tunables);
  while (!rest.empty()) {
    // With no colon left, find returns npos, which is clamped to the end; the last pair then runs
    // to the end of the string and remove_prefix empties rest.
    const size_t end = std::min(rest.find(':'), rest.size());
    const std::string_view pair = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!pair.starts_with(kTunable)) continue;
    const std::string_view value = pair.substr(kTunable.size());
    // A later setting to any other value clears an earlier 1 or 2; e.g.
    // "glibc.malloc.hugetlb=1:glibc.malloc.hugetlb=0" yields nothing.
    on = value == "1" || value == "2" ? std::optional<std::string>(pair) : std::nullopt;
  }
  return on;
}

}  // namespace quorvel::util
