/*
 * Converts eviction modes to and from their config names, and words the OOM replies of a refused
 * write with the budget in whole MiB.
 */
#include "cache/memory_budget.h"

namespace quorvel::cache {
namespace {

// Indexed by EvictionMode's value, so the order must match the enum's.
constexpr std::string_view kModeNames[] = {"off", "reject", "any", "volatile"};

// Shifts down to whole MiB, rounding down: 1.5 MiB of bytes shows as 1 MiB.
std::string WholeMiB(int64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

// Exact, case-sensitive match against the table.
std::optional<EvictionMode> ParseEvictionMode(std::string_view name) {
  for (size_t i = 0; i < std::size(kModeNames); ++i) {
    if (name == kModeNames[i]) return static_cast<EvictionMode>(i);
  }
  return std::nullopt;
}

std::string_view EvictionModeName(EvictionMode mode) { return kModeNames[static_cast<size_t>(mode)]; }

// "OOM" leads both, as clients and operators of this protocol look for it.
std::string MemoryBudget::FullError() const {
  return "OOM command not allowed: memory budget of " + WholeMiB(limit_) + " reached";
}

std::string MemoryBudget::TooLargeError() const {
  return "OOM command not allowed: the write is larger than the memory budget of " + WholeMiB(limit_);
}

}  // namespace quorvel::cache
