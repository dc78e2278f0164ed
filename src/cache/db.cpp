/*
 * Adds up the stripes' counts, each under its own shared lock.
 */
#include "cache/db.h"

namespace quorvel::cache {

size_t DB::EntryCount() const {
  return SumOverStripes<size_t>([](const Stripe& s) { return s.EntryCount(); });
}

int64_t DB::MemoryUsed() const {
  return SumOverStripes<int64_t>([](const Stripe& s) { return s.MemoryUsed(); });
}

// Each stripe gets the budget under its exclusive lock, along with the figures shared across the
// database.
void DB::SetBudget(MemoryBudget* budget) {
  for (size_t i = 0; i < kStripes; ++i) WithStripeWrite(i, [&](Stripe& s) { s.SetBudget(budget, &figures_); });
}

}  // namespace quorvel::cache
