#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/mutex.h"
#include "util/string_map.h"

namespace quorvel::util {

// The figures of a FailureBudget.
struct FailureBudgetLimits {
  size_t failures = 10;                            // allowed within one window
  std::chrono::milliseconds window{60'000};        // failures older than this are forgotten
  std::chrono::milliseconds maxDelay{1'000};       // the delay past the budget grows to this
  std::chrono::milliseconds warnInterval{10'000};  // at most one warning line per address per interval
};

// A budget of failed password attempts per client address, shared by all of
// that address's connections. Within the budget nothing changes; past it,
// every further attempt from the address (right or wrong) is answered only
// after a delay that doubles with each failure up to a maximum, and the
// answers to one address are spaced by that delay one after another, so
// parallel connections do not multiply the guessing rate. Other addresses
// are not affected.
//
// The budget only says how long to wait; the caller serves the wait without
// holding a thread (a timer), so a guesser costs itself time, not the server
// its workers.
//
// Thread safety: every method locks the table itself.
class FailureBudget {
 public:
  using Limits = FailureBudgetLimits;
  // Receives each warning line.
  using Warn = std::function<void(std::string_view line)>;

  // what names the attempts in the warning line: "Warning: N failed <what>
  // attempts from ADDR". The clock is monotonic milliseconds; warn defaults
  // to the console.
  explicit FailureBudget(std::string what, Limits limits = {}, Clock clock = SteadyClock(), Warn warn = {});

  // Called when an attempt from address arrives, before it is checked: how
  // long its answer must wait (zero within the budget). Reserves the
  // address's next answer slot.
  std::chrono::milliseconds Admit(std::string_view address);
  // Called when the attempt failed; prints the warning line when the
  // address is past its budget and its last line is older than the interval.
  void RecordFailure(std::string_view address);

  // Addresses the table holds (for tests and figures).
  size_t Tracked() const;

  static Clock SteadyClock();

 private:
  struct Address {
    // The times of the most recent failures, oldest first; at most
    // failures + kDoublings, since beyond that the delay no longer grows.
    std::deque<int64_t> failures;
    int64_t nextFree = 0;  // the earliest time the next delayed answer may go
    int64_t lastWarn = INT64_MIN;
    uint64_t unreported = 0;  // failures not yet counted in a warning line
  };
  static constexpr size_t kDoublings = 4;  // delays: max/16, max/8, max/4, max/2, max

  // Drops the failures that left the window; how many remain.
  size_t RecentFailures(Address& entry, int64_t now) const;
  void SweepLocked(int64_t now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string what_;
  const Limits limits_;
  const Clock clock_;
  const Warn warn_;
  mutable Mutex mu_;
  StringMap<Address> addresses_ ABSL_GUARDED_BY(mu_);
  int64_t lastSweep_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace quorvel::util
