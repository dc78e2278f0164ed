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
  const uintptr_t from = (start + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (start + length) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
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
    const size_t end = std::min(rest.find(':'), rest.size());
    const std::string_view pair = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!pair.starts_with(kTunable)) continue;
    const std::string_view value = pair.substr(kTunable.size());
    on = value == "1" || value == "2" ? std::optional<std::string>(pair) : std::nullopt;
  }
  return on;
}

}  // namespace quorvel::util
