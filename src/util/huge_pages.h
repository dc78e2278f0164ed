#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quorvel::util {

// Asks the system to back the whole 2 MiB pages inside [begin, begin + length)
// with huge pages where it offers them (advice only; nothing happens
// elsewhere). Filling tens of megabytes of fresh memory then costs one page
// fault per 2 MiB instead of one per 4 KiB, which is most of that cost.
void AdviseHugePages(void* begin, size_t length);

// Backs the whole pages inside [begin, begin + length) with memory now, in
// one call where the kernel offers it (MADV_POPULATE_WRITE), instead of a
// page fault at each page's first write. For a block about to be written all
// over in random order: a growing hash table's new slots.
void PopulatePages(void* begin, size_t length);

// Blocks at least this large are worth populating ahead.
inline constexpr size_t kPopulateWorthy = size_t{64} << 10;

// The heap is on huge pages when the process was started with glibc's
// tunable glibc.malloc.hugetlb set to 1 or 2 (in GLIBC_TUNABLES, as the start
// script and the service unit do): filling the memory of a million loaded
// keys then costs about half the time, most of it page faults. Returns the
// tunable's setting ("glibc.malloc.hugetlb=1") when it is on, so start-up can
// say so, and nothing when the heap is on normal pages.
std::optional<std::string> HugePageHeap();

// Blocks at least this large are worth the advice.
inline constexpr size_t kHugePageWorthy = size_t{4} << 20;

}  // namespace quorvel::util
