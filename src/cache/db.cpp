#include "cache/db.h"

namespace quorvel::cache {

size_t DB::EntryCount() const {
  size_t count = 0;
  for (size_t i = 0; i < kStripes; ++i) count += WithStripeRead(i, [](const Stripe& s) { return s.EntryCount(); });
  return count;
}

int64_t DB::MemoryUsed() const {
  int64_t bytes = 0;
  for (size_t i = 0; i < kStripes; ++i) bytes += WithStripeRead(i, [](const Stripe& s) { return s.MemoryUsed(); });
  return bytes;
}

void DB::SetBudget(MemoryBudget* budget) {
  for (size_t i = 0; i < kStripes; ++i) WithStripeWrite(i, [&](Stripe& s) { s.SetBudget(budget, &figures_); });
}

}  // namespace quorvel::cache
