#pragma once

#include <cstddef>

namespace quorvel::util {

// Asks the system to back the whole 2 MiB pages inside [begin, begin + length)
// with huge pages where it offers them (advice only; nothing happens
// elsewhere). Filling tens of megabytes of fresh memory then costs one page
// fault per 2 MiB instead of one per 4 KiB, which is most of that cost.
void AdviseHugePages(void* begin, size_t length);

// Puts the heap on huge pages: glibc's malloc does that when the process
// starts with the tunable glibc.malloc.hugetlb=1, so a process started
// without it runs itself again, once, with it added, before doing anything
// else (same pid, arguments and descriptors). A setting of that tunable the
// operator made, either way, is left alone, and so is a run under valgrind,
// whose tools do not follow an exec. Loading a snapshot of a million keys
// takes about half the time this way: most of it was page faults.
// Returns only when the process goes on as it is.
void EnsureHugePageHeap(char** argv);

// Blocks at least this large are worth the advice.
inline constexpr size_t kHugePageWorthy = size_t{4} << 20;

}  // namespace quorvel::util
