#pragma once

#include <cstddef>

namespace quorvel::util {

// Asks the system to back the whole 2 MiB pages inside [begin, begin + length)
// with huge pages where it offers them (advice only; nothing happens
// elsewhere). Filling tens of megabytes of fresh memory then costs one page
// fault per 2 MiB instead of one per 4 KiB, which is most of that cost.
void AdviseHugePages(void* begin, size_t length);

// Blocks at least this large are worth the advice.
inline constexpr size_t kHugePageWorthy = size_t{4} << 20;

}  // namespace quorvel::util
